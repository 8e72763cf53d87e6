/*
 * The constructor's thread runs Serve, which gathers bytes into eight-byte frames and drops those
 * for station 0, those of another function and those with a bad CRC. It records the rest through
 * Take and, unless the station is silent, replies with Answer's registers or the write's echo, CRC
 * added, through SendPaced. Silent stations, requests and written registers are shared with the
 * test's thread under FStationsCS; the rest of the shared state is atomic.
 */
#include "pacedrtudevice.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "scada/modbus/crc16utils.h"
#include "scada/ports/commtypes.h"

namespace qorvil::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t ReadRequestLength = 8;  // station, function, address, count, CRC

}  // namespace

// Character time in whole nanoseconds: 11 bits at 9600 baud give 1'000'000'000 * 11 / 9600 =
// 1'145'833 ns, the fraction dropped.
TPacedRtuDevice::TPacedRtuDevice(const std::string& PeerEnd, int32_t Baud, int BitsPerCharacter,
                                 int Offset)
    : FHandle(::open(PeerEnd.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
      FCharacterTime(std::chrono::nanoseconds(1'000'000'000LL * BitsPerCharacter / Baud)),
      FOffset(Offset) {
    if (FHandle < 0) throw std::runtime_error("cannot open " + PeerEnd);
    termios line{};
    ::tcgetattr(FHandle, &line);
    ::cfmakeraw(&line);
    ::tcsetattr(FHandle, TCSANOW, &line);
    FThread = std::thread([this] { Serve(); });
}

TPacedRtuDevice::~TPacedRtuDevice() {
    // Serve checks FStop at least every 10 ms poll, and SendPaced checks it between bytes, so the
    // join does not wait for a whole reply.
    FStop = true;
    FThread.join();
    ::close(FHandle);
}

void TPacedRtuDevice::Serve() {
    BYTES request;
    while (!FStop) {
        pollfd fd{FHandle, POLLIN, 0};
        if (::poll(&fd, 1, 10) <= 0) continue;
        uint8_t chunk[64];
        const ssize_t n = ::read(FHandle, chunk, sizeof chunk);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        request.insert(request.end(), chunk, chunk + n);
        if (request.size() < ReadRequestLength) continue;
        const BYTES frame(request.begin(), request.begin() + ReadRequestLength);
        request.clear();
        const uint8_t function = frame[1];
        if (frame[0] == 0 || (function != 3 && function != 4 && function != 6) ||
            !Test_CRC(frame)) {
            continue;
        }
        const int address = frame[2] << 8 | frame[3];
        const int count = frame[4] << 8 | frame[5];  // the value, for a write
        // Take records the request before silence is decided, so Requests also lists the
        // unanswered ones.
        if (!Take(frame[0], function, address)) continue;
        BYTES reply;
        if (function == 6) {
            Write(frame[0], address, static_cast<uint16_t>(count));
            // The echo is the request's first six bytes; its CRC is computed again below.
            reply.assign(frame.begin(), frame.end() - 2);  // the echo of the request
        } else {
            reply = Answer(frame[0], function, address, count);
        }
        reply.resize(reply.size() + 2);
        Calcul_CRC(reply);
        SendPaced(reply.data(), reply.size());
        ++FAnswered;
    }
}

bool TPacedRtuDevice::Take(uint8_t Station, uint8_t Function, int Address) {
    std::lock_guard lock(FStationsCS);
    FRequests.push_back({Station, Function, Address});
    return !FSilent.contains(Station);
}

void TPacedRtuDevice::SetSilent(uint8_t Station, bool Silent) {
    std::lock_guard lock(FStationsCS);
    if (Silent) {
        FSilent.insert(Station);
    } else {
        FSilent.erase(Station);
    }
}

std::vector<TPacedRtuDevice::TRequest> TPacedRtuDevice::Requests() const {
    std::lock_guard lock(FStationsCS);
    return FRequests;
}

size_t TPacedRtuDevice::RequestsFor(uint8_t Station) const {
    std::lock_guard lock(FStationsCS);
    return static_cast<size_t>(
        std::count_if(FRequests.begin(), FRequests.end(),
                      [&](const TRequest& R) { return R.Station == Station; }));
}

void TPacedRtuDevice::Write(uint8_t Station, int Address, uint16_t Value) {
    std::lock_guard lock(FStationsCS);
    FWritten[{Station, Address}] = Value;
}

uint16_t TPacedRtuDevice::RegisterValue(uint8_t Station, int Address) const {
    std::lock_guard lock(FStationsCS);
    const auto written = FWritten.find({Station, Address});
    if (written != FWritten.end()) return written->second;
    // Unwritten registers hold Address + Offset in 16 bits: Offset 100 and address 5 give 105.
    return static_cast<uint16_t>((Address + FOffset) & 0xFFFF);
}

void TPacedRtuDevice::Refuse(int MaxRegisters, int Lacking) {
    FMaxRegisters = MaxRegisters;
    FLacking = Lacking;
}

BYTES TPacedRtuDevice::Answer(uint8_t Station, uint8_t Function, int Address, int Count) const {
    const int lacking = FLacking;
    uint8_t exception = 0;
    // The size rule comes first: with MaxRegisters 4 and Lacking 12, a read of 5 from 10 gets
    // exception 3, and one of 3 from 11 gets 2. Lacking -1 never falls in a range, as Address is
    // never negative.
    if (Count > FMaxRegisters) {
        exception = 3;
    } else if (lacking >= Address && lacking < Address + Count) {
        exception = 2;
    }
    // An exception reply sets the function's top bit: 3 becomes 0x83.
    if (exception != 0) return {Station, static_cast<uint8_t>(Function | 0x80), exception};
    BYTES reply{Station, Function, static_cast<uint8_t>(2 * Count)};
    for (int i = 0; i < Count; ++i) {
        const uint16_t value = RegisterValue(Station, Address + i);
        reply.push_back(static_cast<uint8_t>(value >> 8));
        reply.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    return reply;
}

// One character after the other, each when the line would have finished the one before.
void TPacedRtuDevice::SendPaced(const uint8_t* Bytes, size_t Count) {
    // Each byte is due one character time after the previous one's due time, not after its write,
    // so a late write does not push back the later bytes.
    auto due = Clock::now();
    for (size_t i = 0; i < Count && !FStop; ++i) {
        std::this_thread::sleep_until(due);
        // A non-blocking write that takes nothing waits up to 10 ms for room and tries again,
        // until it succeeds or the device stops.
        while (::write(FHandle, Bytes + i, 1) != 1 && !FStop) {
            pollfd fd{FHandle, POLLOUT, 0};
            ::poll(&fd, 1, 10);
        }
        due += FCharacterTime;
    }
}

}  // namespace qorvil::test
