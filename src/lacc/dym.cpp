#include "lacc/dym.h"

#include "lacc/fail.h"
#include "lacc/sweep.h"

#include <cmath>
#include <cstddef>
#include <immintrin.h>

// Every kernel here rounds each entry exactly as the plain row loops do (one entry sweep per row
// or dot product, in the same order of k). The speed comes only from working on several
// independent outputs at once: a tile of rows and columns stays in registers across the whole
// k loop, and several dot products share their loads, so that their dependent chains of fused
// multiply-adds overlap instead of waiting on each other.

namespace tarvolix {

namespace {

using std::ptrdiff_t;
using std::size_t;

// The three kinds of entry of a swept row: full blocks of four and the remainder pair take
// c − a·b as one fused operation, the lone last entry rounds the product first.
struct Quad {
    using T = __m256d;
    static constexpr size_t width = 4;
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T x) { _mm256_storeu_pd(p, x); }
    static T splat(double a) { return _mm256_set1_pd(a); }
    static T sub_prod(T c, T a, T b) { return _mm256_fnmadd_pd(a, b, c); }
    static T mul(T x, T r) { return _mm256_mul_pd(x, r); }
};

struct Pair {
    using T = __m128d;
    static constexpr size_t width = 2;
    static T load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, T x) { _mm_storeu_pd(p, x); }
    static T splat(double a) { return _mm_set1_pd(a); }
    static T sub_prod(T c, T a, T b) { return _mm_fnmadd_pd(a, b, c); }
    static T mul(T x, T r) { return _mm_mul_pd(x, r); }
};

struct Lone {
    using T = double;
    static constexpr size_t width = 1;
    static T load(const double* p) { return *p; }
    static void store(double* p, T x) { *p = x; }
    static T splat(double a) { return a; }
    static T sub_prod(T c, T a, T b) {
        const double p = a * b;
        return c - p;
    }
    static T mul(T x, T r) { return x * r; }
};

// A block of R rows of c (row stride ldc) and V·width columns in registers takes, for
// k = 0 … K − 1 in order, c[r][·] −= a(r, k)·b_k[·], where a(r, k) = a[r·ars + k·aks] and
// b_k = b + k·bks; then `finish` works on the block in registers before it is stored.
template <class Op, int R, int V, class Finish>
inline void tile(double* c, size_t ldc, const double* a, ptrdiff_t ars, ptrdiff_t aks,
                 const double* b, ptrdiff_t bks, size_t K, const Finish& finish) {
    using T = typename Op::T;
    T acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            acc[r][v] = Op::load(c + size_t(r) * ldc + size_t(v) * Op::width);
    for (size_t k = 0; k < K; ++k) {
        const double* bk = b + ptrdiff_t(k) * bks;
        const double* ak = a + ptrdiff_t(k) * aks;
        T bv[V];
        for (int v = 0; v < V; ++v) bv[v] = Op::load(bk + size_t(v) * Op::width);
        for (int r = 0; r < R; ++r) {
            const T ar = Op::splat(ak[r * ars]);
            for (int v = 0; v < V; ++v) acc[r][v] = Op::sub_prod(acc[r][v], ar, bv[v]);
        }
    }
    finish.template run<Op, R, V>(acc);
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            Op::store(c + size_t(r) * ldc + size_t(v) * Op::width, acc[r][v]);
}

// Sweeps all m columns of an R-row block: quads (three, two or one at a time), then the
// remainder pair, then the lone last column.
template <int R, class Finish>
void rows_update(double* c, size_t ldc, size_t m, const double* a, ptrdiff_t ars, ptrdiff_t aks,
                 const double* b, ptrdiff_t bks, size_t K, const Finish& finish) {
    const size_t m4 = m & ~size_t{3};
    size_t t = 0;
    for (; t + 12 <= m4; t += 12) tile<Quad, R, 3>(c + t, ldc, a, ars, aks, b + t, bks, K, finish);
    if (t + 8 <= m4) {
        tile<Quad, R, 2>(c + t, ldc, a, ars, aks, b + t, bks, K, finish);
        t += 8;
    }
    if (t < m4) {
        tile<Quad, R, 1>(c + t, ldc, a, ars, aks, b + t, bks, K, finish);
        t += 4;
    }
    if (m - t >= 2) {
        tile<Pair, R, 1>(c + t, ldc, a, ars, aks, b + t, bks, K, finish);
        t += 2;
    }
    if (t < m) tile<Lone, R, 1>(c + t, ldc, a, ars, aks, b + t, bks, K, finish);
}

