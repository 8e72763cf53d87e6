#pragma once
// The tests' independent Modbus device (a libmodbus server in its own process), started and ended
// by the test. Areas: "co" coils, "di" discrete inputs, "hr" holding registers, "ir" input
// registers, addresses 0 .. 999 each.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qorvil::test {

class TModbusDevice {
public:
    // Serves Modbus TCP on 127.0.0.1, on Port or one the system picks, Size addresses per area.
    static TModbusDevice Tcp(int Size = 1000, int Port = 0);
    // Serves Modbus RTU as Station on the serial device Path (19200 8N1).
    static TModbusDevice Rtu(const std::string& Path, int Station);
    // Another device program that prints "READY <port>" once it listens, such as the demo
    // device; it is ended like this one, and by SIGTERM when it does not read its input.
    static TModbusDevice Program(const std::string& Path, std::vector<std::string> Arguments);

    TModbusDevice(TModbusDevice&& Other) noexcept;
    TModbusDevice& operator=(TModbusDevice&&) = delete;
    TModbusDevice(const TModbusDevice&) = delete;
    // Asks the device to end (its input, then SIGTERM) and waits for it.
    ~TModbusDevice();

    int Port() const { return FPort; }
    void Set(const std::string& Area, int Address, long Value);
    long Get(const std::string& Area, int Address);
    // Reads of more registers or more coils/inputs than these are refused (exception 3).
    void LimitReads(int Registers, int Bits);
    // Reads of Area reaching into First .. Last are refused (exception 2).
    void AddGap(const std::string& Area, int First, int Last);
    // Requests the device has received since it started, answered or not; of Unit alone.
    long Requests();
    long Requests(int Unit);
    // From now on the requests for Unit are answered with exception Code, as a gateway answers
    // for a unit behind it that does not answer (10, 11); 0: the unit is served again.
    void AnswerAsGateway(int Unit, int Code);
    // The largest quantities the reads of Unit asked for since the last call (or the start):
    // of registers (functions 3 and 4) and of coils or inputs (1 and 2).
    struct TLargestReads {
        int Registers = 0;
        int Bits = 0;
    };
    TLargestReads LargestReads(int Unit);
    // A silent device takes requests off the line and answers none.
    void SetSilent(bool Silent);

private:
    TModbusDevice(pid_t Pid, FILE* ToDevice, FILE* FromDevice);
    std::string Command(const std::string& Line);
    static void Expect(const std::string& Wanted, const std::string& Answer);

    pid_t FPid = -1;
    FILE* FToDevice = nullptr;
    FILE* FFromDevice = nullptr;
    int FPort = 0;
};

}  // namespace qorvil::test
