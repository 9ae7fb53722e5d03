# Ring-3 test programs for the loader's boot tests, built freestanding with
# clang and lld into ${CMAKE_BINARY_DIR}/progs: static programs linked at the
# segment window with page-aligned segments, a position-independent program
# naming the test interpreter, and the interpreter itself.
set(VESK_PROGS_DIR ${CMAKE_BINARY_DIR}/progs)
set(VESK_PROG_FLAGS --target=x86_64-linux-gnu -ffreestanding -fno-builtin -nostdlib -O2 -fno-stack-protector
    -mno-red-zone -mgeneral-regs-only -fno-jump-tables -fuse-ld=lld -Wl,--build-id=none -Wl,-z,noexecstack)
set(VESK_PROG_STATIC -static -fno-pic -Wl,--image-base=0x40100000 -Wl,-z,separate-loadable-segments)
set(VESK_PROG_PIE -fPIE -pie -Wl,-z,norelro)
function(vesk_prog name src)
  add_custom_command(OUTPUT ${VESK_PROGS_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_PROGS_DIR}
    COMMAND clang ${VESK_PROG_FLAGS} ${ARGN} -o ${VESK_PROGS_DIR}/${name} ${CMAKE_SOURCE_DIR}/tests/progs/${src}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/progs/${src} ${CMAKE_SOURCE_DIR}/tests/progs/rt.h
    COMMENT "ring-3 test program ${name}" VERBATIM)
  list(APPEND VESK_PROG_OUTPUTS ${VESK_PROGS_DIR}/${name})
  set(VESK_PROG_OUTPUTS ${VESK_PROG_OUTPUTS} PARENT_SCOPE)
endfunction()
vesk_prog(init init.c ${VESK_PROG_STATIC})
vesk_prog(args args.c ${VESK_PROG_STATIC})
vesk_prog(inet inet.c ${VESK_PROG_STATIC})
vesk_prog(nbench nbench.c ${VESK_PROG_STATIC})
vesk_prog(share share.c ${VESK_PROG_STATIC})
vesk_prog(memt memt.c ${VESK_PROG_STATIC})
vesk_prog(krach krach.c ${VESK_PROG_STATIC})
vesk_prog(ftest ftest.c ${VESK_PROG_STATIC})
vesk_prog(ld.so ld.c ${VESK_PROG_PIE} -Wl,--no-dynamic-linker)
vesk_prog(dyn dyn.c ${VESK_PROG_PIE} -Wl,--dynamic-linker=/lib/ld.so)
vesk_prog(intr intr.c ${VESK_PROG_STATIC})
vesk_prog(sigign sigign.c ${VESK_PROG_STATIC})
vesk_prog(vfst vfst.c ${VESK_PROG_STATIC})
vesk_prog(ctrt ctrt.c ${VESK_PROG_STATIC})
vesk_prog(walkt walkt.c ${VESK_PROG_STATIC})
vesk_prog(exect exect.c ${VESK_PROG_STATIC})
vesk_prog(medt medt.c ${VESK_PROG_STATIC})
vesk_prog(audt audt.c ${VESK_PROG_STATIC})
vesk_prog(devt devt.c ${VESK_PROG_STATIC})
vesk_prog(vfsx vfsx.c ${VESK_PROG_STATIC})
vesk_prog(fvolt fvolt.c ${VESK_PROG_STATIC})
vesk_prog(aus_off aus.c ${VESK_PROG_STATIC} -DAUS_CMD=0x4321FEDC)
vesk_prog(aus_restart aus.c ${VESK_PROG_STATIC} -DAUS_CMD=0x01234567)
vesk_prog(ebpft ebpft.c ${VESK_PROG_STATIC})
vesk_prog(himem himem.c ${VESK_PROG_STATIC})
vesk_prog(wirt wirt.c ${VESK_PROG_STATIC})
vesk_prog(grenzt grenzt.c ${VESK_PROG_STATIC})
vesk_prog(txmix txmix.c ${VESK_PROG_STATIC})
vesk_prog(audk audk.c ${VESK_PROG_STATIC})
vesk_prog(infot infot.c ${VESK_PROG_STATIC})
add_custom_target(vesk_progs ALL DEPENDS ${VESK_PROG_OUTPUTS})
