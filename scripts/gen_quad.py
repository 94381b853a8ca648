#!/usr/bin/env python3
"""Writes src/elems/gen/quad_tables.cpp: the triangle rules of degrees 1..20 in collapsed
form (X, T, W) rounded to 15 decimals, and the 2P-point Gauss-Legendre rules on [0, 1] for
P = 1..20 at full double precision.

    python3 scripts/gen_quad.py [--check]

--check compares the generated text with the committed file instead of writing it.
Needs mpmath.
"""
import argparse
import json
import os
import sys
from decimal import ROUND_HALF_EVEN, Decimal

import mpmath
from mpmath import mp, mpf

mp.dps = 60

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JSON_PATH = os.path.join(ROOT, 'data', 'triangle-rules.json')
OUT_PATH = os.path.join(ROOT, 'src', 'elems', 'gen', 'quad_tables.cpp')

SIZES = [3, 6, 12, 16, 25, 33, 42, 55, 67, 79, 96, 112, 130, 150, 171, 193, 214, 243, 267, 295]

# Degrees 1..3 are the system's own published 15-decimal tables, kept as they stand (the JSON
# holds the same rules at full precision, whose rounding differs in one last digit).
FIXED = {
    1: """
0.166666666666667 0.800000000000000 0.166666666666667
0.666666666666667 0.500000000000000 0.166666666666667
0.166666666666667 0.200000000000000 0.166666666666667
""",
    2: """
0.445948490915965 0.195113660725855 0.111690794839006
0.091576213509771 0.899192188853197 0.054975871827661
0.108103018168070 0.500000000000000 0.111690794839006
0.816847572980458 0.500000000000000 0.054975871827661
0.445948490915965 0.804886339274145 0.111690794839006
0.091576213509771 0.100807811146803 0.054975871827661
""",
    3: """
0.063089014491502 0.932662744415083 0.025422453185103
0.249286745170910 0.667933470513100 0.058393137863190
0.873821971016996 0.500000000000000 0.025422453185103
0.501426509658179 0.500000000000000 0.058393137863190
0.063089014491502 0.067337255584917 0.025422453185103
0.249286745170910 0.332066529486900 0.058393137863190
0.310352451033784 0.922938825890875 0.041425537809187
0.053145049844817 0.327771905277487 0.041425537809187
0.636502499121399 0.146204718646927 0.041425537809187
0.053145049844817 0.672228094722513 0.041425537809187
0.310352451033784 0.077061174109125 0.041425537809187
0.636502499121399 0.853795281353073 0.041425537809187
""",
}

Q15 = Decimal('1e-15')


def dec15(x):
    """x rounded to 15 decimals, as text."""
    d = Decimal(mpmath.nstr(x, 50, strip_zeros=False)).quantize(Q15, rounding=ROUND_HALF_EVEN)
    return format(d, 'f')


def ordered_points(rule):
    """Barycentric weights (l0, l1, l2) and weight of every point in table order: the centroid,
    then the three-point orbits in three sweeps (odd weight at vertex 1, 2, then 0), then the
    six-point orbits in six sweeps."""
    pts = []
    if rule['centroid'] is not None:
        third = mpf(1) / 3
        pts.append(((third, third, third), rule['centroid']))
    for sweep in range(3):
        for a, b, w in rule['orbits3']:
            pts.append(([(a, b, a), (a, a, b), (b, a, a)][sweep], w))
    for sweep in range(6):
        for a, b, c, w in rule['orbits6']:
            al, ga, be = a, b, c  # alpha < gamma < beta
            perms = [(al, be, ga), (be, ga, al), (ga, al, be),
                     (ga, be, al), (be, al, ga), (al, ga, be)]
            pts.append((perms[sweep], w))
    return pts


