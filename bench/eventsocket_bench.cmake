# Scans through the event socket with a hundred clients and status changes
# against the owner alone; scripts/bench_eventsocket.sh runs it.
add_executable(eventsocket_bench ${CMAKE_CURRENT_LIST_DIR}/eventsocket_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(eventsocket_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(eventsocket_bench PRIVATE vesmer_hardware util)
