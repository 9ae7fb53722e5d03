# Boot tests: one CTest per row of the tables in tests/boot/cases/.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/boot.py --list-ctest
  OUTPUT_VARIABLE VESK_BOOT_CASES OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(GLOB VESK_BOOT_TABLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/boot/cases/*.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESK_BOOT_TABLES}
  ${CMAKE_SOURCE_DIR}/tests/boot/boot.py)
# Cases that boot the same configuration share one boot through this dir;
# it is emptied before the boot tests of every run.
set(VESK_BOOT_CACHE ${CMAKE_BINARY_DIR}/boot-shared)
add_test(NAME boot.shared_reset COMMAND ${CMAKE_COMMAND} -E rm -rf ${VESK_BOOT_CACHE})
set_tests_properties(boot.shared_reset PROPERTIES LABELS boot FIXTURES_SETUP boot_shared)
# Each entry is name,table,slots,users. PROCESSORS counts CTest slots, two
# per core (tools/test): a guest that idles in hlt leaves most of its core
# to another case.
foreach(entry ${VESK_BOOT_CASES})
  string(REPLACE "," ";" entry "${entry}")
  list(GET entry 0 case)
  list(GET entry 1 table)
  list(GET entry 2 slots)
  list(GET entry 3 users)
  add_test(NAME boot.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/boot/boot.py --image ${VESK_IMAGE}
            --case ${case} --table ${table} --cache ${VESK_BOOT_CACHE} --users ${users})
  set_tests_properties(boot.${case} PROPERTIES LABELS boot TIMEOUT 1800 PROCESSORS ${slots}
    FIXTURES_REQUIRED boot_shared)
endforeach()
