# Workbook reading rate of the xlsx and xls readers against openpyxl and xlrd;
# scripts/bench_sheets.sh runs it.
add_executable(sheets_bench ${CMAKE_CURRENT_LIST_DIR}/sheets_bench.cpp)
target_link_libraries(sheets_bench PRIVATE vesmer_rest_import)
