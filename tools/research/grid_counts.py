#!/usr/bin/python3
"""Counts the design-point grids a model's weights can meet.

    tools/research/grid_counts.py ROOT gK [gK ...]

An offline research tool, run by no table build. Debian packages:
python3-numpy. For every model named it reads the committed table
data/models/gK.txt, its design set and data/facts/models/gK.json, and for
the facts that put the design-point values on a decimal grid it prints the
expected number of grid vectors: the volume of the room the other facts
leave over the covolume of the grid in the weights' coordinates. All
logarithms are base 10.

The unknowns w are the point weights and the slopes of a linear trend (beta(1)
is stated in every model). The map M takes w to the design-point values yj on
the model's scale (log(value - offset) for a logarithmic model) and, for a
linear trend, to the orthogonality sums sum_i pcoef(i) s(i,k), held at zero.
The grid of a value is its stated decimal step; on the model's scale a step h
about the table's value; its tolerance t likewise.

- covolume: sum log h - log |det M|.
- tight rows: the stated weights and slopes (an extreme stated at a place
  counts as stated), the sum of the weights (its window: half a unit of its
  last stated digit) and the stated design-point values. A grid vector meets
  them when the values' own tolerances, carried through M^-1, reach them: the
  room is the zonotope Z of the columns of T M^-1 diag(t) and of the windows.
  vol Z lies between 2^k sqrt(det G G') (printed "low") and sqrt(C(n, k))
  times that ("high").
- slab rows: sums of magnitudes and mean magnitudes stated to some digits,
  linear in w with the table's signs.
- the room of the free unknowns, two ways:
  "sign box": each between the bounds that its sign (where signs are
  counted), the stated extremes and the stated smallest magnitude leave it.
  With the rows cut by Ball's bound on sections of a cube (a section of
  codimension k has at most 2^(k/2) of the cube's volume per unit of the
  cross-section) and the sign patterns the counts allow added, it gives an
  upper bound of the expected count ("upper log10 E").
  "centred box": the largest box about the table's weights inside the sign
  box, the rows cut by the density of their values at the targets under a
  normal law with the box's variances: an estimate ("about log10 E").
- exact choices: at every grid value not stated, the two grid values about
  the table's value (binary) or the nearest and its two neighbours
  (ternary), or the nearest and two on either side (five), each with its
  exact yj. For a choice drawn uniformly the rows
  are a sum of independent moves: the expected number of choices that meet
  the tight and slab rows is N vol(Z) times the density of the rows' law at
  the targets (normal). Of those, the share that also keeps every free
  unknown inside the stated extremes and off the smallest magnitude is
  taken as the product over the unknowns of the chance of each (for a
  normal law a lower bound of the joint chance), times the chance that
  the number of positive ones is the stated count (signs may turn).
- break-even room: the room r times the RMS of its table given to every
  free unknown alike; the count grows as r^(free - rows), and the r at
  which it is 1 is printed.

Not counted: the other facts of a model (counts by size, ranked extremes,
bounds of the log values, ...), which can only lower the counts, and the
share of the values' tolerance that writing the weights as 15-digit
decimals takes. The counts are volumes over covolumes, the number a
lattice of that density is expected to put in such a region, not a proof.

Matrices are factored in extended precision (numpy longdouble).
"""
import json
import math
import sys

import numpy as np

LD = np.longdouble


def read_table(root, name):
    lines = [l.strip() for l in open(f"{root}/data/models/{name}.txt") if not l.startswith("#")]
    head = {}
    for l in lines:
        parts = l.split()
        if len(parts) == 2 and parts[0] in ("set", "nin", "npts", "uselog", "p", "offset"):
            head[parts[0]] = parts[1]
    nin, npts = int(head["nin"]), int(head["npts"])

    def column(key, count):
        i = lines.index(key)
        return np.array([float(v) for v in lines[i + 1:i + 1 + count]])

    return {
        "set": head["set"], "nin": nin, "npts": npts, "uselog": int(head["uselog"]),
        "p": float(head["p"]), "offset": float(head["offset"]),
        "theta": column("theta", nin), "beta": column("beta", nin + 1), "pcoef": column("pcoef", npts),
    }


def read_set(root, name):
    rows = [l.split() for l in open(f"{root}/data/sets/{name}.txt") if not l.startswith("#")]
    npts, nin = int(rows[0][0]), int(rows[0][1])
    s = np.array([[float(v) for v in r] for r in rows[1:1 + npts]])
    assert s.shape == (npts, nin)
    return s


