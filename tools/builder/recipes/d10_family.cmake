# The recipe of the D10 family of design sets (D10, D19, D20, D21, D22):
# builds them into data/sets and, with --check, checks their fact files.
find_package(nlohmann_json 3 REQUIRED)
add_executable(d10_family_recipe ${CMAKE_CURRENT_LIST_DIR}/d10_family_recipe.cpp)
target_link_libraries(d10_family_recipe PRIVATE tavrel_table_files nlohmann_json::nlohmann_json)
