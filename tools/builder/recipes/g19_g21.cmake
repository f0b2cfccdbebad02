# Recipe steps of models g19 to g21 beyond build_model: round_weights rounds
# the point weights of a model to 15 significant digits (g21 states that).
add_executable(round_weights ${CMAKE_CURRENT_LIST_DIR}/round_weights.cpp)
target_link_libraries(round_weights PRIVATE tavrel_builder)
set_target_properties(round_weights PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools/builder/recipes)
