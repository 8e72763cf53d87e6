#pragma once
// A Modbus RTU device on the far end of a pty pair that sends its replies at the pace of a real
// line: one character every character time of the chosen speed and framing (a pseudo-terminal
// itself passes bytes on at once). It answers reads of holding and input registers (functions
// 3 and 4) of any station but 0; register n holds the value n + Offset. For the tests and benchmarks of
// the serial line's timing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qorvil::test {

class TPacedRtuDevice {
public:
    // BitsPerCharacter: start, data, parity and stop bits (11 for 8 data bits, even parity, one
    // stop bit).
    TPacedRtuDevice(const std::string& PeerEnd, int32_t Baud, int BitsPerCharacter,
                    int Offset = 0);
    TPacedRtuDevice(const TPacedRtuDevice&) = delete;
    TPacedRtuDevice& operator=(const TPacedRtuDevice&) = delete;
    ~TPacedRtuDevice();

    std::chrono::nanoseconds CharacterTime() const { return FCharacterTime; }
    // Requests answered so far.
    int Answered() const { return FAnswered.load(); }

private:
    void Serve();
    void SendPaced(const uint8_t* Bytes, size_t Count);

    int FHandle = -1;
    std::chrono::nanoseconds FCharacterTime;
    int FOffset;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAnswered{0};
    std::thread FThread;
};

}  // namespace qorvil::test
