# The signature library binding and its test double.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/eusign_double eusign_double)

vesmer_test(hardware_eusign_tests ${CMAKE_CURRENT_LIST_DIR}/test_eusign.cpp)
target_link_libraries(hardware_eusign_tests PRIVATE vesmer_hardware)
target_compile_definitions(hardware_eusign_tests PRIVATE
  VESTEST_EUSIGN_DOUBLE_DIR="$<TARGET_FILE_DIR:eusign_double>/"
  VESTEST_EUSIGN_INCOMPLETE_DIR="$<TARGET_FILE_DIR:eusign_double_incomplete>/")
add_dependencies(hardware_eusign_tests eusign_double eusign_double_incomplete)
