# The goods history check of the sender worker against a direct read and
# pairwise comparison of the same histories through the access layer;
# scripts/bench_check.sh runs it.
add_executable(check_bench ${CMAKE_CURRENT_LIST_DIR}/check_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h
                           ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(check_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(check_bench PRIVATE vesmer_sync)
target_compile_definitions(check_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
