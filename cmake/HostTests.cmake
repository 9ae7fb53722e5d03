# Host tests: the kernel's own sources built for Linux with a fake machine
# layer, driven by GoogleTest under CTest. The state block is plain memory.
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_library(SODIUM_LIB sodium)
find_library(ARGON2_LIB argon2)
find_package(Freetype)

file(GLOB_RECURSE VESK_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/fake/*.cpp)

add_library(vesk_host STATIC ${VESK_COMMON_SOURCES} ${VESK_FAKE_SOURCES})
target_include_directories(vesk_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vesk_host PUBLIC VESK_HOST=1)
target_compile_options(vesk_host PRIVATE ${VESK_CHECK_FLAGS} ${VESK_WARN_FLAGS} -fno-omit-frame-pointer)

file(GLOB_RECURSE VESK_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*_test.cpp)
add_executable(vesk_host_tests ${VESK_TEST_SOURCES})
target_link_libraries(vesk_host_tests PRIVATE vesk_host GTest::gtest_main OpenSSL::Crypto Threads::Threads)
if(SODIUM_LIB)
  target_link_libraries(vesk_host_tests PRIVATE ${SODIUM_LIB})
  target_compile_definitions(vesk_host_tests PRIVATE HAVE_SODIUM=1)
endif()
if(ARGON2_LIB)
  target_link_libraries(vesk_host_tests PRIVATE ${ARGON2_LIB})
  target_compile_definitions(vesk_host_tests PRIVATE HAVE_ARGON2=1)
endif()
if(FREETYPE_FOUND)
  target_link_libraries(vesk_host_tests PRIVATE Freetype::Freetype)
  target_compile_definitions(vesk_host_tests PRIVATE HAVE_FREETYPE=1)
endif()
target_compile_definitions(vesk_host_tests PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
include(${CMAKE_SOURCE_DIR}/cmake/Asl.cmake)
add_dependencies(vesk_host_tests vesk_asl)
target_compile_definitions(vesk_host_tests PRIVATE VESK_ASL_DIR="${VESK_ASL_DIR}")
# The wake code's layout is checked on its assembled object.
add_dependencies(vesk_host_tests vesk_kernel_objs)
target_compile_definitions(vesk_host_tests PRIVATE
  VESK_S3WAKE_OBJ="${CMAKE_BINARY_DIR}/CMakeFiles/vesk_kernel_objs.dir/kernel/pwr/s3wake.S.o")
if(TARGET vesk_hv_guests)
  add_dependencies(vesk_host_tests vesk_hv_guests)
  target_compile_definitions(vesk_host_tests PRIVATE VESK_HV_GUEST_DIR="${VESK_HV_GUEST_DIR}")
endif()
# Test code is checked as well, so fixtures written in a test panic as the kernel would.
target_compile_options(vesk_host_tests PRIVATE ${VESK_CHECK_FLAGS}
  -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/cmake/host-check-ignore.txt)
# The test files' own code runs briefly and is never profiled, while their
# compile time adds up over hundreds of files: they are not optimised,
# GoogleTest is parsed once, and line tables are enough for the failure
# traces.
target_compile_options(vesk_host_tests PRIVATE -O0 -gline-tables-only)
target_precompile_headers(vesk_host_tests PRIVATE <gtest/gtest.h>)
# These build or walk whole disk images, fonts or tables in the test's own
# code, which unoptimised takes longer than compiling it optimised (the
# precompiled header is for unoptimised code only).
set(VESK_BUSY_TESTS fs/fat/fat_test.cpp fs/foreign_volumes_test.cpp block/wechsel_test.cpp
  block/part_test.cpp fs/ext4/ext4_test.cpp fs/ntfs/ntfs_test.cpp tools/ofs_tools_test.cpp
  drv/blk/nvme_test.cpp crypto/ct_test.cpp drv/vgpu_test.cpp lib/ecke_test.cpp hv/hv_bz_test.cpp
  fs/ofs_refused_test.cpp kernel/klog_test.cpp fs/ofs_cut_test.cpp gfx/ttf_faces_test.cpp gfx/ttf_test.cpp
  block/ata_test.cpp fs/vfs_test.cpp fs/ofs_data_test.cpp)
list(TRANSFORM VESK_BUSY_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/host/)
set_source_files_properties(${VESK_BUSY_TESTS} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
target_link_options(vesk_host_tests PRIVATE -fuse-ld=lld)

# The host tests run as shards of GoogleTest's own: a process per test
# cost more than most tests do. Each shard keeps its core busy: two CTest
# slots (tools/test runs two per core). Only failures are printed; one
# test runs alone with --gtest_filter.
set(VESK_HOST_SHARDS 24)
math(EXPR _vesk_last_shard "${VESK_HOST_SHARDS} - 1")
foreach(i RANGE ${_vesk_last_shard})
  add_test(NAME host.shard_${i} COMMAND vesk_host_tests --gtest_brief=1)
  set_tests_properties(host.shard_${i} PROPERTIES LABELS host PROCESSORS 2 TIMEOUT 600
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${VESK_HOST_SHARDS};GTEST_SHARD_INDEX=${i}")
endforeach()

# Comments say why in their own words, never by a section number.
add_test(NAME host.comment_refs COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/comment_refs.py ${CMAKE_SOURCE_DIR})
set_tests_properties(host.comment_refs PROPERTIES LABELS host TIMEOUT 120)

# Benchmarks print our figures beside a reference library's; they are built
# here and run by hand or by tools/bench, never as timed tests.
if(VESK_BENCH)
  find_package(benchmark QUIET)
  file(GLOB VESK_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*_bench.cpp)
  foreach(src ${VESK_BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE vesk_host OpenSSL::Crypto Threads::Threads)
    if(benchmark_FOUND)
      target_link_libraries(${name} PRIVATE benchmark::benchmark)
    endif()
    if(SODIUM_LIB)
      target_link_libraries(${name} PRIVATE ${SODIUM_LIB})
    endif()
    if(ARGON2_LIB)
      target_link_libraries(${name} PRIVATE ${ARGON2_LIB})
    endif()
    if(FREETYPE_FOUND)
      target_link_libraries(${name} PRIVATE Freetype::Freetype)
    endif()
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endforeach()
  # A card name QEMU's guests are not set up for is refused at once with
  # the usage line, before any guest boots.
  if(TARGET net_bench)
    foreach(bad virtio-net rtl8139 e1000x none)
      add_test(NAME "NetBench.refuses_card_${bad}"
        COMMAND sh -c "out=$($<TARGET_FILE:net_bench> k.elf '${bad}' 2>&1); rc=$?; echo \"$out\"; [ $rc -eq 2 ] && echo \"$out\" | grep -q '^usage: net_bench .*e1000, e1000e, virtio-net-pci'")
    endforeach()
    add_test(NAME NetBench.refuses_extra_words
      COMMAND sh -c "out=$($<TARGET_FILE:net_bench> k.elf e1000 more 2>&1); rc=$?; echo \"$out\"; [ $rc -eq 2 ] && echo \"$out\" | grep -q '^usage: net_bench'")
  endif()
endif()

# The ofs image tools: mkofs builds an image with the kernel's own code on a
# RAM disk; ofsck checks one with its own independent reader, and the tests
# run it after every scenario.
add_library(ofsck_lib STATIC ${CMAKE_SOURCE_DIR}/tools/ofs/ofsck_lib.cpp)
target_include_directories(ofsck_lib PUBLIC ${CMAKE_SOURCE_DIR})
add_executable(ofsck ${CMAKE_SOURCE_DIR}/tools/ofs/ofsck.cpp)
target_link_libraries(ofsck PRIVATE ofsck_lib)
add_executable(mkofs ${CMAKE_SOURCE_DIR}/tools/ofs/mkofs.cpp)
target_link_libraries(mkofs PRIVATE vesk_host Threads::Threads)
target_link_options(mkofs PRIVATE -fuse-ld=lld)
target_link_libraries(vesk_host_tests PRIVATE ofsck_lib)
target_compile_definitions(vesk_host_tests PRIVATE VESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vesk_host_tests mkofs ofsck)
