#pragma once
// A null-modem cable for the tests: two pseudo-terminals joined by a socat process that this
// object starts and ends (by its own pid, never by name), and the device's end of it.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "scada/ports/commtypes.h"

namespace qorvil::test {

class TPtyPair {
public:
    // Starts socat and waits until it has named both ends. With a PortLink, the port's end is
    // also reachable under that name (a symbolic link socat makes and removes), as a device node
    // that goes and comes back keeps its name.
    explicit TPtyPair(std::string PortLink = {});
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;
    ~TPtyPair();

    // Ends socat and waits for it: both pseudo-terminals lose their far ends (and the link goes).
    void Unplug();
    // After Unplug: a new pair, the port's end under the same link name.
    void Replug();

    // The link name when there is one, else the pseudo-terminal.
    const std::string& PortEnd() const { return FPortLink.empty() ? FPaths.at(0) : FPortLink; }
    const std::string& PeerEnd() const { return FPaths.at(1); }

private:
    void Start();
    void ReadPtyPaths();

    std::string FPortLink;
    pid_t FPid = -1;
    int FStderr = -1;
    std::vector<std::string> FPaths;
};

// The device's end of the line, played by the test: raw, so that every byte passes untouched.
class TPeerEnd {
public:
    explicit TPeerEnd(const std::string& Path)
        : FHandle(::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (FHandle < 0) throw std::runtime_error("cannot open " + Path);
        termios line{};
        ::tcgetattr(FHandle, &line);
        ::cfmakeraw(&line);
        ::tcsetattr(FHandle, TCSANOW, &line);
    }
    TPeerEnd(const TPeerEnd&) = delete;
    TPeerEnd& operator=(const TPeerEnd&) = delete;
    ~TPeerEnd() { ::close(FHandle); }

    // The next Count bytes, or fewer when they do not come within the limit.
    BYTES Receive(size_t Count, std::chrono::milliseconds Limit = std::chrono::seconds(5)) {
        using Clock = std::chrono::steady_clock;
        BYTES got;
        const auto deadline = Clock::now() + Limit;
        while (got.size() < Count && Clock::now() < deadline) {
            pollfd fd{FHandle, POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0) continue;
            uint8_t chunk[512];
            const ssize_t n = ::read(FHandle, chunk, std::min(sizeof chunk, Count - got.size()));
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // For a peer that waits on the line itself.
    int Handle() const { return FHandle; }

    void Send(const BYTES& Bytes) {
        using Clock = std::chrono::steady_clock;
        size_t sent = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (sent < Bytes.size() && Clock::now() < deadline) {
            const ssize_t n = ::write(FHandle, Bytes.data() + sent, Bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else {
                pollfd fd{FHandle, POLLOUT, 0};
                ::poll(&fd, 1, 10);
            }
        }
    }

private:
    int FHandle;
};

}  // namespace qorvil::test
