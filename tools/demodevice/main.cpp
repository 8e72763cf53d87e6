// A demo Modbus TCP device to try the program with (scripts/run starts it). It listens on
// 127.0.0.1 and serves any number of clients at once; a client that goes away is simply dropped.
//
// Its memory:
//   holding registers 0 .. 99   0 counts the seconds since start, 1 is a slow wave 0 .. 1000 (one
//                               period a minute), 2 a sawtooth 0 .. 99, 10 and 11 a temperature
//                               as a 32-bit float (high word first, 20.0 +- 5.0 with the wave),
//                               12 and 13 the milliseconds since start as an unsigned 32-bit
//                               number (high word first); these change once a second, every
//                               other register keeps what clients write
//   coils 0 .. 15                keep what clients write
//   discrete inputs, input registers 0 .. 15 read 0
//
// It answers only requests for its own unit id (--unit, default 1); a request for another unit
// gets the exception "gateway target device failed to respond" at once, so a station that does not
// match shows up as an error instead of a device that answers every station.
//
// Once it listens it prints "READY <port>" on standard output. It ends on SIGTERM or SIGINT, and
// when the process given with --parent-pid is gone (checked once a second), so it never outlives
// the program it serves.
//
// Usage: qorvil_demodevice [--port N] [--unit U] [--parent-pid P]
//        --port 0 (the default) lets the system pick a free port.

#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int HoldingRegisterCount = 100;
constexpr int SmallAreaCount = 16;
constexpr int ListenBacklog = 8;

struct TOptions {
    int Port = 0;
    int Unit = 1;
    pid_t ParentPid = 0;  // 0: no parent to watch
};

int ParseNumber(std::string_view Name, std::string_view Text, int Min, int Max) {
    int value = 0;
    const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (error != std::errc{} || end != Text.data() + Text.size() || value < Min || value > Max) {
        throw std::invalid_argument(std::string(Name) + " needs a number from " +
                                    std::to_string(Min) + " to " + std::to_string(Max));
    }
    return value;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(std::string(name) + " needs a value");
        const std::string_view value = argv[i + 1];
        if (name == "--port") {
            options.Port = ParseNumber(name, value, 0, 65535);
        } else if (name == "--unit") {
            options.Unit = ParseNumber(name, value, 1, 247);
        } else if (name == "--parent-pid") {
            options.ParentPid = ParseNumber(name, value, 1, 0x7fffffff);
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    return options;
}

// Owns one socket descriptor.
class TSocket {
public:
    explicit TSocket(int Fd) : FFd(Fd) {}
    TSocket(TSocket&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
    TSocket& operator=(TSocket&& Other) noexcept {
        std::swap(FFd, Other.FFd);
        return *this;
    }
    ~TSocket() {
        if (FFd >= 0) close(FFd);
    }
    int Fd() const { return FFd; }

private:
    int FFd;
};

volatile std::sig_atomic_t StopRequested = 0;

void RequestStop(int) { StopRequested = 1; }

// SIGTERM and SIGINT stay blocked except while waiting in pselect, so a stop request can never
// slip in between the check of the flag and the wait. Returns the signal mask to wait with.
sigset_t InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that vanishes while it is being answered must not end the device.
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    return waitMask;
}

bool ProcessGone(pid_t Pid) { return kill(Pid, 0) != 0 && errno == ESRCH; }

// A 32-bit value in two registers, the high word in the first.
void SetHighWordFirst(modbus_mapping_t& Map, int First, uint32_t Value) {
    Map.tab_registers[First] = static_cast<uint16_t>(Value >> 16);
    Map.tab_registers[First + 1] = static_cast<uint16_t>(Value & 0xFFFF);
}

// The registers that change on their own, as they are a number of seconds after the start.
void ShowSecond(modbus_mapping_t& Map, long Seconds) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(Seconds % 60) / 60.0;
    Map.tab_registers[0] = static_cast<uint16_t>(Seconds);  // wraps after 65535 s
    Map.tab_registers[1] = static_cast<uint16_t>(std::lround(500.0 - 500.0 * std::cos(phase)));
    Map.tab_registers[2] = static_cast<uint16_t>(Seconds % 100);
    const auto temperature =
        std::bit_cast<uint32_t>(static_cast<float>(20.0 - 5.0 * std::cos(phase)));
    SetHighWordFirst(Map, 10, temperature);
    SetHighWordFirst(Map, 12, static_cast<uint32_t>(Seconds * 1000));
}

