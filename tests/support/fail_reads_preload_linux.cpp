// Loaded into `nosk` with LD_PRELOAD by a test: once the file named by
// NOSK_TEST_FAIL_READS exists, every read from a terminal fails with
// EPROTO, as a USB adapter's do when its transfers fail, while the line
// itself stays up.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    static const char* const trigger = ::getenv("NOSK_TEST_FAIL_READS");
    if (trigger != nullptr && ::isatty(fd) && ::access(trigger, F_OK) == 0) {
        errno = EPROTO;
        return -1;
    }
    return real(fd, buf, count);
}
