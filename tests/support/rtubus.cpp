/*
 * The constructor opens raw the peer end of the master's pty pair and of one new pair per device,
 * then starts Relay. Relay copies what the master's end yields to every device's end, and what a
 * device's end yields to the master's only, so devices never hear one another.
 */
#include "rtubus.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace qorvil::test {

namespace {

int OpenRaw(const std::string& Path) {
    const int handle = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) throw std::runtime_error("cannot open " + Path);
    termios line{};
    ::tcgetattr(handle, &line);
    ::cfmakeraw(&line);
    ::tcsetattr(handle, TCSANOW, &line);
    return handle;
}

// Retries until every byte is written, waiting up to 10 ms for room whenever a write takes
// nothing, so a slow end stalls the relay instead of losing bytes.
void WriteAll(int Handle, const uint8_t* Bytes, ssize_t Count) {
    while (Count > 0) {
        const ssize_t n = ::write(Handle, Bytes, static_cast<size_t>(Count));
        if (n > 0) {
            Bytes += n;
            Count -= n;
        } else {
            pollfd fd{Handle, POLLOUT, 0};
            ::poll(&fd, 1, 10);
        }
    }
}

}  // namespace

TRtuBus::TRtuBus(size_t Devices) {
    FHandles.push_back(OpenRaw(FMaster.PeerEnd()));
    for (size_t i = 0; i < Devices; ++i) {
        FDevices.push_back(std::make_unique<TPtyPair>());
        FHandles.push_back(OpenRaw(FDevices.back()->PeerEnd()));
    }
    FRelay = std::thread([this] { Relay(); });
}

TRtuBus::~TRtuBus() {
    FStop = true;
    // Joined before the handles close, because Relay polls them.
    FRelay.join();
    for (const int handle : FHandles) ::close(handle);
}

void TRtuBus::Relay() {
    std::vector<pollfd> ends;
    for (const int handle : FHandles) ends.push_back({handle, POLLIN, 0});
    while (!FStop) {
        // The 20 ms limit lets the loop see FStop.
        if (::poll(ends.data(), ends.size(), 20) <= 0) continue;
        for (size_t from = 0; from < ends.size(); ++from) {
            if ((ends[from].revents & POLLIN) == 0) continue;
            uint8_t chunk[512];
            const ssize_t n = ::read(ends[from].fd, chunk, sizeof chunk);
            if (n <= 0) continue;
            if (from == 0) {
                for (size_t to = 1; to < ends.size(); ++to) WriteAll(ends[to].fd, chunk, n);
            } else {
                WriteAll(ends[0].fd, chunk, n);
            }
        }
    }
}

}  // namespace qorvil::test
