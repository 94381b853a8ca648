#include "elems/elem.h"

#include <algorithm>

#include "lacc/fail.h"

namespace tarvolix {

namespace {

// (p − 1)(p − 2)/2 for the uniform degrees 1..20, then for the transition degrees 2..20.
constexpr std::array<std::uint32_t, tag_count> interior_table = [] {
    std::array<std::uint32_t, tag_count> t{};
    for (std::uint32_t tag = 0; tag < tag_count; ++tag) {
        const std::uint32_t p = tag < first_trans_tag ? tag + 1 : tag - 18;
        t[tag] = (p - 1) * (p - 2) / 2;
    }
    return t;
}();

// No numbering ever leaves more than one run per vertex and edge in an element's list.
constexpr std::int64_t max_runs = 6;

template <class F>
decltype(auto) visit_payload(const Elem& e, F&& f) {
    return std::visit([&](const auto& pl) -> decltype(auto) { return f(pl); }, e.payload);
}

template <class F>
decltype(auto) visit_payload(Elem& e, F&& f) {
    return std::visit([&](auto& pl) -> decltype(auto) { return f(pl); }, e.payload);
}

template <class Payload>
void fill_common(Payload& pl, std::int32_t id0, std::int32_t id1, std::int32_t id2,
                 const std::array<double, 6>& coords, std::int64_t boundary_dofs) {
    pl.coords = coords;
    pl.verts = {id0, id1, id2};
    // The count sizes the element's lists as a signed 32-bit number; one that leaves that range
    // (a q near either end of it) cannot be built.
    if (boundary_dofs < 0 || boundary_dofs > INT32_MAX) fail("capacity overflow");
    // The boundary-dof count only bounds the list from above; merged runs never exceed six,
    // and an edge degree far out of range must not turn into a huge reservation.
    const std::int64_t reserve = std::min(boundary_dofs, max_runs);
    if (reserve > 0) pl.runs.reserve(static_cast<std::size_t>(reserve));
}

} // namespace

Elem Elem::make(std::int32_t id0, std::int32_t id1, std::int32_t id2, double x0, double y0,
                double x1, double y1, double x2, double y2, std::int32_t p, std::int32_t q) {
    const std::array<double, 6> coords = {x0, y0, x1, y1, x2, y2};
    Elem e;
    if (p == q) {
        if (p < 1 || p > 20) fail("internal error: entered unreachable code");
        e.tag = static_cast<std::uint32_t>(p - 1);
        TriElem& pl = e.payload.emplace<TriElem>();
        fill_common(pl, id0, id1, id2, coords, 3 * std::int64_t{p});
        return e;
    }
    if (p < 2 || p > 20) fail("internal error: entered unreachable code");
    e.tag = static_cast<std::uint32_t>(p + 18);
    TransElem& pl = e.payload.emplace<TransElem>();
    // The sum is taken in 64 bits, so an edge degree near the 32-bit limit is refused rather
    // than wrapped.
    fill_common(pl, id0, id1, id2, coords, std::int64_t{q} + 2 * std::int64_t{p});
    pl.q = q;
    pl.orient = id2 >= id1 ? 2 : (id2 >= id0 ? 1 : 0);
    return e;
}

std::array<std::int32_t, 3> Elem::verts() const {
    return visit_payload(*this, [](const auto& pl) { return pl.verts; });
}

std::array<std::array<std::int32_t, 2>, 3> Elem::edges() const {
    const auto v = verts();
    std::array<std::array<std::int32_t, 2>, 3> r = {{{v[0], v[1]}, {v[0], v[2]}, {v[1], v[2]}}};
    if (!is_tri())
        for (auto& e : r)
            if (e[1] < e[0]) std::swap(e[0], e[1]);
    return r;
}

void Elem::push_run(std::int32_t first, std::int32_t count) {
    if (count == 0) return;
    visit_payload(*this, [&](auto& pl) {
        auto& runs = pl.runs;
        if (!runs.empty()) {
            DofRun& last = runs.back();
            const std::int64_t next = last.first >= 0 ? std::int64_t{last.first} + last.count
                                                      : std::int64_t{last.first} - last.count;
            if (next == first) {
                last.count = checked_i32(std::int64_t{last.count} + count);
                return;
            }
        }
        runs.push_back(DofRun{first, count});
    });
}

std::span<const DofRun> Elem::runs() const {
    return visit_payload(*this, [](const auto& pl) { return std::span<const DofRun>(pl.runs); });
}

std::uint32_t Elem::interior_dofs() const {
    check_index(tag, tag_count);
    return interior_table[tag];
}

std::int64_t Elem::boundary_dofs() const {
    if (const auto* t = std::get_if<TransElem>(&payload))
        return std::int64_t{t->q} + 2 * std::int64_t{degree()};
    return 3 * std::int64_t{degree()};
}

void Elem::set_group(std::int32_t group) {
    visit_payload(*this, [&](auto& pl) { pl.group = group; });
}

std::int32_t Elem::group() const {
    return visit_payload(*this, [](const auto& pl) { return pl.group; });
}

const std::array<double, 6>& Elem::coords() const {
    return visit_payload(*this,
                         [](const auto& pl) -> const std::array<double, 6>& { return pl.coords; });
}

} // namespace tarvolix
