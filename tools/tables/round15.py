# Developer tool for model tables built by the table builder. Rounds every unstated weight of a model file to 15 significant digits and
# steers the exact and the point-order double sums back into their windows.
# Usage: python3 tools/tables/round15.py data/models/gK.txt EXACT_LO EXACT_HI DOUBLE_LO DOUBLE_HI STATED_POINTS
# (STATED_POINTS: comma-separated points whose weights a fact states; they are left as they are).
import sys, json
from fractions import Fraction
path, lo_e, hi_e, lo_d, hi_d = sys.argv[1], *map(float, sys.argv[2:6])
stated = set(int(x) for x in sys.argv[6].split(',')) if len(sys.argv) > 6 else set()
L = open(path).read().split('\n')
i0 = L.index('pcoef') + 1
w = [float(x) for x in L[i0:i0+514]]
w = [float('%.15g' % v) for v in w]
def exact(w): return float(sum(Fraction(v) for v in w))
def dsum(w):
    s = 0.0
    for v in w: s += v
    return s
def unit(v):
    import math
    e = math.floor(math.log10(abs(v)))
    return 10.0 ** (e - 14)
def step(v, n):
    u = unit(v)
    return float('%.15g' % (v + n * u))
free = [i for i in range(514) if (i+1) not in stated]
free.sort(key=lambda i: abs(w[i]))
import random
random.seed(1)
for rnd in range(2000):
    e = exact(w); d = dsum(w)
    if lo_e <= e <= hi_e and lo_d <= d <= hi_d: break
    target = (lo_e + hi_e) / 2 if not (lo_e <= e <= hi_e) else None
    if target is not None:
        deficit = target - e
        best = None
        for i in free:
            if unit(w[i]) <= abs(deficit): best = i
        if best is None: best = free[0]
        n = round(deficit / unit(w[best])) or (1 if deficit > 0 else -1)
        n = max(-9, min(9, n))
        w[best] = step(w[best], n)
    else:
        a, b = random.sample(free, 2)
        if unit(w[a]) != unit(w[b]): continue
        wa, wb = w[a], w[b]
        w[a] = step(wa, 1); w[b] = step(wb, -1)
        if not (lo_e <= exact(w) <= hi_e): w[a], w[b] = wa, wb
print('exact', exact(w), 'double', dsum(w), 'rounds', rnd)
for k in range(514): L[i0+k] = repr(w[k]) if '%.15g' % w[k] != repr(w[k]) else ('%.15g' % w[k] if 'e' in '%.15g' % w[k] or '.' in '%.15g' % w[k] else '%.15g' % w[k] + '.0')
open(path, 'w').write('\n'.join(L))
