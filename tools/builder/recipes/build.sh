#!/bin/sh
# Compiles the D56 recipe steps against the libraries of a configured build
# (cmake --preset default && cmake --build --preset default) into build/recipes/.
set -e
cd "$(dirname "$0")/../../.."
B=build
mkdir -p $B/recipes
LIBS="$B/tools/builder/libtavrel_builder.a $B/models/libtavrel_table_files.a $B/evaluator/libtavrel_evaluator.a \
  $B/models/libtavrel_models.a $B/models/libtavrel_response_model.a $B/models/libtavrel_table_files.a -lfplll -lmpfr -lgmp"
FLAGS="-std=c++20 -O2 -Wall -Wextra -ffp-contract=off -fno-fast-math"
INC="-Imodels -Ievaluator -Itools/facts -Itools/builder -I/usr/include/eigen3"
g++ $FLAGS -o $B/recipes/d56_set tools/builder/recipes/d56_set.cpp
g++ $FLAGS $INC -o $B/recipes/d56_free_weights tools/builder/recipes/d56_free_weights.cpp \
  $B/tools/facts/CMakeFiles/tavrel_facts.dir/fact_check.cpp.o $B/tools/facts/CMakeFiles/tavrel_facts.dir/checks/*.o \
  $LIBS
g++ $FLAGS $INC -o $B/recipes/d56_lattice_weights tools/builder/recipes/d56_lattice_weights.cpp \
  $B/tools/facts/CMakeFiles/tavrel_facts.dir/fact_check.cpp.o $B/tools/facts/CMakeFiles/tavrel_facts.dir/checks/*.o \
  $LIBS