class Lu:
    """LU with partial pivoting in extended precision."""

    def __init__(self, a):
        a = a.astype(LD).copy()
        n = a.shape[0]
        perm = np.arange(n)
        self.log10_det = 0.0
        for k in range(n):
            piv = k + int(np.argmax(np.abs(a[k:, k])))
            if piv != k:
                a[[k, piv]] = a[[piv, k]]
                perm[[k, piv]] = perm[[piv, k]]
            self.log10_det += math.log10(abs(float(a[k, k])))
            a[k + 1:, k] /= a[k, k]
            a[k + 1:, k + 1:] -= np.outer(a[k + 1:, k], a[k, k + 1:])
        self.a, self.perm = a, perm

    def solve(self, b):
        """X with A X = B (B a matrix)."""
        a = self.a
        x = b.astype(LD)[self.perm].copy()
        n = a.shape[0]
        for k in range(n):
            x[k + 1:] -= np.outer(a[k + 1:, k], x[k])
        for k in range(n - 1, -1, -1):
            x[k] /= a[k, k]
            x[:k] -= np.outer(a[:k, k], x[k])
        return np.array(x, dtype=float)


def log10_zonotope(g):
    """log10 of 2^k sqrt(det G G'), a lower bound of the volume of the zonotope of G's columns."""
    k = g.shape[0]
    if k == 0:
        return 0.0
    _, ld = np.linalg.slogdet(g @ g.T)
    return k * math.log10(2) + 0.5 * ld / math.log(10)


def log10_comb(n, k):
    return (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)) / math.log(10)


def log10_normal_density(cov, mean):
    k = cov.shape[0]
    if k == 0:
        return 0.0
    _, ld = np.linalg.slogdet(cov)
    q = float(mean @ np.linalg.solve(cov, mean))
    return (-0.5 * k * math.log(2 * math.pi) - 0.5 * ld - 0.5 * q) / math.log(10)


def window_of(fact):
    """Half a unit of the last stated digit of a value; 0 when it is stated exactly."""
    if "digits" not in fact:
        return 0.0
    v = float(fact["value"])
    e = math.floor(math.log10(abs(v))) if v != 0 else 0
    return 0.5 * 10.0 ** (e - int(fact["digits"]) + 1)


def tolerance_at(fact, v):
    if "tol" in fact:
        return float(fact["tol"])
    if "rel" in fact:
        return float(fact["rel"]) * abs(v)
    return abs(v) * 2.0 ** -53


def points_of(fact, npts):
    lo, hi = fact.get("over", [1, npts])
    skip = set(fact.get("except_points", []))
    return [i for i in range(lo, hi + 1) if i not in skip]


def normal_cdf(x):
    return 0.5 * (1 + math.erf(x / math.sqrt(2)))


