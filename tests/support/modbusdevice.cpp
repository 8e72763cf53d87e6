/*
 * Runs the Modbus device program as a child process and talks to it over two pipes, one text line
 * per command and one per answer. Spawn wires the pipes to the child's standard input and output.
 * The constructor waits for the READY line and takes the port from it. Every later method writes a
 * command, reads back one line and throws when the answer is not the one wanted. The destructor
 * ends the child in up to three steps.
 */
#include "modbusdevice.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qorvil::test {

namespace {

struct TPipe {
    int Read = -1;
    int Write = -1;
};

TPipe MakePipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any other child started later, so another child cannot
    // hold this device's input open and stop it from seeing end of input.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {fds[0], fds[1]};
}

// Starts the device program Path with Arguments; its standard input and output become the two
// streams.
std::pair<pid_t, std::pair<FILE*, FILE*>> Spawn(const std::string& Path,
                                                std::vector<std::string> Arguments) {
    TPipe toDevice = MakePipe();
    TPipe fromDevice = MakePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toDevice.Read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromDevice.Write, STDOUT_FILENO);
    Arguments.insert(Arguments.begin(), Path);
    std::vector<char*> argv;
    for (std::string& a : Arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so that closing FToDevice later gives the child end of
    // input and ReadLine sees EOF once the child exits.
    close(toDevice.Read);
    close(fromDevice.Write);
    if (error != 0) {
        close(toDevice.Write);
        close(fromDevice.Read);
        throw std::runtime_error("cannot start " + Path);
    }
    return {pid, {fdopen(toDevice.Write, "w"), fdopen(fromDevice.Read, "r")}};
}

bool EndsWithin(pid_t Pid, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    // WNOHANG answers 0 while the child runs; any other answer, including an error, counts as
    // ended.
    while (waitpid(Pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string ReadLine(FILE* In) {
    std::string line;
    // Returns the line without its newline; at end of input it returns what it has, possibly
    // empty, which the callers then reject.
    for (int c = fgetc(In); c != EOF && c != '\n'; c = fgetc(In)) line += static_cast<char>(c);
    return line;
}

}  // namespace

TModbusDevice::TModbusDevice(pid_t Pid, FILE* ToDevice, FILE* FromDevice)
    : FPid(Pid), FToDevice(ToDevice), FFromDevice(FromDevice) {
    const std::string ready = ReadLine(FFromDevice);
    // The answer must start with "READY ": "READY 5020" gives FPort 5020, and an RTU device
    // reports 0.
    if (ready.rfind("READY ", 0) != 0) throw std::runtime_error("device did not start: " + ready);
    FPort = std::stoi(ready.substr(6));
}

TModbusDevice TModbusDevice::Tcp(int Size, int Port) {
    return Program(QORVIL_MODBUS_DEVICE_PATH,
                   {"tcp", "--size", std::to_string(Size), "--port", std::to_string(Port)});
}

TModbusDevice TModbusDevice::Rtu(const std::string& Path, int Station) {
    return Program(QORVIL_MODBUS_DEVICE_PATH, {"rtu", Path, "--station", std::to_string(Station)});
}

TModbusDevice TModbusDevice::Program(const std::string& Path, std::vector<std::string> Arguments) {
    auto [pid, streams] = Spawn(Path, std::move(Arguments));
    return TModbusDevice(pid, streams.first, streams.second);
}

// The moved-from object keeps FPid -1, so its destructor does nothing.
TModbusDevice::TModbusDevice(TModbusDevice&& Other) noexcept
    : FPid(std::exchange(Other.FPid, -1)),
      FToDevice(std::exchange(Other.FToDevice, nullptr)),
      FFromDevice(std::exchange(Other.FFromDevice, nullptr)),
      FPort(Other.FPort) {}

TModbusDevice::~TModbusDevice() {
    if (FPid < 0) return;
    fputs("quit\n", FToDevice);
    fclose(FToDevice);
    // The test device ends on "quit" or on the end of its input; another program is asked by
    // SIGTERM, and one stuck anywhere is ended by its pid.
    if (!EndsWithin(FPid, std::chrono::seconds(1))) {
        kill(FPid, SIGTERM);
        if (!EndsWithin(FPid, std::chrono::seconds(5))) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    // The answer stream is closed only after the child has ended, so the child never writes into a
    // pipe that has lost its reader.
    fclose(FFromDevice);
}

std::string TModbusDevice::Command(const std::string& Line) {
    fputs((Line + "\n").c_str(), FToDevice);
    // Flushed before reading, since the device answers only a whole line; without the flush the
    // read would wait forever.
    fflush(FToDevice);
    return ReadLine(FFromDevice);
}

void TModbusDevice::Set(const std::string& Area, int Address, long Value) {
    Expect("OK",
           Command("set " + Area + " " + std::to_string(Address) + " " + std::to_string(Value)));
}

void TModbusDevice::LimitReads(int Registers, int Bits) {
    Expect("OK", Command("maxread " + std::to_string(Registers) + " " + std::to_string(Bits)));
}

void TModbusDevice::AddGap(const std::string& Area, int First, int Last) {
    Expect("OK", Command("gap " + Area + " " + std::to_string(First) + " " + std::to_string(Last)));
}

void TModbusDevice::Expect(const std::string& Wanted, const std::string& Answer) {
    if (Answer != Wanted) throw std::runtime_error("device refused: " + Answer);
}

long TModbusDevice::Get(const std::string& Area, int Address) {
    // A refused get answers "ERROR address", which std::stol rejects by throwing
    // std::invalid_argument.
    return std::stol(Command("get " + Area + " " + std::to_string(Address)));
}

long TModbusDevice::Requests() { return std::stol(Command("requests")); }

long TModbusDevice::Requests(int Unit) {
    return std::stol(Command("requests " + std::to_string(Unit)));
}

void TModbusDevice::AnswerAsGateway(int Unit, int Code) {
    Expect("OK", Command("gateway " + std::to_string(Unit) + " " + std::to_string(Code)));
}

TModbusDevice::TLargestReads TModbusDevice::LargestReads(int Unit) {
    std::istringstream answer(Command("largest " + std::to_string(Unit)));
    TLargestReads largest;
    // Both numbers must parse; an error line fails the extraction and is thrown with its text.
    if (!(answer >> largest.Registers >> largest.Bits)) {
        throw std::runtime_error("device refused: " + answer.str());
    }
    return largest;
}

void TModbusDevice::SetSilent(bool Silent) {
    const std::string answer = Command(std::string("silent ") + (Silent ? "1" : "0"));
    if (answer != "OK") throw std::runtime_error("device refused: " + answer);
}

}  // namespace qorvil::test
