# The hibernation seal key: 32 random bytes made once in the build dir (never
# kept in the tree) and compiled into this build's kernel only, so an image
# is accepted only by the kernel that sealed it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VESK_HIBKEY_FILE ${CMAKE_BINARY_DIR}/hibkey/key.txt)
if(NOT EXISTS ${VESK_HIBKEY_FILE})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/hibkey)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c
    "import secrets; print(','.join('0x%02x' % b for b in secrets.token_bytes(32)))"
    OUTPUT_FILE ${VESK_HIBKEY_FILE} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(READ ${VESK_HIBKEY_FILE} VESK_HIB_KEY)
string(STRIP "${VESK_HIB_KEY}" VESK_HIB_KEY)
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/pwr/hibfmt.cpp PROPERTIES
  COMPILE_DEFINITIONS "VESK_HIB_KEY=${VESK_HIB_KEY}")
