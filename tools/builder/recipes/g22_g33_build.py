#!/usr/bin/env python3
"""Builds models of design set D22 with build_model where their fact files
hold facts that build_model cannot take as they stand.

For each model named, the fact file is rewritten for the builder only, in a
scratch copy of the repository:
  - facts after func's normalisation are left to the checker (their raw
    counterparts are the conditions);
  - a design through func with some design values replaced
    (custom d22a_func_design, raw) becomes a predict_at fact on the input
    vector that func builds from it;
  - designs far from every design point (|value| > 2) are left out: their
    correlations are below the last bit of the trend;
  - "points" below: the design points that take the stated extremes of the
    design-point values where the facts leave them open (our choice);
  - a theta_scale band where every theta is stated and the facts give none
    (the builder asks for one);
  - "decimals" below: the grid of the design-point values where the facts
    state none (our choice, fine enough for every stated value).
build_model then writes data/models/gK.txt in the scratch copy; the table is
copied back and checked against the real fact file.

usage: tools/builder/recipes/g22_g33_build.py REPO_DIR gK...
  BUILD_DIR: the build tree (default REPO_DIR/build); VERBOSE=1: build_model -v;
  TRIES=n: up to n seeds from the recipe's on, until every fact holds.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from fractions import Fraction

# Our choices per model where the facts leave something open.
CHOICES = {
    "g22": {},
    "g28": {"decimals": 5, "decimals_tol": "1e-7"},
    "g30": {},
    "g32": {"argmin": 428, "argmax": 93},
}

LOWER = [0.7] * 113 + [1.5] * 4 + [2.5] * 4 + [1.5] * 3
UPPER = [2.2] * 9 + [2.4] + [2.2] * 56 + [2.5] + [2.2] * 45 + [2.5] + [3.0, 3.0, 3.5, 3.5] + [4.2] * 4 + [2.0, 2.0, 2.5]


def round_bits(q, bits):
    """q rounded to nearest (ties to even) with a significand of `bits` bits."""
    if q == 0:
        return q
    sign, q = (-1 if q < 0 else 1), abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    scale = Fraction(2) ** (bits - 1 - e)
    m = q * scale
    n = m.numerator // m.denominator
    r = m - n
    if r > Fraction(1, 2) or (r == Fraction(1, 2) and n % 2 == 1):
        n += 1
    return sign * n / scale


def scaled(design):
    """xs as func forms it: lower + x (upper - lower), each operation with a
    64-bit significand, rounded to double once."""
    out = []
    for k in range(124):
        lo, hi, x = Fraction(LOWER[k]), Fraction(UPPER[k]), Fraction(design[k])
        diff = round_bits(hi - lo, 64)
        prod = round_bits(x * diff, 64)
        out.append(float(round_bits(round_bits(lo + prod, 64), 53)))
    return out


def for_builder(facts, choice):
    out = []
    for f in facts:
        kind = f["kind"]
        if kind == "predict_func":
            if f.get("stage", "raw") != "raw" or abs(float(f["design"])) > 2:
                continue
        if kind == "custom" and f.get("check") == "d22a_func_design":
            if f.get("stage", "raw") != "raw":
                continue
            design = [float(f["design"])] * 124
            for k, v in f.get("set", {}).items():
                design[int(k) - 1] = float(v)
            g = {"id": f["id"], "kind": "predict_at", "x": [repr(v) for v in scaled(design)], "value": f["value"]}
            for t in ("tol", "rel", "digits"):
                if t in f:
                    g[t] = f[t]
            out.append(g)
            continue
        if kind == "predict_points_range":
            f = dict(f)
            f.setdefault("argmin", choice.get("argmin"))
            f.setdefault("argmax", choice.get("argmax"))
        out.append(f)
    if not any(f["kind"] == "theta_scale" for f in out):
        # Every theta is stated; the builder still asks for the band.
        out.append({"id": "theta-band", "kind": "theta_scale", "lo": "0.001", "hi": "10", "rel": "5e-15"})
    if "decimals" in choice and not any(f["kind"] == "predict_points" for f in out):
        out.append({"id": "grid-choice", "kind": "predict_points", "decimals": choice["decimals"], "tol": choice["decimals_tol"]})
    return out


def main():
    root, names = sys.argv[1], sys.argv[2:]
    build = os.environ.get("BUILD_DIR", os.path.join(root, "build"))
    build_model = os.path.join(build, "tools/builder/build_model")
    check_facts = os.path.join(build, "tools/facts/check_facts")
    tries = int(os.environ.get("TRIES", "1"))
    status = 0
    for name in names:
        ok = False
        for attempt in range(tries):
            ok = build_once(root, name, attempt, build_model, check_facts)
            if ok:
                break
        status = status or (0 if ok else 1)
    return status


def build_once(root, name, attempt, build_model, check_facts):
    """One build; attempt n > 0 adds n to the recipe's seed (the draw of the
    weights decides counts such as the number of negative weights)."""
    with tempfile.TemporaryDirectory() as tmp:
        for d in ("data/sets", "data/facts/models", "data/models", "tools/builder/recipes"):
            os.makedirs(os.path.join(tmp, d))
        for f in os.listdir(os.path.join(root, "data/sets")):
            shutil.copy(os.path.join(root, "data/sets", f), os.path.join(tmp, "data/sets"))
        with open(os.path.join(root, "tools/builder/recipes", name + ".json")) as fh:
            recipe = json.load(fh)
        if attempt:
            recipe["seed"] = hex(int(recipe["seed"], 0) + attempt)
        with open(os.path.join(tmp, "tools/builder/recipes", name + ".json"), "w") as fh:
            json.dump(recipe, fh)
        with open(os.path.join(root, "data/facts/models", name + ".json")) as fh:
            doc = json.load(fh)
        doc["facts"] = for_builder(doc["facts"], CHOICES.get(name, {}))
        with open(os.path.join(tmp, "data/facts/models", name + ".json"), "w") as fh:
            json.dump(doc, fh, indent=1)
        subprocess.run([build_model, tmp, name] + (["-v"] if os.environ.get("VERBOSE") else []))
        built = os.path.join(tmp, "data/models", name + ".txt")
        if not os.path.exists(built):
            print(name + ": not built, seed " + recipe["seed"])
            return False
        shutil.copy(built, os.path.join(root, "data/models", name + ".txt"))
    r = subprocess.run([check_facts, root, "data/facts/models/" + name + ".json"])
    if r.returncode == 0:
        print(name + ": every fact holds, seed " + recipe["seed"] + " (put it in the recipe)")
    return r.returncode == 0


if __name__ == "__main__":
    sys.exit(main())
