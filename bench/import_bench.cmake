# Imports through vesrest's HTTP routes against the limit, a plain insert loop
# of the same statements through the access layer; scripts/bench_import.sh
# runs it (bench/import_make.py writes the files). It links the service's file
# readers, to read the limit's lines as the service does, and no other code of
# the service.
add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_server.h)
target_include_directories(import_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(import_bench PRIVATE vesmer_rest_import vesmer_fb vesmer_framework PkgConfig::CURL)
target_compile_definitions(import_bench PRIVATE VESMER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
