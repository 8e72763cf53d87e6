#pragma once
// A Modbus RTU device on the far end of a pty pair that sends its replies at the pace of a real
// line: one character every character time of the chosen speed and framing (a pseudo-terminal
// itself passes bytes on at once). It answers reads of holding and input registers (functions
// 3 and 4) and writes of one register (function 6) of any station but 0, as the stations of one
// bus would; register n holds the value n + Offset until it is written. For the tests and
// benchmarks of the serial line's timing and of a line several stations share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scada/ports/commtypes.h"

namespace qorvil::test {

class TPacedRtuDevice {
public:
    // BitsPerCharacter: start, data, parity and stop bits (11 for 8 data bits, even parity, one
    // stop bit).
    TPacedRtuDevice(const std::string& PeerEnd, int32_t Baud, int BitsPerCharacter, int Offset = 0);
    TPacedRtuDevice(const TPacedRtuDevice&) = delete;
    TPacedRtuDevice& operator=(const TPacedRtuDevice&) = delete;
    ~TPacedRtuDevice();

    std::chrono::nanoseconds CharacterTime() const { return FCharacterTime; }
    // From now on reads of more than MaxRegisters registers are refused with exception 3, and
    // reads reaching register Lacking with exception 2 (-1: none), as many devices do. Until
    // then every read is answered.
    void Refuse(int MaxRegisters, int Lacking);
    // Requests answered so far.
    int Answered() const { return FAnswered.load(); }

    // From now on the requests for Station are taken off the line and never answered, as by a
    // station switched off (Silent), or answered again.
    void SetSilent(uint8_t Station, bool Silent);
    // A request the device took off the line, answered or not.
    struct TRequest {
        uint8_t Station;
        uint8_t Function;
        int Address;
    };
    // Every request so far, in the order they came.
    std::vector<TRequest> Requests() const;
    // How many of them were for Station.
    size_t RequestsFor(uint8_t Station) const;

private:
    void Serve();
    // The reply to a read (without its CRC): the registers, or the exception the rules give.
    BYTES Answer(uint8_t Station, uint8_t Function, int Address, int Count) const;
    // Takes a request off the line: whether it is to be answered.
    bool Take(uint8_t Station, uint8_t Function, int Address);
    void Write(uint8_t Station, int Address, uint16_t Value);
    uint16_t RegisterValue(uint8_t Station, int Address) const;
    void SendPaced(const uint8_t* Bytes, size_t Count);

    int FHandle = -1;
    std::chrono::nanoseconds FCharacterTime;
    int FOffset;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAnswered{0};
    std::atomic<int> FMaxRegisters{std::numeric_limits<int>::max()};
    std::atomic<int> FLacking{-1};
    mutable std::mutex FStationsCS;  // guards the three below
    std::set<uint8_t> FSilent;
    std::vector<TRequest> FRequests;
    std::map<std::pair<uint8_t, int>, uint16_t> FWritten;  // by station and address
    std::thread FThread;
};

}  // namespace qorvil::test
