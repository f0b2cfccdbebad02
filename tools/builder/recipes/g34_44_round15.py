#!/usr/bin/env python3
"""Rounds the point weights of a built model table to 15 significant digits.

build_model can leave some unstated weights at 16 or 17 digits where the
facts state no grid of design-point values; the models g34 to g44 state that
every weight is the double nearest a decimal of at most 15 significant digits.
The weights the facts state are already 15-digit decimals and stay as they
are. Rounding moves the exact sum of the weights; it is brought back to
"target" (default 0) by stepping the 15th digit of the largest unstated
weights, one unit each, in the direction that closes the gap, until the gap is
below "tol". Then run the fact checker on the table.

usage: g34_44_round15.py MODEL_FILE FACT_FILE [tol]
"""
import json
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


def main():
    path, fact_path = sys.argv[1], sys.argv[2]
    tol = Fraction(sys.argv[3]) if len(sys.argv) > 3 else Fraction(1, 10**13)
    facts = json.load(open(fact_path))["facts"]
    stated = stated_points(facts)
    lines = open(path).read().split("\n")
    start = lines.index("pcoef") + 1
    npts = next(int(l.split()[1]) for l in lines if l.startswith("npts "))
    text = [format(float(lines[start + i]), ".15g") if i + 1 not in stated else lines[start + i] for i in range(npts)]
    exact = lambda: sum(Fraction(float(t)) for t in text)
    # the largest unstated weights, whose 15th digit is the finest step that still keeps their size
    order = sorted((i for i in range(npts) if i + 1 not in stated), key=lambda i: -abs(float(text[i])))
    gap = exact()
    n = 0
    while abs(gap) > tol and n < len(order):
        i = order[n]
        d = Decimal(text[i])
        unit = Decimal(1).scaleb(d.adjusted() - 14)
        step = unit if gap < 0 else -unit
        if abs(Fraction(step)) < 2 * abs(gap):
            text[i] = format(float(d + step), ".15g")
            gap = exact()
        else:
            n += 1
    for i in range(npts):
        lines[start + i] = text[i]
    note = "weights rounded to 15 digits by tools/builder/recipes/g34_44_round15.py"
    if lines[0].startswith("#") and note not in lines[0]:
        lines[0] = lines[0].replace("; do not edit by hand", "; " + note + "; do not edit by hand")
    open(path, "w").write("\n".join(lines))
    print(f"exact sum now {float(gap):.3e}", file=sys.stderr)


if __name__ == "__main__":
    main()
