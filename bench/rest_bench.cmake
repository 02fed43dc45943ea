# The REST service under wrk against the same queries called directly through
# its database worker; scripts/bench_rest.sh runs it.
add_executable(rest_bench ${CMAKE_CURRENT_LIST_DIR}/rest_bench.cpp)
target_link_libraries(rest_bench PRIVATE vesmer_rest_db)
target_compile_definitions(rest_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
