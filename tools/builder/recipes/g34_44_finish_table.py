#!/usr/bin/env python3
"""Finishes a model table that build_model wrote: rounds the point weights
to 15 significant digits and, with --sigmasqr, stores the model's
process-variance estimate as sigmasqr.

build_model can leave some unstated weights at 16 or 17 digits where the
facts state no grid of design-point values; the models g34 to g44 state that
every weight is the double nearest a decimal of at most 15 significant digits.
The weights the facts state are already 15-digit decimals and stay as they
are. Rounding moves the exact sum of the weights; it is brought back to
"target" (default 0) by stepping the 15th digit of the largest unstated
weights, one unit each, in the direction that closes the gap, until the gap is
below "tol". Then run the fact checker on the table.

--sigmasqr: for a model whose facts give no sigmasqr (constant trend, plain
scale), sigmasqr = sum_i pcoef(i) (y(i) - beta(1)) / npts, y(i) the prediction
at design point i, computed here in double arithmetic (good to about nine
digits, as the fact on it asks).

usage: g34_44_finish_table.py MODEL_FILE FACT_FILE [--sigmasqr] [tol]
"""
import json
import math
import sys
from decimal import Decimal
from fractions import Fraction


def stated_points(facts):
    """Indices (from 1) of the weights that the facts state."""
    out = set()
    for f in facts:
        if f.get("table") != "pcoef":
            continue
        if f["kind"] == "entry":
            out.add(f["index"])
        elif f["kind"] == "entries":
            out.update(range(f["from"], f["from"] + len(f["values"])))
        elif f["kind"] == "extreme" and "at" in f:
            out.add(f["at"])
    return out


def table(lines, name, n):
    start = lines.index(name) + 1
    return [float(v) for v in lines[start:start + n]]


def sigmasqr_estimate(lines, npts, nin):
    """sum_i pcoef(i) (y(i) - beta(1)) / npts over the design points."""
    set_name = next(l.split()[1] for l in lines if l.startswith("set "))
    rows = [l.split() for l in open(f"data/sets/{set_name}.txt") if l.strip() and not l.startswith("#")]
    assert [int(v) for v in rows[0]] == [npts, nin]
    s = [[float(v) for v in row] for row in rows[1:npts + 1]]
    theta, pcoef = table(lines, "theta", nin), table(lines, "pcoef", npts)
    total = 0.0
    for i in range(npts):
        y = math.fsum(pcoef[j] * math.exp(-math.fsum(theta[k] * abs(s[i][k] - s[j][k]) ** 1.9 for k in range(nin)))
                      for j in range(npts))
        total += pcoef[i] * y
    return total / npts


def main():
    args = [a for a in sys.argv[1:] if a != "--sigmasqr"]
    path, fact_path = args[0], args[1]
    tol = Fraction(args[2]) if len(args) > 2 else Fraction(1, 10**13)  # default; pass a finer one for sums stated to more digits
    facts = json.load(open(fact_path))["facts"]
    stated = stated_points(facts)
    lines = open(path).read().split("\n")
    start = lines.index("pcoef") + 1
    npts = next(int(l.split()[1]) for l in lines if l.startswith("npts "))
    text = [format(float(lines[start + i]), ".15g") if i + 1 not in stated else lines[start + i] for i in range(npts)]
    exact = lambda: sum(Fraction(float(t)) for t in text)
    # Back to the stated exact sum: step the 15th digit of the unstated weight
    # whose step is the largest that does not overshoot.
    target = next((Fraction(Decimal(f["value"])) for f in facts
                   if f["kind"] == "sum" and f.get("order") == "exact" and f.get("table") == "pcoef"), Fraction(0))
    free = [i for i in range(npts) if i + 1 not in stated]
    unit = lambda i: Fraction(Decimal(1).scaleb(Decimal(text[i]).adjusted() - 14))
    gap = exact() - target
    while abs(gap) > tol:
        fits = [i for i in free if unit(i) <= abs(gap) * 2 and unit(i) > 0]
        if not fits:
            break
        i = max(fits, key=unit)
        step = Decimal(1).scaleb(Decimal(text[i]).adjusted() - 14)
        text[i] = format(float(Decimal(text[i]) + (step if gap < 0 else -step)), ".15g")
        gap = exact() - target
    for i in range(npts):
        lines[start + i] = text[i]
    note = "weights rounded to 15 digits by tools/builder/recipes/g34_44_finish_table.py"
    if lines[0].startswith("#") and note not in lines[0]:
        lines[0] = lines[0].replace("; do not edit by hand", "; " + note + "; do not edit by hand")
    if "--sigmasqr" in sys.argv:
        nin = next(int(l.split()[1]) for l in lines if l.startswith("nin "))
        at = next(n for n, l in enumerate(lines) if l.startswith("sigmasqr "))
        lines[at] = "sigmasqr " + format(sigmasqr_estimate(lines, npts, nin), ".15g")
    open(path, "w").write("\n".join(lines))
    print(f"exact sum now {float(exact()):.6e}", file=sys.stderr)


if __name__ == "__main__":
    main()