struct NoFinish {
    template <class Op, int R, int V>
    void run(typename Op::T (&)[R][V]) const {}
};

// Forward block of the many-column solve, rows i0 … i0 + R − 1 after the rows above them:
// row r loses L[i0 + r][i0 + q]·row q for q < r, ascending, then is scaled by its reciprocal.
struct ForwardFinish {
    const double* l; // L[i0][i0]
    size_t st;
    const double* recip;
    template <class Op, int R, int V>
    void run(typename Op::T (&acc)[R][V]) const {
        for (int r = 0; r < R; ++r) {
            for (int q = 0; q < r; ++q) {
                const auto f = Op::splat(l[size_t(r) * st + size_t(q)]);
                for (int v = 0; v < V; ++v) acc[r][v] = Op::sub_prod(acc[r][v], f, acc[q][v]);
            }
            const auto s = Op::splat(recip[r]);
            for (int v = 0; v < V; ++v) acc[r][v] = Op::mul(acc[r][v], s);
        }
    }
};

// Backward block, rows k0 … k0 + R − 1 after the rows below them: from the last row up, row r
// loses L[k0 + q][k0 + r]·row q for q from R − 1 down to r + 1, then is scaled.
struct BackwardFinish {
    const double* l; // L[k0][k0]
    size_t st;
    const double* recip;
    template <class Op, int R, int V>
    void run(typename Op::T (&acc)[R][V]) const {
        for (int r = R - 1; r >= 0; --r) {
            for (int q = R - 1; q > r; --q) {
                const auto f = Op::splat(l[size_t(q) * st + size_t(r)]);
                for (int v = 0; v < V; ++v) acc[r][v] = Op::sub_prod(acc[r][v], f, acc[q][v]);
            }
            const auto s = Op::splat(recip[r]);
            for (int v = 0; v < V; ++v) acc[r][v] = Op::mul(acc[r][v], s);
        }
    }
};

constexpr int block_rows = 4;

// Runs rows_update on a block of `rows` ≤ block_rows rows.
template <class Finish>
void block_update(size_t rows, double* c, size_t ldc, size_t m, const double* a, ptrdiff_t ars,
                  ptrdiff_t aks, const double* b, ptrdiff_t bks, size_t K, const Finish& finish) {
    switch (rows) {
    case 4:
        rows_update<4>(c, ldc, m, a, ars, aks, b, bks, K, finish);
        break;
    case 3:
        rows_update<3>(c, ldc, m, a, ars, aks, b, bks, K, finish);
        break;
    case 2:
        rows_update<2>(c, ldc, m, a, ars, aks, b, bks, K, finish);
        break;
    default:
        rows_update<1>(c, ldc, m, a, ars, aks, b, bks, K, finish);
        break;
    }
}

// Completes a swept dot product of m entries whose full blocks over [0, p) (p a multiple of 4,
// p ≤ m) are already summed lane by lane in acc.
inline double finish_dot(__m256d acc, const double* x, const double* y, size_t p, size_t m) {
    alignas(32) double s[4];
    _mm256_store_pd(s, acc);
    const size_t m4 = m & ~size_t{3};
    size_t t = p;
    for (; t < m4; ++t) s[t & 3] = __builtin_fma(x[t], y[t], s[t & 3]);
    if (m - t >= 2) {
        s[0] = __builtin_fma(x[t], y[t], s[0]);
        s[1] = __builtin_fma(x[t + 1], y[t + 1], s[1]);
        t += 2;
    }
    if (t < m) {
        const double q = x[t] * y[t];
        s[0] = s[0] + q;
    }
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// The full blocks over [0, p) of R dot products x_r · y, sharing the loads of y.
template <int R>
inline void dots_prefix(__m256d (&acc)[R], const double* const (&x)[R], const double* y, size_t p) {
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_pd();
    for (size_t t = 0; t < p; t += 4) {
        const __m256d yv = _mm256_loadu_pd(y + t);
        for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_pd(_mm256_loadu_pd(x[r] + t), yv, acc[r]);
    }
}

} // namespace

