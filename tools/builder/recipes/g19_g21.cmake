# Recipe steps of models g19 to g21 beyond build_model.

# finish_weights: the facts on the point weights that build_model does not
# aim at (column sums, sum of magnitudes, 15-digit decimals).
add_executable(finish_weights ${CMAKE_CURRENT_LIST_DIR}/finish_weights.cpp)
target_link_libraries(finish_weights PRIVATE tavrel_builder)
set_target_properties(finish_weights PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/builder/recipes)