def triangle_tables():
    with open(JSON_PATH) as f:
        data = json.load(f, parse_float=lambda s: mpf(s), parse_int=lambda s: mpf(s))
    rules = {int(r['p']): r for r in data['rules']}
    out = {}
    for p in range(1, 21):
        if p in FIXED:
            rows = [line.split() for line in FIXED[p].strip().splitlines()]
        else:
            rows = []
            for (l0, l1, l2), w in ordered_points(rules[p]):
                # The centroid's T is exactly 1/2; computing it keeps the one formula.
                rows.append((dec15(l2), dec15(l1 / (l0 + l1)), dec15(w)))
        if len(rows) != SIZES[p - 1]:
            sys.exit('degree %d: %d points, expected %d' % (p, len(rows), SIZES[p - 1]))
        out[p] = rows
    return out


def gauss_legendre01(n):
    """n-point Gauss-Legendre rule on [0, 1] in 60-digit arithmetic: Newton on P_n from the
    Chebyshev-like first guesses, iterated to convergence at the working precision."""
    ts, ws = [], []
    for k in range(1, n + 1):
        x = mpmath.cos(mpmath.pi * (k - mpf(1) / 4) / (n + mpf(1) / 2))
        for _ in range(200):
            p0, p1 = mpf(1), x
            for j in range(2, n + 1):
                p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
            dp = n * (x * p1 - p0) / (x * x - 1)
            dx = p1 / dp
            x -= dx
            if abs(dx) < mpf(10) ** (-mp.dps + 8):
                break
        else:
            sys.exit('Gauss-Legendre %d: no convergence' % n)
        p0, p1 = mpf(1), x
        for j in range(2, n + 1):
            p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
        dp = n * (x * p1 - p0) / (x * x - 1)
        ts.append((1 + x) / 2)
        ws.append(1 / ((1 - x * x) * dp * dp))
    order = sorted(range(n), key=lambda i: ts[i])
    return [ts[i] for i in order], [ws[i] for i in order]


def double_text(x):
    """The double nearest to x, written so that it reads back bit for bit."""
    return repr(float(mpmath.nstr(x, 45)))


def emit_array(lines, name, values, sizes, label):
    total = sum(sizes)
    lines.append('const double %s[%d] = {' % (name, total))
    k = 0
    for i, n in enumerate(sizes):
        lines.append('    // %s %d' % (label, i + 1))
        for j in range(0, n, 4):
            lines.append('    ' + ' '.join(v + ',' for v in values[k + j:k + min(j + 4, n)]))
        k += n
    lines.append('};')
    lines.append('')


def generate():
    tri = triangle_tables()
    edge = {P: gauss_legendre01(2 * P) for P in range(1, 21)}
    lines = [
        '// Generated by scripts/gen_quad.py from data/triangle-rules.json; do not edit.',
        '// Triangle rules: collapsed coordinates X, T and weights W, 15 decimals, degree 1..20.',
        '// Edge rules: 2P-point Gauss-Legendre on [0, 1], points ascending, P = 1..20.',
        '#include "elems/quad.h"',
        '',
        'namespace tarvolix {',
        '',
    ]
    for col, name in enumerate(('quad_x', 'quad_t', 'quad_w')):
        vals = [row[col] for p in range(1, 21) for row in tri[p]]
        emit_array(lines, name, vals, SIZES, 'degree')
    esizes = [2 * P for P in range(1, 21)]
    emit_array(lines, 'edge_t', [double_text(t) for P in range(1, 21) for t in edge[P][0]],
               esizes, 'power')
    emit_array(lines, 'edge_w', [double_text(w) for P in range(1, 21) for w in edge[P][1]],
               esizes, 'power')
    lines.append('} // namespace tarvolix')
    return '\n'.join(lines) + '\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--check', action='store_true')
    args = ap.parse_args()
    text = generate()
    if args.check:
        with open(OUT_PATH) as f:
            if f.read() != text:
                sys.exit('%s is not what the generator writes' % OUT_PATH)
        return
    os.makedirs(os.path.dirname(OUT_PATH), exist_ok=True)
    with open(OUT_PATH, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