void Dym::sub_mul(Dym& c, const Dym& a, const Dym& b) {
    const size_t rows = c.rows, m = c.cols, inner = a.cols;
    if (b.cols != 1) {
        for (size_t j = 0; j < rows; j += block_rows) {
            const size_t rb = rows - j < block_rows ? rows - j : block_rows;
            block_update(rb, c.data.data() + j * m, m, m, a.data.data() + j * inner,
                         ptrdiff_t(inner), 1, b.data.data(), ptrdiff_t(b.cols), inner, NoFinish{});
        }
        return;
    }
    const size_t p = inner & ~size_t{3};
    const double* pa = a.data.data();
    const double* pb = b.data.data();
    size_t j = 0;
    for (; j + 4 <= rows; j += 4) {
        const double* const x[4] = {pa + j * inner, pa + (j + 1) * inner, pa + (j + 2) * inner,
                                    pa + (j + 3) * inner};
        __m256d acc[4];
        dots_prefix<4>(acc, x, pb, p);
        for (int r = 0; r < 4; ++r) {
            const double s = finish_dot(acc[r], x[r], pb, p, inner);
            double& cj = c.data[(j + size_t(r)) * m];
            cj = cj - s;
        }
    }
    for (; j < rows; ++j) {
        const double s = sweep::dot(pa + j * inner, pb, inner);
        double& cj = c.data[j * m];
        cj = cj - s;
    }
}

namespace {

// Four rows of the factor being computed together; rows past the matrix repeat the first one
// and are never written.
struct Group {
    double* row[4];
    size_t rb;
};

Group group(double* p, size_t st, size_t i0, size_t n) {
    Group g;
    g.rb = n - i0 < 4 ? n - i0 : 4;
    for (size_t r = 0; r < 4; ++r) g.row[r] = p + (i0 + (r < g.rb ? r : 0)) * st;
    return g;
}

// acc[r][c]: full blocks over [0, j0) of the dot products of row r of g with col[c], two rows
// at a time.
void prefix_4x4(const Group& g, const double* const (&col)[4], size_t j0, __m256d (&acc)[4][4]) {
    for (size_t h = 0; h < 4; h += 2) {
        __m256d s0[4], s1[4];
        for (int c = 0; c < 4; ++c) s0[c] = s1[c] = _mm256_setzero_pd();
        for (size_t t = 0; t < j0; t += 4) {
            const __m256d x0 = _mm256_loadu_pd(g.row[h] + t);
            const __m256d x1 = _mm256_loadu_pd(g.row[h + 1] + t);
            for (int c = 0; c < 4; ++c) {
                const __m256d y = _mm256_loadu_pd(col[c] + t);
                s0[c] = _mm256_fmadd_pd(x0, y, s0[c]);
                s1[c] = _mm256_fmadd_pd(x1, y, s1[c]);
            }
        }
        for (int c = 0; c < 4; ++c) {
            acc[h][c] = s0[c];
            acc[h + 1][c] = s1[c];
        }
    }
}

// Entry j = j0 + c of the four rows of g, one row per lane: the partial sums are transposed so
// that lane r holds row r's, the last c entries (this block's own, kept in done) are added by
// the sweep's rules, and the subtraction and division are done lane by lane.
inline void column_step(Group& g, const __m256d (&acc)[4][4], const double* const (&col)[4],
                        size_t j0, size_t c, __m256d (&done)[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(acc[0][c], acc[1][c]);
    const __m256d t1 = _mm256_unpackhi_pd(acc[0][c], acc[1][c]);
    const __m256d t2 = _mm256_unpacklo_pd(acc[2][c], acc[3][c]);
    const __m256d t3 = _mm256_unpackhi_pd(acc[2][c], acc[3][c]);
    __m256d s0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    __m256d s1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    const __m256d s2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    const __m256d s3 = _mm256_permute2f128_pd(t1, t3, 0x31);
    const double* y = col[c];
    if (c >= 2) {
        s0 = _mm256_fmadd_pd(done[0], _mm256_set1_pd(y[j0]), s0);
        s1 = _mm256_fmadd_pd(done[1], _mm256_set1_pd(y[j0 + 1]), s1);
    }
    if (c % 2 == 1) {
        const __m256d q = _mm256_mul_pd(done[c - 1], _mm256_set1_pd(y[j0 + c - 1]));
        s0 = _mm256_add_pd(s0, q);
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s0, s1), s2), s3);
    const size_t j = j0 + c;
    const __m256d a = _mm256_set_pd(g.row[3][j], g.row[2][j], g.row[1][j], g.row[0][j]);
    const __m256d x = _mm256_div_pd(_mm256_sub_pd(a, s), _mm256_set1_pd(y[j]));
    done[c] = x;
    alignas(32) double out[4];
    _mm256_store_pd(out, x);
    for (size_t r = 0; r < g.rb; ++r) g.row[r][j] = out[r];
}

