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
file(GLOB VESK_UPROG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kernel/uprog*.cpp)
set_source_files_properties(${VESK_UPROG_SOURCES} PROPERTIES COMPILE_OPTIONS "-fno-builtin")

set(VESK_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/kernel/arch/x86_64/link.ld)

add_executable(vesk_kernel ${VESK_COMMON_SOURCES} ${VESK_MACHINE_SOURCES})
set_target_properties(vesk_kernel PROPERTIES OUTPUT_NAME kernel64.elf
  LINK_DEPENDS ${VESK_LINK_SCRIPT})
target_include_directories(vesk_kernel PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(vesk_kernel PRIVATE VESK_KERNEL=1)
target_compile_options(vesk_kernel PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VESK_KERNEL_FLAGS} ${VESK_CHECK_FLAGS} ${VESK_WARN_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:-fno-pic>)
target_link_options(vesk_kernel PRIVATE
  -nostdlib -static -fuse-ld=lld -Wl,-T,${VESK_LINK_SCRIPT}
  -Wl,--no-relax -Wl,-z,max-page-size=4096 -Wl,--build-id=none)

# The image name holds no command-line word: the loader puts the image path
# in front of the command line and words match as substrings.
set(VESK_IMAGE ${CMAKE_BINARY_DIR}/k32.elf)
add_custom_command(TARGET vesk_kernel POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O elf32-i386 --strip-debug $<TARGET_FILE:vesk_kernel> ${VESK_IMAGE}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_image.py ${VESK_IMAGE}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_uprog.py ${CMAKE_NM} $<TARGET_OBJECTS:vesk_kernel>
  COMMAND_EXPAND_LISTS
  COMMENT "Making the multiboot image k32.elf")
