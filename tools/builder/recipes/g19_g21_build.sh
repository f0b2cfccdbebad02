#!/bin/sh
# Builds the tables of models g19, g20 and g21 (run from the tree's root,
# after cmake --build; about three minutes a model):
#
#   tools/builder/recipes/g19_g21_build.sh [g19] [g20] [g21]
#
# g20, g21: build_model, then finish_weights for the facts on the weights
#   that build_model does not aim at (g20: column sums and sum of
#   magnitudes; both: weights as 15-digit decimals, sums met again).
# g19: build_model with the recipe's lattice_edge (its responses span only
#   862 steps of 0.01), in a scratch root whose fact file also names the design points of the
#   smallest and largest response, which the builder needs and the facts
#   leave open: the recipe chooses them ("range_points" in g19.json); its
#   response_range puts the builder's free band on the stated range, and it
#   keeps the last solution when the weights do not settle (keep_unsettled).
# Each ends with the fact checker on the real fact file.
set -eu
bin=build/tools
root=$(pwd)
[ $# -gt 0 ] || set -- g19 g20 g21
for g in "$@"; do
  case $g in
  g19)
    scratch=$(mktemp -d)
    mkdir -p "$scratch/data/facts/models" "$scratch/tools/builder"
    ln -s "$root/data/sets" "$scratch/data/sets"
    ln -s "$root/data/models" "$scratch/data/models"
    ln -s "$root/tools/builder/recipes" "$scratch/tools/builder/recipes"
    python3 - "$root" "$scratch" <<'PY'
import json, sys
root, scratch = sys.argv[1], sys.argv[2]
facts = json.load(open(f"{root}/data/facts/models/g19.json"))
points = json.load(open(f"{root}/tools/builder/recipes/g19.json"))["range_points"]
for f in facts["facts"]:
    if f["kind"] == "predict_points_range":
        f["argmin"], f["argmax"] = points["argmin"], points["argmax"]
json.dump(facts, open(f"{scratch}/data/facts/models/g19.json", "w"), indent=1)
PY
    "$bin/builder/build_model" "$scratch" g19 -v || true
    rm -rf "$scratch"
    ;;
  *)
    "$bin/builder/build_model" . "$g" -v || true
    "$bin/builder/recipes/finish_weights" . "$g"
    ;;
  esac
  "$bin/facts/check_facts" . "data/facts/models/$g.json"
done
