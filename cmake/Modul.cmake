# Kernel modules: the build's own Ed25519 signing key (made once in the
# build dir, never kept in the tree), its public half compiled into the
# module loader, and the test modules of tests/mods/ compiled by clang as
# relocatable objects and packed and signed by tools/modsign.py.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VESK_MODKEY ${CMAKE_BINARY_DIR}/modkey/signing.pem)
set(VESK_MODKEY_PUB ${CMAKE_BINARY_DIR}/modkey/public.pem)
set(VESK_MODSIGN ${CMAKE_SOURCE_DIR}/tools/modsign.py)
if(NOT EXISTS ${VESK_MODKEY})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/modkey)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${VESK_MODSIGN} keygen ${VESK_MODKEY} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${Python3_EXECUTABLE} ${VESK_MODSIGN} pubkey ${VESK_MODKEY}
  OUTPUT_VARIABLE VESK_MODUL_KEY COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${Python3_EXECUTABLE} ${VESK_MODSIGN} pubpem ${VESK_MODKEY} ${VESK_MODKEY_PUB}
  COMMAND_ERROR_IS_FATAL ANY)
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/mod/module.cpp PROPERTIES
  COMPILE_DEFINITIONS "VESK_MODUL_KEY=${VESK_MODUL_KEY}")

set(VESK_MODS_DIR ${CMAKE_BINARY_DIR}/mods)
set(VESK_MOD_FLAGS --target=x86_64-unknown-none-elf -ffreestanding -fno-builtin -nostdlib -O2 -fno-pic
    -fno-stack-protector -mno-red-zone -mgeneral-regs-only -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-jump-tables -fcf-protection=none)
set(VESK_MOD_OUTPUTS)
foreach(mod ps2maus zweiraum)
  set(src ${CMAKE_SOURCE_DIR}/tests/mods/${mod}.c)
  add_custom_command(OUTPUT ${VESK_MODS_DIR}/${mod}.o ${VESK_MODS_DIR}/${mod}.omod
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_MODS_DIR}
    COMMAND clang ${VESK_MOD_FLAGS} -c -o ${VESK_MODS_DIR}/${mod}.o ${src}
    COMMAND ${Python3_EXECUTABLE} ${VESK_MODSIGN} pack ${VESK_MODKEY} ${VESK_MODS_DIR}/${mod}.o ${mod}
            ${VESK_MODS_DIR}/${mod}.omod
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/tests/mods/abi.h ${VESK_MODSIGN}
    COMMENT "kernel module ${mod}" VERBATIM)
  list(APPEND VESK_MOD_OUTPUTS ${VESK_MODS_DIR}/${mod}.omod)
endforeach()
add_custom_target(vesk_mods ALL DEPENDS ${VESK_MOD_OUTPUTS})
if(TARGET vesk_host_tests)
  add_dependencies(vesk_host_tests vesk_mods)
  target_compile_definitions(vesk_host_tests PRIVATE VESK_MODKEY_PEM="${VESK_MODKEY}")
endif()
