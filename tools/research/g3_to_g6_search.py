#!/usr/bin/python3
"""Chooses the signs of the free weights of a model of D2 (g3 to g6).

    tools/research/g3_to_g6_search.py ROOT gK

An offline research tool, run by no table build. Debian packages:
python3-numpy and python3-scipy. Reads the facts of gK, D2, its theta
from data/models/gK.txt with the normalised weights of its free inputs from
tools/builder/recipes/gK_choices.json ("norm_weights", input -> weight)
applied, and the inputs func builds from designs of all 0, all 0.5 and all 1
(data/problem/tables.txt, scaled and gathered as func does).

With the signs fixed, the programme of the stage d2_programme_weights (plan
tools/builder/recipes/gK.json, range_margin 0.01, the ratios of cancellation
largest at 0.5 and smallest at 1) is a linear one: the stated weights, the
stated design-point values, the values through func, the zero sum, the sum
of magnitudes, the largest term through func at 0.5, the ratios of
cancellation, the extremes and ranked magnitudes of the weights with the sign
gap 0.5, every other design-point value inside the stated range by the
margin. Here each of its inequality rows has an elastic slack (a
design-point value in units of the stated span, the others in their own
units), and the search lowers the sum of the slacks to 0:

1. The start: the signs of the same programme with every free weight split
   into a positive and a negative part (both may be nonzero, so the sums of
   magnitudes are only bounded), the count of negative weights then made the
   stated one by turning the smallest weights over.
2. Flips at the floor: one of the eight free weights at the sign gap whose
   bound costs most changes sides, one of the other sign at the gap changes
   back (the count stays); the first pair that lowers the slack is kept.
3. Best pairs: of the 40, then all 178 free weights ranked by the cost of
   their sign bound times their size, each changes sides with one of the two,
   then three, of the other sign nearest the gap; the best pair is kept,
   until none lowers the slack.

Writes the signs ("negative") into the choices file, which the plan names;
rebuild the model after a change. The same inputs and scipy give the same
file (about 8 s for g5 on D2 as now built: the start has a slack of 1.77,
29 flips at the floor take it to 0). With input 49 at its earlier 0.52 the
start has 1.26, the flips at the floor end at 0.255, the pairs of 40 at
0.208 and the pairs of all had come down to 0.087 (point 184 above the
range) after 13 steps of about 55 s when stopped.

The normalised weights in the file were found by a coordinate search of a
widening of the range (each group of equal weights scaled up and down in
turn) and then set to values that keep the stated number of distinct theta
and the largest term through func at 0.5 at the stated point; input 49 was
later lowered to 0.3 (the note of the file says why).
"""
import json
import sys

import numpy as np
from scipy.optimize import linprog, milp, Bounds, LinearConstraint


def func_inputs(root):
    """The 96 model inputs func builds from designs of all 0, 0.5 and 1."""
    lines = [l.split() for l in open(f"{root}/data/problem/tables.txt") if not l.startswith("#")]
    t, i = {}, 0
    while i < len(lines):
        name, kind, count = lines[i][0], lines[i][1], int(lines[i][2])
        i += 1
        vals = []
        while len(vals) < count:
            vals += lines[i]
            i += 1
        t[name] = [float(v) for v in vals] if kind == "real" else [int(v) for v in vals]
    lo = np.array(t["lower"], dtype=np.longdouble)
    hi = np.array(t["upper"], dtype=np.longdouble)
    out = []
    for d in (0.0, 0.5, 1.0):
        # func scales in extended precision and rounds once
        xs = (lo + np.longdouble(d) * (hi - lo)).astype(np.float64)
        out.append([xs[j - 1] if j > 0 else t["aaaa"][-j - 1] for j in t["eeee2opt"]])
    return np.array(out)


