# The databases of scripts/bench_sync_http.sh (vessyn's read routes against the
# framework's fixed JSON route, both over HTTP).
add_executable(sync_http_bench ${CMAKE_CURRENT_LIST_DIR}/sync_http_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h
                               ${CMAKE_CURRENT_LIST_DIR}/serviceini.h ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(sync_http_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sync_http_bench PRIVATE vesmer_fb vesmer_framework)
target_compile_definitions(sync_http_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
