#!/usr/bin/env python3
"""Prints the high-precision reference of the edge projection that tests/cpp/test_edge.cpp
compares with: the rows of `projection_refs`, power and interior coefficients.

    python3 scripts/ref_edge_projection.py [--drop K]

The data is g(x, y) = exp(0.7x - 0.45y)·sin(1.3x + 0.9y + 0.2) + ln((x - 0.79)² + (y - 0.07)²)
on the edge from (0.3, -0.45) to (1.45, 0.35); the logarithm's source lies 0.15 off the edge, so
the data is far from a polynomial along it and the size of the quadrature rule shows in every
coefficient. Every input is the exact value of the double the test uses.

For each power P the projection is worked out in 60-digit arithmetic: the 2P-point
Gauss-Legendre rule on [0, 1] (computed here by Newton's method on the Legendre recurrence),
the derivative of g along the edge at its points, the Gram matrix of the interior Bernstein
derivatives and the right-hand side with the two end values g(x0, y0) and g(x1, y1) moved
across, all integrals as L·Σ w_i·(…), then an exact solve.

--drop K uses 2P - K points instead, to see how far a smaller rule lands from the reference.
Needs mpmath.
"""
import argparse
from decimal import Decimal

import mpmath
from mpmath import mp, mpf

mp.dps = 60

POWERS = (2, 4, 10, 20)
EDGE = (0.3, -0.45, 1.45, 0.35)
EXP_X, EXP_Y, SIN_X, SIN_Y, SIN_0 = 0.7, -0.45, 1.3, 0.9, 0.2
SRC_X, SRC_Y = 0.79, 0.07


def data(x, y):
    """g and its gradient at (x, y)."""
    e = mpmath.exp(mpf(EXP_X) * x + mpf(EXP_Y) * y)
    a = mpf(SIN_X) * x + mpf(SIN_Y) * y + mpf(SIN_0)
    sn, cs = mpmath.sin(a), mpmath.cos(a)
    rx, ry = x - mpf(SRC_X), y - mpf(SRC_Y)
    r2 = rx * rx + ry * ry
    g = e * sn + mpmath.log(r2)
    gx = e * (mpf(EXP_X) * sn + mpf(SIN_X) * cs) + 2 * rx / r2
    gy = e * (mpf(EXP_Y) * sn + mpf(SIN_Y) * cs) + 2 * ry / r2
    return g, gx, gy


def legendre(n, x):
    """P_n(x) and P_n'(x) by the three-term recurrence."""
    p0, p1 = mpf(1), x
    for j in range(2, n + 1):
        p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
    return p1, n * (x * p1 - p0) / (x * x - 1)


def gauss_legendre01(n):
    pts = []
    for k in range(1, n + 1):
        x = mpmath.cos(mpmath.pi * (k - mpf(1) / 4) / (n + mpf(1) / 2))
        for _ in range(100):
            p, dp = legendre(n, x)
            x -= p / dp
        _, dp = legendre(n, x)
        pts.append(((1 + x) / 2, 1 / ((1 - x * x) * dp * dp)))
    return sorted(pts)


def bernstein_deriv(p, k, t):
    """d/dt of C(p, k)·t^k·(1 - t)^(p - k)."""
    lo = mpmath.binomial(p - 1, k - 1) * t**(k - 1) * (1 - t)**(p - k) if k >= 1 else 0
    hi = mpmath.binomial(p - 1, k) * t**k * (1 - t)**(p - 1 - k) if k <= p - 1 else 0
    return p * (lo - hi)


def project(p, npts):
    x0, y0, x1, y1 = (mpf(v) for v in EDGE)
    dx, dy = x1 - x0, y1 - y0
    length = mpmath.sqrt(dx * dx + dy * dy)
    s = 1 / length
    u0, uP = data(x0, y0)[0], data(x1, y1)[0]
    rule = gauss_legendre01(npts)
    gs, dphi = [], [[] for _ in range(p + 1)]
    for t, _ in rule:
        _, gx, gy = data(x0 * (1 - t) + x1 * t, y0 * (1 - t) + y1 * t)
        gs.append(dx * s * gx + dy * s * gy)
        for k in range(p + 1):
            dphi[k].append(s * bernstein_deriv(p, k, t))

    def integral(f, h):
        return length * mpmath.fsum(w * f[i] * h[i] for i, (_, w) in enumerate(rule))

    m = p - 1
    a, b = mpmath.matrix(m, m), mpmath.matrix(m, 1)
    for j in range(1, p):
        b[j - 1] = (integral(gs, dphi[j]) - u0 * integral(dphi[0], dphi[j]) -
                    uP * integral(dphi[p], dphi[j]))
        for k in range(1, p):
            a[j - 1, k - 1] = integral(dphi[k], dphi[j])
    c = mpmath.lu_solve(a, b)
    return [c[i] for i in range(m)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--drop', type=int, default=0)
    args = ap.parse_args()
    for p in POWERS:
        cs = [format(Decimal(mpmath.nstr(v, 30)), '.19e') for v in project(p, 2 * p - args.drop)]
        print('    {%d, {%s}},' % (p, ', '.join(cs)))

if __name__ == '__main__':
    main()
