#!/usr/bin/python3
"""Chooses the signs of the free weights of a model of D2 (g3 to g6).

    tools/research/g3_to_g6_search.py ROOT gK --func-inputs FILE [--cancellation] [--goal T]

An offline research tool, run by no table build. Debian packages:
python3-numpy and python3-scipy. Reads the facts of gK, the normalised
weights of its free inputs from tools/builder/recipes/gK_choices.json
("norm_weights", input -> weight) and FILE: three lines, the 96 model inputs
that func builds from a design of all 0, all 0.5 and all 1 (17 significant
digits, blank-separated). It sets up the linear programme of the weights p
with the signs fixed:
the stated weights, the stated design-point values, the values through func,
the zero sum, the sum of magnitudes (s'p with s the signs), optionally the
cancellation ratios, |p| below the fifth largest stated magnitude and below
the largest term through func at 0.5, and every other design-point value in
the stated range widened by t times its span. It minimises t. While t is above
the goal (default -0.03: a margin of 3 % of the span, so that the projections
of the stage d2_weights_by_projection settle), it flips the free weight
sitting at its floor whose bound costs most, with a weight of the other sign
at its floor flipped back to keep the count of negative weights. The start is
the signs of the choices file, or else those of the model's current table.
Writes the signs ("negative") back into the choices file, which the plan
tools/builder/recipes/gK.json names; rebuild the model after a change.

The normalised weights in the file were found by a coordinate search of t
(each group of equal weights scaled up and down in turn) and then set by hand
to values that keep the stated number of distinct theta and the largest term
through func at 0.5 at the stated point.
"""
import json
import sys

import numpy as np
from scipy.optimize import linprog


