# Recipe steps of models g19 to g21 beyond build_model.

# finish_weights: the facts on the point weights that build_model does not
# aim at (column sums, sum of magnitudes, 15-digit decimals).
add_executable(finish_weights ${CMAKE_CURRENT_LIST_DIR}/finish_weights.cpp)
target_link_libraries(finish_weights PRIVATE tavrel_builder)
set_target_properties(finish_weights PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/builder/recipes)

# build_model_narrow: build_model for a model whose design-point responses
# span fewer than 2000 steps of their grid (g19: 34.17 to 42.79 in steps of
# 0.01). The weight solver moves by lattice only responses more than 1000
# grid steps from either end of the range, which leaves no response to move
# in so narrow a range; this build of the builder's own sources keeps 20
# steps instead (moves are clamped into the range in any case).
find_package(Eigen3 REQUIRED NO_MODULE)
set(BUILDER_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(NARROW_WEIGHTS ${CMAKE_BINARY_DIR}/tools/builder/recipes/weights_narrow.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BUILDER_DIR}/weights.cpp)
file(READ ${BUILDER_DIR}/weights.cpp WEIGHTS_SOURCE)
set(WIDE_MARGIN "grid[i] - lo_free > 1000 && hi_free - grid[i] > 1000")
string(FIND "${WEIGHTS_SOURCE}" "${WIDE_MARGIN}" WIDE_AT)
if(WIDE_AT EQUAL -1)
  message(FATAL_ERROR "weights.cpp no longer holds the margin that build_model_narrow narrows")
endif()
string(REPLACE "${WIDE_MARGIN}" "grid[i] - lo_free > 20 && hi_free - grid[i] > 20" WEIGHTS_SOURCE "${WEIGHTS_SOURCE}")
file(WRITE ${NARROW_WEIGHTS}.new "${WEIGHTS_SOURCE}")
configure_file(${NARROW_WEIGHTS}.new ${NARROW_WEIGHTS} COPYONLY)
add_executable(build_model_narrow ${BUILDER_DIR}/build_model.cpp ${BUILDER_DIR}/design.cpp ${BUILDER_DIR}/kriging.cpp
               ${BUILDER_DIR}/theta.cpp ${BUILDER_DIR}/lattice.cpp ${BUILDER_DIR}/last_bits.cpp ${NARROW_WEIGHTS})
target_include_directories(build_model_narrow PRIVATE ${BUILDER_DIR})
target_link_libraries(build_model_narrow PRIVATE tavrel_facts tavrel_table_files tavrel_evaluator Eigen3::Eigen fplll mpfr gmp)
set_target_properties(build_model_narrow PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/builder/recipes)
