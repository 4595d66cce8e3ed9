// Loaded into `nosk` with LD_PRELOAD by a test: a driver that cannot make
// the rate in NOSK_TEST_REFUSE_RATE. With NOSK_TEST_REFUSE_HOW=error its
// TCSETS2 fails with EINVAL (as a driver that checks says so); otherwise it
// runs the line at 9600 baud instead and says nothing, as the 8250 and the
// usb-serial drivers do with a rate beyond them.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

extern "C" int ioctl(int fd, unsigned long request, ...) {
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static const char* const refused = ::getenv("NOSK_TEST_REFUSE_RATE");
    static const char* const how = ::getenv("NOSK_TEST_REFUSE_HOW");
    if (request == TCSETS2 && refused != nullptr && arg != nullptr) {
        auto* t = static_cast<termios2*>(arg);
        if (t->c_ospeed == ::strtoul(refused, nullptr, 10)) {
            if (how != nullptr && ::strcmp(how, "error") == 0) {
                errno = EINVAL;
                return -1;
            }
            termios2 fallback = *t;
            fallback.c_cflag = (fallback.c_cflag & ~(CBAUD | CIBAUD)) | B9600;
            fallback.c_ospeed = 9600;
            fallback.c_ispeed = 9600;
            return real(fd, request, &fallback);
        }
    }
    return real(fd, request, arg);
}
