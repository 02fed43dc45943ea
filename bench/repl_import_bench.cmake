# The databases of scripts/bench_repl_import.sh (an invoice import through
# vesrest into a sender whose changes vessyn replays on two receivers, against
# the same import with no logging).
add_executable(repl_import_bench ${CMAKE_CURRENT_LIST_DIR}/repl_import_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h
                                 ${CMAKE_CURRENT_LIST_DIR}/serviceini.h ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(repl_import_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(repl_import_bench PRIVATE vesmer_fb vesmer_framework)
target_compile_definitions(repl_import_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