int BoundPort(int Socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

timespec TimeUntil(TClock::time_point Moment) {
    const auto left = std::max(Moment - TClock::now(), TClock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

class TDemoDevice {
public:
    explicit TDemoDevice(const TOptions& Options)
        : FUnit(Options.Unit),
          FContext(modbus_new_tcp("127.0.0.1", Options.Port), modbus_free),
          FMap(modbus_mapping_new(SmallAreaCount, SmallAreaCount, HoldingRegisterCount,
                                  SmallAreaCount),
               modbus_mapping_free),
          FListener(FContext ? modbus_tcp_listen(FContext.get(), ListenBacklog) : -1) {
        if (!FContext || !FMap) throw std::runtime_error("out of memory");
        if (FListener.Fd() < 0) throw std::runtime_error(modbus_strerror(errno));
        ShowSecond(*FMap, 0);
    }

    int Port() const { return BoundPort(FListener.Fd()); }

    // Waits for requests until the next second is due, then refreshes the changing registers.
    void ServeOneSecond(const sigset_t& WaitMask) {
        const auto nextSecond = FStart + std::chrono::seconds(FSeconds + 1);
        while (!StopRequested && TClock::now() < nextSecond) {
            fd_set readable;
            const int top = WatchSockets(readable);
            const timespec timeout = TimeUntil(nextSecond);
            const int ready = pselect(top + 1, &readable, nullptr, nullptr, &timeout, &WaitMask);
            if (ready < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
            if (ready <= 0) continue;
            if (FD_ISSET(FListener.Fd(), &readable)) AcceptClient();
            ServeReadableClients(readable);
        }
        // Seconds lost while the machine slept are skipped, not caught up one by one.
        FSeconds = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - FStart).count();
        ShowSecond(*FMap, FSeconds);
    }

private:
    int WatchSockets(fd_set& Readable) const {
        FD_ZERO(&Readable);
        FD_SET(FListener.Fd(), &Readable);
        int top = FListener.Fd();
        for (const TSocket& client : FClients) {
            FD_SET(client.Fd(), &Readable);
            top = std::max(top, client.Fd());
        }
        return top;
    }

    // accept4 directly: libmodbus' own accept closes the listening socket when an accept fails.
    void AcceptClient() {
        const int fd = accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (fd >= FD_SETSIZE) {
            close(fd);  // select cannot watch it
            return;
        }
        FClients.emplace_back(fd);
    }

    void ServeReadableClients(const fd_set& Readable) {
        std::erase_if(FClients, [&](const TSocket& client) {
            return FD_ISSET(client.Fd(), &Readable) && !AnswerRequest(client.Fd());
        });
    }

    // Reads one request from the client and answers it; false when the client is gone or broke
    // the protocol, and is to be dropped.
    bool AnswerRequest(int Client) {
        modbus_t* ctx = FContext.get();
        modbus_set_socket(ctx, Client);
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        const int length = modbus_receive(ctx, request);
        const bool answered = length > 0 && Reply(request, length) >= 0;
        modbus_set_socket(ctx, -1);  // the socket belongs to FClients
        return answered;
    }

    int Reply(const uint8_t* Request, int Length) {
        modbus_t* ctx = FContext.get();
        const int unit = Request[modbus_get_header_length(ctx) - 1];
        if (unit != FUnit) {
            return modbus_reply_exception(ctx, Request, MODBUS_EXCEPTION_GATEWAY_TARGET);
        }
        return modbus_reply(ctx, Request, Length, FMap.get());
    }

    const int FUnit;
    std::unique_ptr<modbus_t, void (*)(modbus_t*)> FContext;
    std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)> FMap;
    TSocket FListener;
    std::vector<TSocket> FClients;
    const TClock::time_point FStart = TClock::now();
    long FSeconds = 0;
};

int Run(const TOptions& Options) {
    const sigset_t waitMask = InstallStopHandlers();
    TDemoDevice device(Options);
    std::printf("READY %d\n", device.Port());
    std::fflush(stdout);
    while (!StopRequested) {
        device.ServeOneSecond(waitMask);
        if (Options.ParentPid != 0 && ProcessGone(Options.ParentPid)) break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qorvil_demodevice: %s\n", e.what());
        std::fprintf(stderr, "usage: qorvil_demodevice [--port N] [--unit U] [--parent-pid P]\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qorvil_demodevice: %s\n", e.what());
        return 1;
    }
}
