# ASL sources of the AML interpreter's host tests, compiled by iasl
# (Debian acpica-tools) into ${CMAKE_BINARY_DIR}/asl/<name>.aml, without
# iasl's optimizations so every expression reaches the interpreter.
find_program(IASL iasl REQUIRED)
file(GLOB VESK_ASL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/acpi/asl/*.asl)
set(VESK_ASL_DIR ${CMAKE_BINARY_DIR}/asl)
set(VESK_ASL_OUTPUTS "")
foreach(src ${VESK_ASL_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(out ${VESK_ASL_DIR}/${name})
  add_custom_command(OUTPUT ${out}.aml
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_ASL_DIR}
    COMMAND sh -c "'${IASL}' -oa -p '${out}' '${src}' > '${out}.log' 2>&1 || { cat '${out}.log'; exit 1; }"
    DEPENDS ${src} VERBATIM)
  list(APPEND VESK_ASL_OUTPUTS ${out}.aml)
endforeach()
add_custom_target(vesk_asl DEPENDS ${VESK_ASL_OUTPUTS})
