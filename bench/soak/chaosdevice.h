#pragma once
// The soak's Modbus devices: holding registers of a few stations, served over TCP on 127.0.0.1 or
// over RTU on one end of a pty pair, by a thread of their own. They take turns behaving (a few
// seconds) and misbehaving (a second or two), and while misbehaving they spoil a good part of
// the requests in the ways the driver tests script one at a time: silence, garbage, a reply cut
// short, a reply after the master gave up, a reply from another station, an exception, and a
// lost connection or line. Every write the device applies is reported, so that the soak can tell
// which writes really reached it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scada/ports/commtypes.h"

namespace qorvil::test {
class TPtyPair;
class TPeerEnd;
}  // namespace qorvil::test

namespace qorvil::soak {

using Clock = std::chrono::steady_clock;

enum class TFault { None, Silence, Garbage, Cut, Late, WrongStation, Exception, Disconnect };
inline constexpr size_t FaultKinds = 8;
const char* FaultName(TFault Fault);

struct TDeviceSetup {
    std::vector<uint8_t> Stations;
    uint32_t Seed = 1;
    // The master's wait for a reply: a late reply comes after it.
    std::chrono::milliseconds MasterTimeout{100};
    // Called from the device's thread for every write it applies.
    std::function<void(uint8_t Station, uint16_t Address, const std::vector<uint16_t>& Words)>
        OnWrite;
};

class TChaosDevice {
public:
    TChaosDevice(const TChaosDevice&) = delete;
    TChaosDevice& operator=(const TChaosDevice&) = delete;
    // Ends the thread.
    virtual ~TChaosDevice();

    uint64_t Requests() const { return FRequests.load(); }
    std::array<uint64_t, FaultKinds> Faults() const;
    uint64_t FaultsInjected() const;
    // Now while the device misbehaves or its line is down or not yet served; otherwise when the
    // last such time ended.
    Clock::time_point TroubleEnded() const;
    // From now on the device behaves (the end of the run: every write gets its answer).
    void Calm() { FCalm.store(true); }

protected:
    explicit TChaosDevice(TDeviceSetup Setup);
    // Starts the thread; the last thing a concrete device's constructor does.
    void Start();
    void Stop();
    bool Stopping() const { return FStop.load(); }

    // One request of Station: the fault chosen for it, the reply PDU (normal or exception) and
    // the station the reply is to come from. Applies what the request asks unless the fault
    // means the device never took it.
    struct TOutcome {
        TFault Fault = TFault::None;
        BYTES ReplyPdu;
        uint8_t ReplyStation = 0;
    };
    TOutcome Serve(uint8_t Station, const BYTES& Pdu);
    // Sends Frame the way Fault says.
    void Deliver(TFault Fault, const BYTES& Frame);
    bool Serves(uint8_t Station) const { return FImages.count(Station) != 0; }
    // The line went away (a fault of the device's own, or the master left).
    void LineDown() { FInTrouble.store(true); }
    void UpdatePhase();

    // The transport.
    virtual void Run() = 0;
    virtual void Send(const BYTES& Bytes) = 0;
    virtual void Disconnect() = 0;
    // Whether the master has begun another request: a half-duplex device then keeps a late
    // reply to itself rather than talk over it.
    virtual bool MasterTalking() { return false; }
    // A random number of the device's own seeded sequence (device thread only).
    int Between(int Low, int High) {
        return std::uniform_int_distribution<int>(Low, High)(FRandom);
    }

private:
    TFault PickFault();
    BYTES Execute(uint8_t Station, const BYTES& Pdu, bool Apply);

    TDeviceSetup FSetup;
    std::map<uint8_t, std::vector<uint16_t>> FImages;
    std::mt19937 FRandom;
    bool FMisbehaving = false;
    Clock::time_point FPhaseEnd;
    std::atomic<bool> FCalm{false};
    std::atomic<bool> FStop{false};
    std::atomic<bool> FInTrouble{true};  // until the first request is served
    std::atomic<Clock::rep> FTroubleEnded{0};
    std::atomic<uint64_t> FRequests{0};
    std::array<std::atomic<uint64_t>, FaultKinds> FFaults{};
    std::thread FThread;
};

// Modbus TCP on 127.0.0.1, a port the system picks; one connection at a time.
class TTcpChaosDevice final : public TChaosDevice {
public:
    explicit TTcpChaosDevice(TDeviceSetup Setup);
    ~TTcpChaosDevice() override;
    uint16_t Port() const { return FPort; }

private:
    void Run() override;
    void Send(const BYTES& Bytes) override;
    void Disconnect() override;
    void ServeOneRequest();
    void Drop();

    int FListener = -1;
    int FConnection = -1;
    uint16_t FPort = 0;
};

// Modbus RTU on the far end of a pty pair whose near end is reachable under a link name that
// stays when the line is pulled and plugged again; several stations on the one line.
class TRtuChaosDevice final : public TChaosDevice {
public:
    TRtuChaosDevice(TDeviceSetup Setup, const std::string& PortLink);
    ~TRtuChaosDevice() override;
    const std::string& PortEnd() const;

private:
    void Run() override;
    void Send(const BYTES& Bytes) override;
    void Disconnect() override;
    bool MasterTalking() override;
    void ServeOneRequest();
    void DrainInput();

    std::unique_ptr<test::TPtyPair> FLine;
    std::unique_ptr<test::TPeerEnd> FPeer;
};

}  // namespace qorvil::soak
