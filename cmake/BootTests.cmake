# Boot tests: one CTest per row of the tables in tests/boot/cases/.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/boot.py --list
  OUTPUT_VARIABLE VESK_BOOT_CASES OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(GLOB VESK_BOOT_TABLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/boot/cases/*.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESK_BOOT_TABLES})
foreach(case ${VESK_BOOT_CASES})
  add_test(NAME boot.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/boot.py
            --image ${VESK_IMAGE} --case ${case})
  set_tests_properties(boot.${case} PROPERTIES LABELS boot TIMEOUT 240)
endforeach()
