// The framebuffer as a file of fixed size ("/dev/fb"): reads and writes move
// bytes of the frame at the open file's offset.
#include "kernel/fs/file.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sys/sys.hpp"

namespace sys {

namespace {
u64 err(u64 e) { return errno_::neg(e); }
u64 mode_of(Kd kd, u64 of) { return file::open_flags(kd, of) & file::ACCMODE; }
}  // namespace

u64 fb_read(Kd kd, u64 task, u64 of, u64 buf, u64 n) {
    if (mode_of(kd, of) == file::WRONLY) return err(errno_::ebadf);
    if (!gfx::fb_ready(kd)) return err(errno_::enodev);
    if (n > PAGE) n = PAGE;
    u64 off = file::open_off(kd, of), kb = bounce(kd, task);
    u64 got = gfx::fb_read_bytes(kd, off, kb, n);
    if (got != 0 && !copy_out(kd, task, buf, kb, got)) return err(errno_::efault);
    file::open_set_off(kd, of, off + got);
    return got;
}

u64 fb_write(Kd kd, u64 task, u64 of, u64 buf, u64 n) {
    if (mode_of(kd, of) == file::RDONLY) return err(errno_::ebadf);
    if (!gfx::fb_ready(kd)) return err(errno_::enodev);
    u64 off = file::open_off(kd, of);
    if (off >= gfx::fb_bytes(kd)) return 0;
    if (n > PAGE) n = PAGE;
    u64 kb = bounce(kd, task);
    if (!copy_in(kd, task, kb, buf, n)) return err(errno_::efault);
    u64 w = gfx::fb_write_bytes(kd, off, kb, n);
    file::open_set_off(kd, of, off + w);
    return w;
}

}  // namespace sys