// The columns of the four factor rows starting at p + j0·st, for one or two groups at once so
// that their dependent last steps overlap.
void column_block(double* p, size_t st, size_t j0, Group* g, int groups) {
    const double* col[4] = {p + j0 * st, p + (j0 + 1) * st, p + (j0 + 2) * st, p + (j0 + 3) * st};
    __m256d acc[2][4][4];
    __m256d done[2][4];
    for (int k = 0; k < groups; ++k) prefix_4x4(g[k], col, j0, acc[k]);
    for (size_t c = 0; c < 4; ++c)
        for (int k = 0; k < groups; ++k) column_step(g[k], acc[k], col, j0, c, done[k]);
}

// The group's own triangle, rows i0 … i0 + rb − 1: every pair of its rows over [0, i0), then
// column by column the diagonal entry and the entries below it.
void triangle(Group& g, size_t i0) {
    __m256d tri[4][4];
    for (size_t r = 0; r < 4; ++r)
        for (size_t q = 0; q <= r; ++q) tri[r][q] = _mm256_setzero_pd();
    for (size_t t = 0; t < i0; t += 4) {
        __m256d x[4];
        for (size_t r = 0; r < 4; ++r) x[r] = _mm256_loadu_pd(g.row[r] + t);
        for (size_t r = 0; r < 4; ++r)
            for (size_t q = 0; q <= r; ++q) tri[r][q] = _mm256_fmadd_pd(x[r], x[q], tri[r][q]);
    }
    for (size_t q = 0; q < g.rb; ++q) {
        const size_t j = i0 + q;
        double* rq = g.row[q];
        const double d = std::sqrt(rq[j] - finish_dot(tri[q][q], rq, rq, i0, j));
        rq[j] = d;
        for (size_t r = q + 1; r < g.rb; ++r) {
            const double s = finish_dot(tri[r][q], g.row[r], rq, i0, j);
            g.row[r][j] = (g.row[r][j] - s) / d;
        }
    }
}

} // namespace

void Dym::cholesky(Dym& a) {
    const size_t n = a.rows, st = a.cols;
    double* p = a.data.data();
    // Groups of four rows starting at multiples of four: then every dot product a group needs
    // has its full blocks over a common prefix, and only its last few entries depend on the
    // entries the group itself produces. Two groups go together through the columns left of
    // both, so that their chains of last steps overlap.
    for (size_t i0 = 0; i0 < n; i0 += 8) {
        Group g[2] = {group(p, st, i0, n), Group{}};
        const bool second = n - i0 > 4;
        if (second) g[1] = group(p, st, i0 + 4, n);
        for (size_t j0 = 0; j0 < i0; j0 += 4) column_block(p, st, j0, g, second ? 2 : 1);
        triangle(g[0], i0);
        if (!second) continue;
        column_block(p, st, i0, g + 1, 1);
        triangle(g[1], i0 + 4);
    }
}