def main():
    root, name = sys.argv[1], sys.argv[2]
    with_canc = "--cancellation" in sys.argv
    goal = float(sys.argv[sys.argv.index("--goal") + 1]) if "--goal" in sys.argv else -0.03
    facts = json.load(open(f"{root}/data/facts/models/{name}.json"))["facts"]
    by = {f["id"]: f for f in facts}
    rows = [l.split() for l in open(f"{root}/data/sets/D2.txt") if not l.startswith("#")]
    x = np.array([[float(v) for v in r] for r in rows[1:]])
    n = x.shape[0]
    rng = x.max(0) - x.min(0)
    choices_path = f"{root}/tools/builder/recipes/{name}_choices.json"
    choices = json.load(open(choices_path))
    lines = [l.strip() for l in open(f"{root}/data/models/{name}.txt") if not l.startswith("#")]
    i = lines.index("theta")
    theta = np.array([float(v) for v in lines[i + 1:i + 97]])
    i = lines.index("pcoef")
    pcoef = np.array([float(v) for v in lines[i + 1:i + 1 + n]])
    for k, t in choices["norm_weights"].items():
        theta[int(k) - 1] = float("%.15g" % (float(t) / rng[int(k) - 1] ** 1.9))
    out = open(sys.argv[sys.argv.index("--func-inputs") + 1]).read()
    fx = np.array([[float(v) for v in l.split()] for l in out.strip().split("\n")])

    def corr(v):
        return np.exp(-(np.abs(v[None, :] - x) ** 1.9 * theta).sum(1))

    e = np.array([corr(x[j]) for j in range(n)])
    w = {d: corr(fx[k]) for k, d in enumerate([0.0, 0.5, 1.0])}
    b1 = float(by["beta1"]["value"])
    fixp = {}
    for f in facts:
        if f.get("table") != "pcoef":
            continue
        if f["kind"] == "entries":
            for k, v in enumerate(f["values"]):
                fixp[f["from"] + k] = float(v)
        if f["kind"] == "extreme" and "at" in f:
            fixp[f["at"]] = float(f["value"])
        if f["kind"] == "top_abs":
            for a, v in zip(f["at"], f["values"]):
                fixp[a] = float(v)
    fixy = {f["point"]: float(f["value"]) for f in facts if f["kind"] == "predict_point"}
    ylo, yhi = float(by["points-range"]["min"]), float(by["points-range"]["max"])
    fv = {float(f["design"]): float(f["value"]) for f in facts if f["kind"] == "predict_func" and "digits" in f}
    cap = abs(float(by["pcoef-largest-abs"]["values"][-1]))
    big = float(by["terms-0.5"]["max_abs"])
    absum = float(by["pcoef-abs-sum"]["value"])
    canc = by["cancellation"]
    nneg = by["pcoef-negative"]["count"]
    floor = 1.0
    free = [i for i in range(n) if i + 1 not in fixp]

    def solve(s, dmin=1.0):
        a_eq, b_eq, a_ub, b_ub = [], [], [], []

        def row(a):
            return np.append(a, 0.0)
        for j, v in fixy.items():
            a_eq.append(row(e[j - 1])), b_eq.append(v - b1)
        for d, v in fv.items():
            a_eq.append(row(w[d])), b_eq.append(v - b1)
        a_eq.append(row(np.ones(n))), b_eq.append(0.0)
        a_eq.append(row(s)), b_eq.append(absum)
        span = yhi - ylo
        for j in range(n):
            if j + 1 in fixy:
                continue
            r = row(e[j]); r[-1] = -span; a_ub.append(r); b_ub.append(yhi - b1)
            r = row(-e[j]); r[-1] = -span; a_ub.append(r); b_ub.append(b1 - ylo)
        if with_canc:
            rmin, rmax = float(canc["min"]), float(canc["max"])
            a_eq.append(row(w[0.5] * s)), b_eq.append(rmax * abs(fv[0.5]))
            a_eq.append(row(w[dmin] * s)), b_eq.append(rmin * abs(fv[dmin]))
            o = 1.0 - dmin
            a_ub.append(-row(w[o] * s)), b_ub.append(-rmin * abs(fv[o]) * 1.05)
            a_ub.append(row(w[o] * s)), b_ub.append(rmax * abs(fv[o]) * 0.99)
        bounds = []
        for i in range(n):
            if i + 1 in fixp:
                bounds.append((fixp[i + 1], fixp[i + 1]))
                continue
            c = min(cap * 0.998, big * 0.95 / w[0.5][i])
            bounds.append((floor, c) if s[i] > 0 else (-c, -floor))
        bounds.append((-1.0, None))
        cost = np.zeros(n + 1); cost[-1] = 1
        return linprog(cost, A_ub=np.array(a_ub), b_ub=np.array(b_ub), A_eq=np.array(a_eq), b_eq=np.array(b_eq),
                       bounds=bounds, method="highs")

    if "negative" in choices:
        s = np.ones(n)
        for i in choices["negative"]:
            s[i - 1] = -1
    else:
        s = np.where(pcoef < 0, -1.0, 1.0)
    for i, v in fixp.items():
        s[i - 1] = np.sign(v)
    for i in sorted(free, key=lambda i: abs(pcoef[i])):  # the stated count of negative weights
        if (s < 0).sum() == nneg:
            break
        if (s < 0).sum() > nneg and s[i] < 0:
            s[i] = 1
        elif (s < 0).sum() < nneg and s[i] > 0:
            s[i] = -1
    res = solve(s)
    t = res.x[-1] if res.status == 0 else np.inf
    print(f"start: t = {t:.6g}")
    for step in range(400):
        if t < goal or res.status != 0:
            break
        p = res.x[:n]
        cost = lambda i: abs(res.lower.marginals[i]) if s[i] > 0 else abs(res.upper.marginals[i])
        at_floor = sorted((i for i in free if abs(abs(p[i]) - floor) < 1e-7), key=cost, reverse=True)
        moved = False
        for i in at_floor[:6]:
            s2 = s.copy(); s2[i] = -s2[i]
            back = [j for j in reversed(at_floor) if j != i and s2[j] == s2[i]]
            if not back:
                back = [j for j in sorted(free, key=lambda j: abs(p[j])) if j != i and s2[j] == s2[i]]
            s2[back[0]] = -s2[back[0]]
            r2 = solve(s2)
            if r2.status == 0 and r2.x[-1] < t - 1e-7:
                s, res, t, moved = s2, r2, r2.x[-1], True
                print(f"step {step}: weight {i + 1} changes sides, t = {t:.6g}")
                break
        if not moved:
            print("no flip lowers t")
            break
    print(f"t = {t:.6g} (goal {goal})")
    if t >= goal:
        sys.exit(1)
    choices["negative"] = [i + 1 for i in free if s[i] < 0]
    with open(choices_path, "w") as f:
        f.write(json.dumps(choices, indent=1) + "\n")


main()
