# The kernel image: compiled freestanding for x86-64, linked at 1 MiB by
# kernel/arch/x86_64/link.ld, then turned into the ELF32 file that a
# multiboot loader accepts. kernel64.elf keeps the symbols for gdb.
set(VESK_KERNEL_FLAGS
  -ffreestanding -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-stack-protector -fno-pic -fno-pie
  -mno-red-zone -mgeneral-regs-only -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
  -fno-builtin-printf)

# The ring-3 program may not call into kernel text, so the compiler must not
# turn its loops into library calls.
file(GLOB VESK_UPROG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kernel/uprog/*.cpp)
set_source_files_properties(${VESK_UPROG_SOURCES} PROPERTIES COMPILE_OPTIONS "-fno-builtin")

set(VESK_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/kernel/arch/x86_64/link.ld)

# The kernel's objects are linked twice: once without the symbol table, then
# with the table written from that first link. The table sits at the end of
# the read-only data, so the second link moves no code; osym_gen.py checks it.
# The hypervisor's built-in guest programs: flat binaries from nasm, taken
# into the image by hv_switch.S, with nasm's symbol maps for the tests.
find_program(VESK_NASM nasm REQUIRED)
set(VESK_HV_GUESTS g_hello g_pm g_loop g_fault g_crash g_lm g_bench g_dev)
set(VESK_HV_GUEST_DIR ${CMAKE_BINARY_DIR}/hvguests)
set(VESK_HV_GUEST_BINS)
foreach(g ${VESK_HV_GUESTS})
  add_custom_command(OUTPUT ${VESK_HV_GUEST_DIR}/${g}.bin ${VESK_HV_GUEST_DIR}/${g}.map
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_HV_GUEST_DIR}
    COMMAND ${CMAKE_COMMAND} -E chdir ${VESK_HV_GUEST_DIR}
            ${VESK_NASM} -f bin -o ${g}.bin ${CMAKE_SOURCE_DIR}/kernel/hv/guests/${g}.asm
    DEPENDS ${CMAKE_SOURCE_DIR}/kernel/hv/guests/${g}.asm
    COMMENT "Assembling guest program ${g}")
  list(APPEND VESK_HV_GUEST_BINS ${VESK_HV_GUEST_DIR}/${g}.bin)
endforeach()
add_custom_target(vesk_hv_guests DEPENDS ${VESK_HV_GUEST_BINS})
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/arch/x86_64/hv_switch.S
  PROPERTIES OBJECT_DEPENDS "${VESK_HV_GUEST_BINS}")

add_library(vesk_kernel_objs OBJECT ${VESK_COMMON_SOURCES} ${VESK_MACHINE_SOURCES})
add_dependencies(vesk_kernel_objs vesk_hv_guests)
target_include_directories(vesk_kernel_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_definitions(vesk_kernel_objs PRIVATE VESK_KERNEL=1)
target_compile_options(vesk_kernel_objs PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VESK_KERNEL_FLAGS} ${VESK_CHECK_FLAGS} ${VESK_WARN_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:-fno-pic>)
set(VESK_KERNEL_LINK
  -nostdlib -static -fuse-ld=lld -Wl,-T,${VESK_LINK_SCRIPT}
  -Wl,--no-relax -Wl,-z,max-page-size=4096 -Wl,--build-id=none)

add_executable(vesk_kernel_pre $<TARGET_OBJECTS:vesk_kernel_objs>)
set_target_properties(vesk_kernel_pre PROPERTIES OUTPUT_NAME kernel64-pre.elf
  LINKER_LANGUAGE CXX LINK_DEPENDS ${VESK_LINK_SCRIPT})
target_link_options(vesk_kernel_pre PRIVATE ${VESK_KERNEL_LINK})

find_program(VESK_DWARFDUMP NAMES llvm-dwarfdump llvm-dwarfdump-19 llvm-dwarfdump-16 llvm-dwarfdump-14 REQUIRED)
set(VESK_OSYM_BIN ${CMAKE_BINARY_DIR}/osym_tab.bin)
set(VESK_OSYM_ASM ${CMAKE_BINARY_DIR}/osym_tab.S)
add_custom_command(OUTPUT ${VESK_OSYM_BIN} ${VESK_OSYM_ASM}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/osym_gen.py gen ${CMAKE_NM} ${VESK_DWARFDUMP}
          $<TARGET_FILE:vesk_kernel_pre> ${VESK_OSYM_BIN} ${VESK_OSYM_ASM}
  DEPENDS vesk_kernel_pre ${CMAKE_SOURCE_DIR}/tools/osym_gen.py
  COMMENT "Writing the kernel symbol and line table")
set_source_files_properties(${VESK_OSYM_ASM} PROPERTIES OBJECT_DEPENDS ${VESK_OSYM_BIN})

add_executable(vesk_kernel $<TARGET_OBJECTS:vesk_kernel_objs> ${VESK_OSYM_ASM})
set_target_properties(vesk_kernel PROPERTIES OUTPUT_NAME kernel64.elf
  LINKER_LANGUAGE CXX LINK_DEPENDS ${VESK_LINK_SCRIPT})
target_compile_options(vesk_kernel PRIVATE $<$<COMPILE_LANGUAGE:ASM>:-fno-pic>)
target_link_options(vesk_kernel PRIVATE ${VESK_KERNEL_LINK})

# The image name holds no command-line word: the loader puts the image path
# in front of the command line and words match as substrings.
set(VESK_IMAGE ${CMAKE_BINARY_DIR}/k32.elf)
add_custom_command(TARGET vesk_kernel POST_BUILD
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/osym_gen.py same ${CMAKE_NM}
          $<TARGET_FILE:vesk_kernel_pre> $<TARGET_FILE:vesk_kernel>
  COMMAND ${CMAKE_OBJCOPY} -O elf32-i386 --strip-debug $<TARGET_FILE:vesk_kernel> ${VESK_IMAGE}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_image.py ${VESK_IMAGE}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_uprog.py ${CMAKE_NM} $<TARGET_OBJECTS:vesk_kernel_objs>
  COMMAND_EXPAND_LISTS
  COMMENT "Making the multiboot image k32.elf")
