# ServerState round trips through the fiscal register's exchange (signed on
# the signature library's test double, a fake fiscal server on loopback)
# against a plain libcurl loop posting the same body to the same server;
# scripts/bench_prro.sh runs it. The double is built with the tests.
if(TARGET eusign_double)
  add_executable(prro_bench ${CMAKE_CURRENT_LIST_DIR}/prro_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/benchargs.h
                 ${PROJECT_SOURCE_DIR}/tests/support/fakehttpserver.cpp)
  target_include_directories(prro_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(prro_bench PRIVATE vesmer_hardware PkgConfig::CURL)
  target_compile_definitions(prro_bench PRIVATE VESBENCH_EUSIGN_DOUBLE_DIR="$<TARGET_FILE_DIR:eusign_double>/")
  add_dependencies(prro_bench eusign_double)
endif()