class Programme:
    def __init__(self, root, name):
        facts = json.load(open(f"{root}/data/facts/models/{name}.json"))["facts"]
        by = {f["id"]: f for f in facts}
        rows = [l.split() for l in open(f"{root}/data/sets/D2.txt") if not l.startswith("#")]
        x = np.array([[float(v) for v in r] for r in rows[1:]])
        n = self.n = x.shape[0]
        self.choices_path = f"{root}/tools/builder/recipes/{name}_choices.json"
        self.choices = json.load(open(self.choices_path))
        lines = [l.strip() for l in open(f"{root}/data/models/{name}.txt") if not l.startswith("#")]
        i = lines.index("theta")
        theta = np.array([float(v) for v in lines[i + 1:i + 97]])
        rng = x.max(0) - x.min(0)
        for k, t in self.choices["norm_weights"].items():
            theta[int(k) - 1] = float("%.15g" % (float(t) / rng[int(k) - 1] ** 1.9))
        fx = func_inputs(root)

        def corr(v):
            return np.exp(-(np.abs(v[None, :] - x) ** 1.9 * theta).sum(1))

        self.R = np.array([corr(x[j]) for j in range(n)])
        self.w = {d: corr(fx[k]) for k, d in enumerate([0.0, 0.5, 1.0])}
        self.b1 = float(by["beta1"]["value"])
        fixp = {}
        for f in facts:
            if f.get("table") != "pcoef":
                continue
            if f["kind"] == "entries":
                for k, v in enumerate(f["values"]):
                    fixp[f["from"] + k] = float(v)
            if f["kind"] == "top_abs":
                for a, v in zip(f["at"], f["values"]):
                    fixp[a] = float(v)
        self.fixp = fixp
        self.fixy = {f["point"]: float(f["value"]) for f in facts if f["kind"] == "predict_point"}
        self.fv = {float(f["design"]): float(f["value"]) for f in facts if f["kind"] == "predict_func" and "digits" in f}
        self.ylo, self.yhi = float(by["points-range"]["min"]), float(by["points-range"]["max"])
        self.margin = 0.01
        self.free = [i for i in range(n) if i + 1 not in fixp]
        gap = 0.5
        self.cap = abs(float(by["pcoef-largest-abs"]["values"][-1])) - gap
        self.pmin = float(by["pcoef-min"]["value"]) + gap
        self.pmax = float(by["pcoef-max"]["value"]) - gap
        self.big = float(by["terms-0.5"]["max_abs"])
        self.absum = float(by["pcoef-abs-sum"]["value"])
        c = by["cancellation"]
        self.rmin, self.rmax = float(c["min"]), float(c["max"])
        self.nneg = by["pcoef-negative"]["count"]
        self.fixed_abs = sum(abs(v) for v in fixp.values())

    def point_value(self, v):
        return round(v / 1e-4) * 1e-4 - self.b1

    def func_half(self, v):
        # half the tenth significant digit, narrowed by the stage's band margin 0.5
        return 0.5 * 10 ** (np.floor(np.log10(abs(v))) - 9) * 0.5

    def ratio_band(self, d):
        # the stage's bands: half the last stated digit, narrowed by 0.5
        f = abs(self.fv[d])
        lo, hi = (self.rmin + 0.25) * f, (self.rmax - 2.5) * f
        if d == 0.5:
            lo, hi = (self.rmax - 2.5) * f, (self.rmax + 2.5) * f
        if d == 1.0:
            lo, hi = (self.rmin - 0.25) * f, (self.rmin + 0.25) * f
        c = sum(abs(v) * self.w[d][i - 1] for i, v in self.fixp.items())
        return lo - c, hi - c

    def weight_cap(self, i):
        return min(self.cap, self.big / self.w[0.5][i], 4000)

    def solve(self, s):
        """The elastic programme with the signs s; returns the result and the sum of the slacks."""
        n, b1, R, w = self.n, self.b1, self.R, self.w
        eq, beq, ub, bub, kinds = [], [], [], [], []
        for j, v in self.fixy.items():
            eq.append(R[j - 1]), beq.append(self.point_value(v))
        eq.append(np.ones(n)), beq.append(9.8e-12)

        def band(a, lo, hi, kind):
            ub.append(a), bub.append(hi), kinds.append(kind)
            ub.append(-a), bub.append(-lo), kinds.append(kind)
        mfree = np.array([s[i] if i in self.free else 0.0 for i in range(n)])
        band(mfree, self.absum - 0.25 - self.fixed_abs, self.absum + 0.25 - self.fixed_abs, "a")
        for d, v in self.fv.items():
            h = self.func_half(v)
            band(w[d], v - h - b1, v + h - b1, "f")
        for d in (0.0, 0.5, 1.0):
            band(mfree * w[d], *self.ratio_band(d), "r")
        for j in range(n):
            if j + 1 not in self.fixy:
                band(R[j], self.ylo + self.margin - b1, self.yhi - self.margin - b1, "y")
        bounds = []
        for i in range(n):
            if i + 1 in self.fixp:
                bounds.append((self.fixp[i + 1],) * 2)
                continue
            c = self.weight_cap(i)
            bounds.append((0.5, min(c, self.pmax)) if s[i] > 0 else (max(-c, self.pmin), -0.5))
        m = len(bub)
        unit = np.array([1.0 / (self.yhi - self.ylo) if k == "y" else (1e6 if k == "f" else 1.0) for k in kinds])
        a_ub = np.hstack([np.array(ub), -np.eye(m)])
        a_eq = np.hstack([np.array(eq), np.zeros((len(beq), m))])
        cost = np.concatenate([np.zeros(n), unit])
        r = linprog(cost, A_ub=a_ub, b_ub=np.array(bub), A_eq=a_eq, b_eq=np.array(beq),
                    bounds=bounds + [(0, None)] * m, method="highs")
        return r, (r.fun if r.status == 0 else np.inf)

    def split_start(self):
        """The weights of the programme with each free weight split into two parts of either sign."""
        n, R, w, b1, free = self.n, self.R, self.w, self.b1, self.free
        nf = len(free)
        ny = [j for j in range(n) if j + 1 not in self.fixy]
        nv = n + 3 * nf + 2 * len(ny)
        U, V = (lambda k: n + k), (lambda k: n + nf + k)
        rows, lo, hi = [], [], []

        def add(a, l, h):
            rows.append(a), lo.append(l), hi.append(h)
        for k, i in enumerate(free):
            a = np.zeros(nv); a[i] = 1; a[U(k)] = -1; a[V(k)] = 1; add(a, 0, 0)
        for j, v in self.fixy.items():
            a = np.zeros(nv); a[:n] = R[j - 1]; t = self.point_value(v); add(a, t, t)
        a = np.zeros(nv); a[:n] = 1; add(a, 0, 0)
        a = np.zeros(nv); a[n:n + 2 * nf] = 1
        add(a, self.absum - 0.25 - self.fixed_abs, self.absum + 0.25 - self.fixed_abs)
        for d, v in self.fv.items():
            h = self.func_half(v)
            a = np.zeros(nv); a[:n] = w[d]; add(a, v - h - b1, v + h - b1)
        for d in (0.0, 0.5, 1.0):
            a = np.zeros(nv)
            for k, i in enumerate(free):
                a[U(k)] = w[d][i]; a[V(k)] = w[d][i]
            add(a, *self.ratio_band(d))
        for q, j in enumerate(ny):
            a = np.zeros(nv); a[:n] = R[j]; a[n + 3 * nf + 2 * q] = -1; a[n + 3 * nf + 2 * q + 1] = 1
            add(a, self.ylo + self.margin - b1, self.yhi - self.margin - b1)
        lb, ub = np.zeros(nv), np.full(nv, np.inf)
        lb[:n] = -np.inf
        for i, v in self.fixp.items():
            lb[i - 1] = ub[i - 1] = v
        for k, i in enumerate(free):
            c = self.weight_cap(i)
            ub[U(k)] = min(c, self.pmax); ub[V(k)] = min(c, -self.pmin)
            ub[n + 2 * nf + k] = 1
        cost = np.zeros(nv); cost[n + 3 * nf:] = 1.0 / (self.yhi - self.ylo)
        res = milp(cost, constraints=LinearConstraint(np.array(rows), lo, hi), bounds=Bounds(lb, ub),
                   integrality=np.zeros(nv), options={"time_limit": 600.0, "disp": False})
        if res.x is None:
            raise RuntimeError("the split programme: " + res.message)
        return res.x[:n]


