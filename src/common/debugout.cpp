#include "debugout.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qorvil {

void OutputDebugString(std::string_view Line) {
    // One write per line so that lines of different threads never interleave.
    std::string text(Line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace qorvil