def analyse(root, name):
    tab = read_table(root, name)
    facts = json.load(open(f"{root}/data/facts/models/{name}.json"))["facts"]
    s = read_set(root, tab["set"])
    n, nin = tab["npts"], tab["nin"]
    linear = any(b != 0 for b in tab["beta"][1:])

    r = np.zeros((n, n))
    for k in range(nin):
        r += tab["theta"][k] * np.abs(s[:, k][:, None] - s[:, k][None, :]) ** tab["p"]
    r = np.exp(-r)
    nw = n + (nin if linear else 0)
    m = np.zeros((nw, nw))
    m[:n, :n] = r
    if linear:
        m[:n, n:] = s
        m[n:, :n] = s.T
    w = np.concatenate([tab["pcoef"], tab["beta"][1:] if linear else []])
    yj = r @ tab["pcoef"] + tab["beta"][0] + (s @ tab["beta"][1:] if linear else 0)
    off = tab["offset"]
    value = np.exp(yj) + off if tab["uselog"] else yj.copy()

    def to_scale(v):
        return np.log(v - off) if tab["uselog"] else v

    # Grid step and tolerance of every design point; stated values.
    # A value under two grid facts lies on both: on the coarser grid.
    step = np.full(n, -np.inf)
    tol = np.full(n, np.inf)
    for f in facts:
        if f["kind"] == "predict_points":
            for i in points_of(f, n):
                step[i - 1] = max(step[i - 1], 10.0 ** -int(f["decimals"]))
                tol[i - 1] = min(tol[i - 1], tolerance_at(f, value[i - 1]))
    stated = {}
    for f in facts:
        if f["kind"] == "predict_point":
            i = f["point"] - 1
            stated[i] = float(f["value"])
            tol[i] = min(tol[i], tolerance_at(f, float(f["value"])))
    grid = np.isfinite(step)
    step[~grid] = np.inf
    h = np.where(grid, to_scale(value + np.where(grid, step, 0)) - to_scale(value), np.nan)
    # The tolerances are below the rounding of the values: their derivative.
    t = np.where(np.isfinite(tol), tol / (value - off) if tab["uselog"] else tol, 0.0)

    def w_index(table, idx):
        if table == "pcoef":
            return idx - 1
        if table == "beta" and linear and idx >= 2:
            return n + idx - 2
        return None

    # Stated coordinates of w.
    coord = {}
    for f in facts:
        tbl = f.get("table")
        if tbl not in ("pcoef", "beta"):
            continue
        if f["kind"] == "entry":
            places = [f["index"]]
        elif f["kind"] == "entries":
            places = [f["from"] + q for q in range(len(f["values"]))]
        elif f["kind"] == "extreme" and "value" in f:
            at = f.get("at")
            if at is None:  # the value is stated, not its place: the table's place
                lo, hi = f.get("over", [1, n if tbl == "pcoef" else nin + 1])
                vals = tab["pcoef"] if tbl == "pcoef" else tab["beta"]
                at = lo + int(np.argmin(np.abs(vals[lo - 1:hi] - float(f["value"]))))
            places = [at]
        else:
            continue
        for at in places:
            j = w_index(tbl, at)
            if j is not None:
                coord[j] = f["id"]
    coord_idx = sorted(coord)
    free = np.array([j not in coord for j in range(nw)])

    # Rows over w other than coordinates: (row, window, id, tight?).
    rows = []
    sum_facts = [f for f in facts if f["kind"] == "sum" and f.get("table") == "pcoef"]
    if sum_facts:
        row = np.zeros(nw)
        row[:n] = 1
        rows.append((row, min(window_of(f) for f in sum_facts), "pcoef-sum", True))
    sg = np.sign(w)
    for f in facts:
        c = f.get("check", "")
        if c.endswith("_abs_sum") and f.get("table") == "pcoef":
            row = np.zeros(nw)
            row[:n] = sg[:n]
            rows.append((row, window_of(f), f["id"], False))
        elif c == "d56_mean_abs":
            a, b = f["over"]
            row = np.zeros(nw)
            row[a - 1:b] = sg[a - 1:b] / (b - a + 1)
            rows.append((row, window_of(f), f["id"], False))
    point_rows = sorted(stated)

    # Bounds of every unknown: sign (where counted), stated extremes, smallest magnitude.
    def bounds(tbl):
        lo, hi, minabs, signs = -np.inf, np.inf, 0.0, False
        for f in facts:
            if f.get("table") != tbl:
                continue
            if tbl == "beta" and f.get("over", [1])[0] < 2:
                continue
            if f["kind"] == "extreme" and "value" in f:
                v = float(f["value"])
                if f["which"] == "min":
                    lo = max(lo, v)
                elif f["which"] == "max":
                    hi = min(hi, v)
                elif f["which"] == "min_abs":
                    minabs = max(minabs, abs(v))
                elif f["which"] == "max_abs":
                    lo, hi = max(lo, -abs(v)), min(hi, abs(v))
            elif f["kind"] == "range":
                lo, hi = max(lo, float(f["min"])), min(hi, float(f["max"]))
            elif f["kind"] == "count" and f.get("pred") in ("positive", "negative"):
                signs = True
        return lo, hi, minabs, signs

    lo_w, hi_w = np.full(nw, -np.inf), np.full(nw, np.inf)
    signed = np.zeros(nw, bool)
    for tbl, idx in (("pcoef", range(n)), ("beta", range(n, nw))):
        lo, hi, minabs, signs = bounds(tbl)
        for j in idx:
            lo_w[j], hi_w[j] = lo, hi
            if signs:
                signed[j] = True
                if w[j] > 0:
                    lo_w[j] = max(lo_w[j], minabs)
                else:
                    hi_w[j] = min(hi_w[j], -minabs)

    # Rows as functions of the design-point values: T M^-1 (over y).
    fac_t = Lu(m.T)
    log_det = fac_t.log10_det
    tr = np.array([np.eye(nw)[j] for j in coord_idx] + [x[0] for x in rows]).reshape(-1, nw)
    a_y = fac_t.solve(tr.T).T[:, :n] if tr.shape[0] else np.zeros((0, n))
    e_pts = np.eye(n)[point_rows].reshape(len(point_rows), n)
    rows_y = np.vstack([a_y, e_pts])
    wins = np.array([0.0] * len(coord_idx) + [x[1] for x in rows] + [0.0] * len(point_rows))
    is_tight = np.array([True] * len(coord_idx) + [x[3] for x in rows] + [True] * len(point_rows))
    ids = [coord[j] for j in coord_idx] + [x[2] for x in rows] + [f"point-{i + 1}" for i in point_rows]

    def zonotope(sel):
        gen = np.hstack([rows_y[sel] * t[None, :], np.diag(wins[sel])])
        return log10_zonotope(gen), 0.5 * log10_comb(gen.shape[1], int(sel.sum()))

    all_rows = np.ones(len(ids), bool)
    log_z, log_z_extra = zonotope(all_rows)
    log_zt, log_zt_extra = zonotope(is_tight)
    sum_log_h = float(np.nansum(np.log10(np.abs(h))))
    ngrid = int(grid.sum())
    out = {
        "model": name, "trend": "linear" if linear else "constant",
        "points": n, "on the grid": ngrid, "stated values": len(point_rows),
        "unknowns": nw, "free": int(free.sum()), "stated weights": len(coord_idx),
        "tight rows": int(is_tight.sum()), "slab rows": int((~is_tight).sum()),
        "log10 |det M|": log_det, "sum log10 h": sum_log_h, "log10 covolume": sum_log_h - log_det,
        "log10 vol Z of the tight rows (low, high)": (log_zt, log_zt + log_zt_extra),
        "log10 vol Z with the slab rows (low)": log_z,
    }

    # The rows over the free unknowns (stated coordinates eliminated): the
    # other rows, the stated values (rows of M) and the orthogonality sums.
    c_rows = np.array([x[0] for x in rows]).reshape(len(rows), nw)[:, free]
    c_pts = m[point_rows][:, free].reshape(len(point_rows), int(free.sum()))
    c_orth = m[n:, :][:, free] if linear else np.zeros((0, int(free.sum())))
    c_all = np.vstack([c_rows, c_pts, c_orth])

    unbounded = free & ~(np.isfinite(lo_w) & np.isfinite(hi_w))
    rho = np.minimum(w - lo_w, hi_w - w)[free]
    if unbounded.any():
        out["sign box"] = f"{int(unbounded.sum())} free unknowns have no stated bound: no volume"
    else:
        length = (hi_w - lo_w)[free]
        cl = c_all * length[None, :]
        _, ld = np.linalg.slogdet(cl @ cl.T)
        patterns = 0.0
        for idx in (np.arange(n), np.arange(n, nw)):
            sel = idx[free[idx] & signed[idx]]
            patterns += log10_comb(len(sel), int((w[sel] > 0).sum()))
        box = float(np.sum(np.log10(length)))
        section = 0.5 * c_all.shape[0] * math.log10(2) - 0.5 * ld / math.log(10)
        out["log10 sign box"] = box
        out["log10 sign patterns"] = patterns
        out["upper log10 E"] = box + section + log_z + log_z_extra + patterns + log_det - sum_log_h

        edge = 1e-9 * np.abs(w[free]).max()
        out["weights within 1e-9 of a bound"] = int((rho <= edge).sum())
        rho_c = np.maximum(rho, edge)
        cov = (c_all * (rho_c ** 2 / 3)[None, :]) @ c_all.T
        box_c = float(np.sum(np.log10(2 * rho_c)))
        out["log10 centred box"] = box_c
        out["centred room / RMS free unknown (median)"] = float(np.median(rho_c) / math.sqrt(np.mean(w[free] ** 2)))
        out["about log10 E"] = box_c + log_z + log10_normal_density(cov, np.zeros(cov.shape[0])) + log_det - sum_log_h

    # Break-even room: every free unknown given the same room r times the RMS
    # of its table's free entries; the count grows as r^(free - rows).
    rms = np.zeros(nw)
    for idx in (np.arange(n), np.arange(n, nw)):
        sel = idx[free[idx]]
        if len(sel):
            rms[sel] = math.sqrt(np.mean(w[sel] ** 2))
    rho_1 = rms[free]
    cov = (c_all * (rho_1 ** 2 / 3)[None, :]) @ c_all.T
    e1 = float(np.sum(np.log10(2 * rho_1))) + log_z + log10_normal_density(cov, np.zeros(cov.shape[0])) + log_det - sum_log_h
    dim = int(free.sum()) - c_all.shape[0]
    out["log10 E with room 1 x RMS"] = e1
    out["break-even room / RMS"] = 10.0 ** (-e1 / dim)

    # Exact choices about the table's values.
    free_pts = np.array([grid[i] and i not in stated for i in range(n)])
    minv = None
    for kind, moves in (("binary", (0, 1)), ("ternary", (-1, 0, 1)), ("five", (-2, -1, 0, 1, 2))):
        opts = np.repeat(yj[:, None], len(moves), 1)
        for i in np.where(free_pts)[0]:
            base = math.floor(value[i] / step[i]) if kind == "binary" else round(value[i] / step[i])
            for q, d in enumerate(moves):
                opts[i, q] = to_scale((base + d) * step[i])
        mean = opts.mean(1) - yj
        var = opts.var(1)
        row_cov = (rows_y * var[None, :]) @ rows_y.T
        moved = np.abs(row_cov).sum(1) > 0
        gen = np.hstack([rows_y[moved] * t[None, :], np.diag(wins[moved])])
        lz = log10_zonotope(gen)
        dens = log10_normal_density(row_cov[np.ix_(moved, moved)], (rows_y @ mean)[moved])
        nch = int(free_pts.sum()) * math.log10(len(moves))
        if minv is None:
            minv = Lu(m).solve(np.eye(nw)[:, :n])
        wm = minv @ mean
        wsd = np.sqrt((minv ** 2) @ var)
        # Each free unknown inside the stated extremes and outside the
        # smallest magnitude; the signs only as counts (a normal law of the
        # number of positive ones).
        lp = 0.0
        for tbl, idx in (("pcoef", np.arange(n)), ("beta", np.arange(n, nw))):
            lo, hi, minabs, signs = bounds(tbl)
            ppos = []
            for j in idx[free[idx]]:
                mu, sd = w[j] + wm[j], wsd[j]
                if sd == 0:
                    continue

                def cdf(x):
                    return normal_cdf((x - mu) / sd) if np.isfinite(x) else (1.0 if x > 0 else 0.0)

                pin = cdf(hi) - cdf(lo) - (cdf(minabs) - cdf(-minabs))
                lp += math.log10(max(pin, 1e-300))
                if signs and pin > 0:
                    ppos.append((cdf(hi) - cdf(max(minabs, 0.0))) / pin)
            if signs and ppos:
                ppos = np.array(ppos)
                counts = [f["count"] for f in facts if f.get("table") == tbl and f["kind"] == "count"
                          and f.get("pred") == "positive"]
                if not counts:  # only the negative ones are counted
                    counts = [len(idx) - f["count"] for f in facts if f.get("table") == tbl and f["kind"] == "count"
                              and f.get("pred") == "negative"]
                want = counts[0] - sum(1 for j in idx if not free[j] and w[j] > 0)
                # The chance of exactly `want` positive ones (normal, with a continuity correction).
                sd = math.sqrt(max(float(np.sum(ppos * (1 - ppos))), 1e-300))
                mu = float(ppos.sum())
                pc = normal_cdf((want + 0.5 - mu) / sd) - normal_cdf((want - 0.5 - mu) / sd)
                lp += math.log10(max(pc, 1e-300))
        res = {"log10 N": nch, "log10 E(rows)": nch + lz + dens, "log10 P(weights in bounds, sign counts)": lp,
               "log10 E(rows, bounds, counts)": nch + lz + dens + lp}
        if np.all(np.isfinite(rho)):
            ratio = wsd[free] / np.maximum(rho, 1e-300)
            res["weight move sd / centred room (median, max)"] = (float(np.median(ratio)), float(ratio.max()))
        out[kind] = res
    out["rows"] = ids
    return out


def fmt(v):
    if isinstance(v, float):
        return f"{v:.1f}" if abs(v) >= 10 else f"{v:.3g}"
    if isinstance(v, tuple):
        return "(" + ", ".join(fmt(x) for x in v) + ")"
    return str(v)


def show(out):
    print(f"== {out['model']}")
    for key, v in out.items():
        if key in ("model", "rows"):
            continue
        if isinstance(v, dict):
            print(f"  {key}:")
            for k2, v2 in v.items():
                print(f"    {k2}: {fmt(v2)}")
        else:
            print(f"  {key}: {fmt(v)}")
    print(f"  rows: {', '.join(dict.fromkeys(out['rows']))}")


def main():
    root = sys.argv[1]
    for name in sys.argv[2:]:
        show(analyse(root, name))


if __name__ == "__main__":
    main()
