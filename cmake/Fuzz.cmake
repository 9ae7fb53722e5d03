# libFuzzer targets: every tests/fuzz/<name>_fuzz.cpp is linked against the
# kernel's sources built once more with AddressSanitizer, and runs briefly as
# CTest fuzz.<name>, starting from tests/fuzz/corpus/<name>/ when it exists.
# A panic of the checked arithmetic ends the input's run, which libFuzzer
# reports as a finding, as it should for input from outside.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address")
check_cxx_source_compiles("
#include <cstdint>
#include <cstddef>
extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }" VESK_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)

file(GLOB VESK_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
if(VESK_HAVE_LIBFUZZER AND VESK_FUZZ_SOURCES)
  set(VESK_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzzer runs under CTest")
  add_library(vesk_fuzzlib STATIC ${VESK_COMMON_SOURCES} ${VESK_FAKE_SOURCES})
  target_include_directories(vesk_fuzzlib PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vesk_fuzzlib PUBLIC VESK_HOST=1 VESK_FUZZ=1)
  # The fuzzers run seconds, not hours: -O1 keeps AddressSanitizer's reports
  # exact and the kernel's sources compile in about half the time of -O2.
  target_compile_options(vesk_fuzzlib PUBLIC ${VESK_CHECK_FLAGS} -fsanitize=address,fuzzer-no-link
    -fno-omit-frame-pointer -O1 -gline-tables-only)
  foreach(src ${VESK_FUZZ_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE vesk_fuzzlib)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address -fuse-ld=lld)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    set(seeds "")
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
      set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
    endif()
    add_test(NAME fuzz.${name}
      COMMAND sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=${VESK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${corpus}' ${seeds}"
              $<TARGET_FILE:${stem}>)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300 PROCESSORS 2)
  endforeach()
elseif(VESK_FUZZ_SOURCES)
  message(WARNING "clang's libFuzzer runtime is missing (Debian libclang-rt-14-dev): fuzz targets not built")
endif()
