# Checked arithmetic: every overflow, lossy implicit narrowing, out-of-range
# array index and division by zero calls the project's own handlers
# (kernel/lib/checked.cpp), in the kernel and in the host tests alike.
# Source paths in the panic texts are made relative to the source tree.
string(REGEX MATCHALL "/" _vesk_slashes "${CMAKE_SOURCE_DIR}")
list(LENGTH _vesk_slashes _vesk_depth)
math(EXPR VESK_STRIP "${_vesk_depth} + 1")

set(VESK_CHECK_FLAGS
  -fsanitize=signed-integer-overflow,unsigned-integer-overflow,implicit-integer-truncation,array-bounds,integer-divide-by-zero
  -fno-sanitize-recover=all
  -fsanitize-undefined-strip-path-components=${VESK_STRIP}
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

set(VESK_WARN_FLAGS -Wall -Wextra -Wno-unused-parameter)
