# Everything under kernel/ and lib/ builds for both worlds, except the
# x86-64 machine layer and the entry assembly, which only the image links;
# the host tests put a fake machine (tests/host/fake/) in their place.
file(GLOB_RECURSE VESK_COMMON_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/kernel/*.cpp
  ${CMAKE_SOURCE_DIR}/lib/*.cpp)
list(FILTER VESK_COMMON_SOURCES EXCLUDE REGEX "/kernel/arch/x86_64/machine\\.cpp$")
# The ring-3 program runs only in the image, from its own user pages.
list(FILTER VESK_COMMON_SOURCES EXCLUDE REGEX "/kernel/uprog/[^/]*\\.cpp$")

file(GLOB_RECURSE VESK_MACHINE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/kernel/arch/x86_64/machine.cpp
  ${CMAKE_SOURCE_DIR}/kernel/arch/x86_64/*.S
  ${CMAKE_SOURCE_DIR}/kernel/pwr/*.S
  ${CMAKE_SOURCE_DIR}/kernel/uprog/*.cpp)