def main():
    root, name = sys.argv[1], sys.argv[2]
    P = Programme(root, name)
    n, free = P.n, P.free
    p = P.split_start()
    s = np.where(p < 0, -1.0, 1.0)
    for i, v in P.fixp.items():
        s[i - 1] = np.sign(v)
    for i in sorted(free, key=lambda i: abs(p[i])):  # the stated count of negative weights
        if (s < 0).sum() == P.nneg:
            break
        if (s < 0).sum() < P.nneg and s[i] > 0:
            s[i] = -1
        elif (s < 0).sum() > P.nneg and s[i] < 0:
            s[i] = 1
    r, t = P.solve(s)
    print(f"start: slack {t:.6g}", flush=True)

    def cost_of(r, s, i):
        return abs(r.lower.marginals[i]) if s[i] > 0 else abs(r.upper.marginals[i])

    # 2. flips at the floor, the first that lowers the slack
    for step in range(300):
        if t < 1e-9:
            break
        x = r.x[:n]
        at_floor = sorted((i for i in free if abs(abs(x[i]) - 0.5) < 1e-7), key=lambda i: cost_of(r, s, i), reverse=True)
        moved = False
        for i in at_floor[:8]:
            s2 = s.copy(); s2[i] = -s2[i]
            back = [j for j in reversed(at_floor) if j != i and s2[j] == s2[i]]
            if not back:
                back = [j for j in sorted(free, key=lambda j: abs(x[j])) if j != i and s2[j] == s2[i]]
            for b in back[:3]:
                s3 = s2.copy(); s3[b] = -s3[b]
                r2, t2 = P.solve(s3)
                if t2 < t - 1e-9:
                    s, r, t, moved = s3, r2, t2, True
                    print(f"floor {step}: weights {i + 1} and {b + 1} change sides, slack {t:.6g}", flush=True)
                    break
            if moved:
                break
        if not moved:
            break
    # 3. the best pair among the weights whose sign bound costs most
    for ranked, backs in ((40, 2), (len(free), 3)):
        tried = set()
        for step in range(300):
            if t < 1e-9:
                break
            x = r.x[:n]
            cands = sorted(free, key=lambda i: cost_of(r, s, i) * (1 + abs(x[i])), reverse=True)
            best = None
            for i in cands[:ranked]:
                s2 = s.copy(); s2[i] = -s2[i]
                back = sorted((j for j in free if j != i and s2[j] == s2[i]),
                              key=lambda j: (abs(x[j]) > 0.5 + 1e-7, cost_of(r, s, j), abs(x[j])))
                for b in back[:backs]:
                    s3 = s2.copy(); s3[b] = -s3[b]
                    key = tuple(np.where(s3 < 0)[0])
                    if key in tried:
                        continue
                    tried.add(key)
                    r2, t2 = P.solve(s3)
                    if t2 < t - 1e-9 and (best is None or t2 < best[0]):
                        best = (t2, s3, r2, i, b)
            if best is None:
                break
            t, s, r = best[0], best[1], best[2]
            print(f"pairs of {ranked}, {step}: weights {best[3] + 1} and {best[4] + 1} change sides, slack {t:.6g}", flush=True)
    print(f"slack {t:.6g}")
    if t >= 1e-9:
        sys.exit(1)
    P.choices["negative"] = [i + 1 for i in free if s[i] < 0]
    with open(P.choices_path, "w") as f:
        f.write(json.dumps(P.choices, indent=1) + "\n")


main()
