#include <cstring>

#include "base/status.h"

namespace nosk::serial {

namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the
// buffer); these overloads pick whichever the C library gave us.
[[maybe_unused]] const char* ErrorText(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* ErrorText(int, const char* buffer) { return buffer; }

}  // namespace

std::string OsErrorText(int error) {
    char buffer[256] = {};
    return ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace nosk::serial
