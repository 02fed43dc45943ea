# The replication engine's replay against two plain replay loops of the same
# logged statements through the access layer; scripts/bench_sync.sh runs it.
add_executable(bench_sync ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h
                          ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(bench_sync PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_sync PRIVATE vesmer_sync)
target_compile_definitions(bench_sync PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
