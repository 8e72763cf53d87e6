#pragma once
// A two-wire RS-485 bus for the tests: the master's pty line and one pty line per device (each
// served by a device of its own, such as the independent libmodbus one), joined by a thread that
// passes every byte the master sends to every device and every byte a device sends to the master,
// as the bus's wires do. A device ignores requests for other stations, so only one answers.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ptypair.h"

namespace qorvil::test {

class TRtuBus {
public:
    explicit TRtuBus(size_t Devices);
    TRtuBus(const TRtuBus&) = delete;
    TRtuBus& operator=(const TRtuBus&) = delete;
    ~TRtuBus();

    // The serial port the master opens.
    const std::string& MasterEnd() const { return FMaster.PortEnd(); }
    // The serial port device Index opens.
    const std::string& DeviceEnd(size_t Index) const { return FDevices.at(Index)->PortEnd(); }

private:
    void Relay();

    TPtyPair FMaster;
    std::vector<std::unique_ptr<TPtyPair>> FDevices;
    std::vector<int> FHandles;  // the bus's ends: the master's first, then each device's
    std::atomic<bool> FStop{false};
    std::thread FRelay;
};

}  // namespace qorvil::test
