# Receipt rendering against parsing the job alone, and the raster QR block
# against the encoder alone; scripts/bench_printer.sh runs it.
add_executable(printer_bench ${CMAKE_CURRENT_LIST_DIR}/printer_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/benchargs.h)
target_include_directories(printer_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(printer_bench PRIVATE vesmer_hardware)
