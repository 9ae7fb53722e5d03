// Linux errno numbers used at the system-call edge, and the two helpers that
// produce and recognise negated ones. The namespace and the lower-case names
// keep clear of the C library's errno macros in host builds.
#pragma once
#include "kernel/lib/checked.hpp"

namespace errno_ {

constexpr u64 eperm = 1, enoent = 2, esrch = 3, eintr = 4, eio = 5, enxio = 6, e2big = 7,
              enoexec = 8, ebadf = 9, echild = 10, eagain = 11, enomem = 12, eacces = 13,
              efault = 14, ebusy = 16, eexist = 17, exdev = 18, enodev = 19, enotdir = 20,
              eisdir = 21, einval = 22, enfile = 23, emfile = 24, enotty = 25, efbig = 27,
              enospc = 28, espipe = 29, erofs = 30, emlink = 31, epipe = 32, erange = 34,
              edeadlk = 35, enametoolong = 36, enosys = 38, enotempty = 39, eloop = 40,
              enodata = 61, etime = 62, eoverflow = 75, enotsock = 88, edestaddrreq = 89,
              emsgsize = 90, eprototype = 91, enoprotoopt = 92, eprotonosupport = 93,
              eopnotsupp = 95, eafnosupport = 97, eaddrinuse = 98, eaddrnotavail = 99,
              enetdown = 100, enetunreach = 101, econnaborted = 103, econnreset = 104,
              enobufs = 105, eisconn = 106, enotconn = 107, etimedout = 110,
              econnrefused = 111, ehostunreach = 113, ealready = 114, einprogress = 115,
              ecanceled = 125;

// 0 - e in two's complement: the value a system call returns for error e.
constexpr u64 neg(u64 e) { return wrap_neg(e); }
// True for -4095 .. -1.
constexpr bool is_error(u64 v) { return v >= 0xFFFFFFFFFFFFF001ull; }

}  // namespace errno_
