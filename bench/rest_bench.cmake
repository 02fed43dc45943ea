# The REST service under wrk against the limit: the same statements run
# directly through the access layer from a client of their own, one attachment
# per thread; scripts/bench_rest.sh runs it. It links no code of the service.
add_executable(rest_bench ${CMAKE_CURRENT_LIST_DIR}/rest_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h)
target_link_libraries(rest_bench PRIVATE vesmer_fb vesmer_framework)
target_compile_definitions(rest_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
