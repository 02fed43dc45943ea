# End-to-end imports by the import worker against a plain loop of the same
# INSERT statements through the access layer; scripts/bench_import.sh runs it
# (bench/import_make.py writes the files).
add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h)
target_include_directories(import_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(import_bench PRIVATE vesmer_rest)
target_compile_definitions(import_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
