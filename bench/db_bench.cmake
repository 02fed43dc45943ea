# QueryToJSON of the database worker against a plain fetch loop of the same
# query through the access layer; scripts/bench_db.sh runs it.
add_executable(db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h)
target_include_directories(db_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(db_bench PRIVATE vesmer_rest_db)
target_compile_definitions(db_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