void Dym::cholesky_solve(const Dym& l, Dym& b) {
    const size_t n = l.rows, st = l.cols, bs = b.cols;
    if (n == 0) return;
    const double* pl = l.data.data();
    double* pb = b.data.data();
    // One row at a time, as the plain loop goes: the rows of a block that holds a short row.
    const auto forward_row = [&](size_t i) {
        // A factor shorter than its shape says is caught before its row is read, so the
        // report comes before this row's subtraction rather than after it.
        check_index(i * st + i, l.data.size());
        const double s = sweep::dot(pl + i * st, pb, i);
        double& bi = pb[i * bs];
        bi = bi - s;
        bi = bi / pl[i * st + i];
    };
    for (size_t i0 = 0; i0 < n; i0 += 4) {
        const size_t rb = n - i0 < 4 ? n - i0 : 4;
        const size_t last = i0 + rb - 1;
        if (last * st + last >= l.data.size()) {
            for (size_t i = i0; i <= last; ++i) forward_row(i);
            continue; // not reached: the last row's check has failed
        }
        const double* x[4];
        for (size_t r = 0; r < 4; ++r) x[r] = pl + (i0 + (r < rb ? r : 0)) * st;
        __m256d acc[4];
        dots_prefix<4>(acc, x, pb, i0);
        for (size_t r = 0; r < rb; ++r) {
            const size_t i = i0 + r;
            const double s = finish_dot(acc[r], x[r], pb, i0, i);
            double& bi = pb[i * bs];
            bi = bi - s;
            bi = bi / pl[i * st + i];
        }
    }

    // Backward, four pivots at a time: each entry still takes its updates one pivot after
    // the other, from the last pivot down, and the lone last entry of an odd sweep rounds
    // its product first.
    const auto update = [&](size_t k, size_t piv) {
        const double a = pb[piv], x = pl[piv * st + k];
        if (piv % 2 == 1 && k == piv - 1) {
            const double q = a * x;
            pb[k] = pb[k] - q;
        } else {
            pb[k] = __builtin_fma(-a, x, pb[k]);
        }
    };
    size_t k = n - 1;
    for (; k >= 4; k -= 4) {
        for (size_t q = 0; q < 4; ++q) {
            const size_t piv = k - q;
            pb[piv] = pb[piv] / pl[piv * st + piv];
            for (size_t e = q + 1; e < 4; ++e) update(k - e, piv);
        }
        // Entry k − 4 may be the lone last entry of pivot k − 3; below it all four fuse.
        const size_t low = k - 4;
        for (size_t q = 0; q < 4; ++q) update(low, k - q);
        const double* r0 = pl + k * st;
        const double* r1 = r0 - st;
        const double* r2 = r1 - st;
        const double* r3 = r2 - st;
        const __m256d a0 = _mm256_set1_pd(pb[k]), a1 = _mm256_set1_pd(pb[k - 1]),
                      a2 = _mm256_set1_pd(pb[k - 2]), a3 = _mm256_set1_pd(pb[k - 3]);
        size_t t = 0;
        for (; t + 4 <= low; t += 4) {
            __m256d y = _mm256_loadu_pd(pb + t);
            y = _mm256_fnmadd_pd(a0, _mm256_loadu_pd(r0 + t), y);
            y = _mm256_fnmadd_pd(a1, _mm256_loadu_pd(r1 + t), y);
            y = _mm256_fnmadd_pd(a2, _mm256_loadu_pd(r2 + t), y);
            y = _mm256_fnmadd_pd(a3, _mm256_loadu_pd(r3 + t), y);
            _mm256_storeu_pd(pb + t, y);
        }
        for (; t < low; ++t)
            for (size_t q = 0; q < 4; ++q) update(t, k - q);
    }
    for (; k >= 1; --k) {
        pb[k] = pb[k] / pl[k * st + k];
        sweep::sub_scaled(pb, pb[k], pl + k * st, k);
    }
    pb[0] = pb[0] / pl[0];
}

void Dym::cholesky_solve_mat(const Dym& l, Dym& b) {
    const size_t n = l.rows, st = l.cols, m = b.cols;
    if (n == 0) return;
    const double* pl = l.data.data();
    double* pb = b.data.data();
    double recip[block_rows];
    const auto reciprocals = [&](size_t i0, size_t rb) {
        for (size_t r = 0; r < rb; ++r) recip[r] = 1.0 / pl[(i0 + r) * st + i0 + r];
    };
    // Forward: a block of rows takes every row above it (in order), then its own triangle.
    for (size_t i0 = 0; i0 < n; i0 += block_rows) {
        const size_t rb = n - i0 < block_rows ? n - i0 : block_rows;
        reciprocals(i0, rb);
        block_update(rb, pb + i0 * m, m, m, pl + i0 * st, ptrdiff_t(st), 1, pb, ptrdiff_t(m), i0,
                     ForwardFinish{pl + i0 * st + i0, st, recip});
    }
    // Backward: from the bottom block up, a block takes every row below it, from the last
    // row up, then its own triangle.
    for (size_t i0 = (n - 1) / block_rows * block_rows;; i0 -= block_rows) {
        const size_t rb = n - i0 < block_rows ? n - i0 : block_rows;
        reciprocals(i0, rb);
        const size_t below = n - i0 - rb;
        block_update(rb, pb + i0 * m, m, m, pl + (n - 1) * st + i0, 1, -ptrdiff_t(st),
                     pb + (n - 1) * m, -ptrdiff_t(m), below,
                     BackwardFinish{pl + i0 * st + i0, st, recip});
        if (i0 == 0) break;
    }
}

} // namespace tarvolix
