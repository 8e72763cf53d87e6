// Figures of the real program following many devices at once: 32 Modbus TCP devices on loopback,
// each a process of its own (the tests' libmodbus device, which counts the requests it receives),
// named d1 .. d32 in [DEVICE] sections of the settings file, and a page that follows 16 holding
// registers on each of them in one activate_mbregs list (512 values). Per way of polling
// (MODBUS_POLL=PERIOD, then CONTINUOUS, each a fresh start of the program):
//
//  1. The list: from sending it to the first and to the last of the 512 values having reached
//     the page (the aim: all within 2 s), taken inside the page with performance.now(); beside it
//     the answer to a read_var sent right after the list (messages are handled in order, so that
//     is when the program has taken the list in). Every list follows other registers than the one
//     before, so every value is a new one.
//  2. Steady state, after the values have settled, first with no value changing, then while a
//     quarter of the followed values change every second (as a plant's would): the CPU time the
//     whole program used over a window (the program's process and every process beneath it, the
//     browser engine's), as a share of one core, from /proc (the aim with PERIOD: below 3 %);
//     beside it the devices' share, the requests they received per second and the updateMBReg calls
//     the page received per second.
//  3. The program process's thread count, from /proc, before the list and in steady state.
//
// The figures are printed, not judged; the machine's load average is printed with them, as other
// work on the machine shows in them.
//
// Usage: bench_scale [steady-state seconds (default 20)]. Without a display it runs itself under
// xvfb-run.

#include <dirent.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modbusdevice.h"
#include "processtimes.h"
#include "programundertest.h"

namespace qorvil::e2e {
namespace {

using namespace std::chrono_literals;
using TSeconds = std::chrono::duration<double>;

constexpr int DeviceCount = 32;
constexpr int RegistersPerDevice = 16;
constexpr int Lists = 3;
// Per device, the first registers of the last list that take a new value every second in the
// second steady-state window.
constexpr int ChangingRegisters = RegistersPerDevice / 4;
// Long enough for the last list's values to have arrived and their first delivery to be over.
constexpr auto SettleTime = 5s;

// --- Processes, as /proc shows them -----------------------------------------------------------

// The "Threads:" line of /proc/<pid>/status.
int ThreadCount(pid_t Pid) {
    std::ifstream file("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    throw std::runtime_error("process " + std::to_string(Pid) + " is gone");
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

// --- The program and its devices --------------------------------------------------------------

std::string DeviceName(int Index) { return "d" + std::to_string(Index + 1); }

using TDevices = std::vector<test::TModbusDevice>;

TDevices StartDevices() {
    TDevices devices;
    devices.reserve(DeviceCount);
    for (int i = 0; i < DeviceCount; ++i) {
        devices.push_back(test::TModbusDevice::Tcp(Lists * RegistersPerDevice));
    }
    return devices;
}

long RequestsReceived(TDevices& Devices) {
    long requests = 0;
    for (test::TModbusDevice& device : Devices) requests += device.Requests();
    return requests;
}

// Gives registers First .. First + Changing - 1 of every device a new value once a second for
// Window.
void ChangeValuesFor(TDevices& Devices, int First, int Changing, TSeconds Window) {
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second <= Window.count(); ++second) {
        for (test::TModbusDevice& device : Devices) {
            for (int r = First; r < First + Changing; ++r) device.Set("hr", r, second);
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
    }
}

// No default device: every value the page follows comes from a named one.
TSettings NoDefaultDevice() { return {{"COMDEV", "???"}}; }

TSections DeviceSections(const TDevices& Devices, const std::string& Poll) {
    TSections sections;
    for (size_t i = 0; i < Devices.size(); ++i) {
        sections.push_back({"DEVICE " + DeviceName(static_cast<int>(i)),
                            {{"COMDEV", "TCP"},
                             {"MODBUS_IP_ADDR", "127.0.0.1"},
                             {"MODBUS_IP_PORT", std::to_string(Devices[i].Port())},
                             {"MODBUS_ID", "1"},
                             {"MODBUS_POLL", Poll}}});
    }
    return sections;
}

// The page's answer to read_var(Name).
std::string ReadVar(TDevToolsClient& Page, const QString& Name) {
    return Page
        .Evaluate(QString(R"js((async (name) => {
                      const answer = nextCall('updateVar', name);
                      myextension.read_var(name);
                      return (await answer).args[1];
                    })(%1))js")
                      .arg(JsString(Name)))
        .toString()
        .toStdString();
}

// Throws unless the program took in every [DEVICE] section.
void ExpectAllDevices(TProgramUnderTest& Program) {
    std::string expected;
    for (int i = 0; i < DeviceCount; ++i) expected += (i == 0 ? "" : "|") + DeviceName(i);
    const std::string devices = ReadVar(Program.Page(), "DEVICES");
    if (devices != expected) {
        throw std::runtime_error("the program took the devices \"" + devices +
                                 "\" instead of all of them:\n" + Program.StderrText());
    }
}

struct TListTimes {
    double Handled = 0;     // ms until the program answered a read_var sent after the list
    double FirstValue = 0;  // ms until the first value of the list had reached the page
    double AllValues = 0;   // ms until every value of the list had reached the page
};

// Sends one activate_mbregs list of holding registers First .. First + Count - 1 on every device
// and waits for all of their values.
TListTimes SendList(TDevToolsClient& Page, int First, int Count) {
    const QJsonObject times = Page.Evaluate(QString(R"js((async (devices, first, count) => {
              const wanted = new Set();
              for (let d = 1; d <= devices; d++)
                for (let a = first; a < first + count; a++) wanted.add('d' + d + '/hr:' + a);
              const list = Array.from(wanted).join('|');
              let next = calls.length;
              const handled = nextCall('updateVar', 'COMDEV');
              const start = performance.now();
              myextension.activate_mbregs(list);
              myextension.read_var('COMDEV');
              const handledAt = (await handled).t;
              let firstAt;
              const allAt = await new Promise((resolve, reject) => {
                (function look() {
                  for (; next < calls.length; next++) {
                    const c = calls[next];
                    if (c.fn !== 'updateMBReg' || !wanted.delete(c.args[0])) continue;
                    if (firstAt === undefined) firstAt = c.t;
                    if (wanted.size === 0) return resolve(c.t);
                  }
                  if (performance.now() - start > 60000)
                    return reject(new Error(wanted.size + ' values never arrived, such as ' +
                                            wanted.values().next().value));
                  setTimeout(look, 5);
                })();
              });
              return {handled: handledAt - start, first: firstAt - start, all: allAt - start};
            })(%1, %2, %3))js")
                                                .arg(DeviceCount)
                                                .arg(First)
                                                .arg(Count),
                                            90s)
                                  .toObject();
    return {times.value("handled").toDouble(), times.value("first").toDouble(),
            times.value("all").toDouble()};
}

int PageCalls(TDevToolsClient& Page) { return Page.Evaluate("calls.length").toInt(); }

// With the page following registers First .. First + RegistersPerDevice - 1 on every device, of
// which the first Changing take a new value every second.
void MeasureSteadyState(TProgramUnderTest& Program, TDevices& Devices, int First, int Changing,
                        TSeconds Window) {
    TDevToolsClient& page = Program.Page();
    const int callsBefore = PageCalls(page);
    const long requestsBefore = RequestsReceived(Devices);
    const TProcessSnapshot before;
    ChangeValuesFor(Devices, First, Changing, Window);
    const TProcessSnapshot after;
    const long requestsAfter = RequestsReceived(Devices);
    const int callsAfter = PageCalls(page);

    const std::set<pid_t> program = after.Tree(Program.Pid());
    const std::set<pid_t> engine = Without(program, {Program.Pid()});
    // Everything else beneath this benchmark is a device.
    std::set<pid_t> devices = Without(after.Tree(getpid()), program);
    devices.erase(getpid());
    std::printf(
        "  steady state over %.0f s with %d values changing every second, in %% of one core:\n",
        Window.count(), DeviceCount * Changing);
    std::printf("    the whole program        %6.2f %%   (%zu processes)\n",
                after.CoreShare(before, program), program.size());
    std::printf("      its own process        %6.2f %%\n",
                after.CoreShare(before, {Program.Pid()}));
    std::printf("      the browser engine's   %6.2f %%   (%zu processes)\n",
                after.CoreShare(before, engine), engine.size());
    std::printf("    the %d devices together  %6.2f %%\n", DeviceCount,
                after.CoreShare(before, devices));
    if (const std::set<pid_t> server = after.XServerBeside(getpid()); !server.empty()) {
        std::printf("    the X server (drawing the window)  %6.2f %%\n",
                    after.CoreShare(before, server));
    }
    std::printf("    requests the devices received: %.0f per second\n",
                static_cast<double>(requestsAfter - requestsBefore) / Window.count());
    std::printf("    updateMBReg calls on the page: %.0f per second\n",
                (callsAfter - callsBefore) / Window.count());
    std::printf("    machine load average: %s\n", LoadAverage().c_str());
}

void MeasurePolling(TDevices& Devices, const std::string& Poll, TSeconds Window) {
    TProgramUnderTest program(NoDefaultDevice(), QORVIL_E2E_TEST_PAGE,
                              DeviceSections(Devices, Poll));
    ExpectAllDevices(program);
    TDevToolsClient& page = program.Page();
    std::printf(
        "%d TCP devices, MODBUS_POLL=%s, %d holding registers followed on each (%d values):\n",
        DeviceCount, Poll.c_str(), RegistersPerDevice, DeviceCount * RegistersPerDevice);
    const int threadsBefore = ThreadCount(program.Pid());
    for (int list = 0; list < Lists; ++list) {
        const int first = list * RegistersPerDevice;
        const TListTimes times = SendList(page, first, RegistersPerDevice);
        std::printf(
            "  list %d (hr:%d .. hr:%d): handled %6.1f ms   first value %7.1f ms   all "
            "values on the page %7.1f ms\n",
            list + 1, first, first + RegistersPerDevice - 1, times.Handled, times.FirstValue,
            times.AllValues);
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(SettleTime);
    const int followed = (Lists - 1) * RegistersPerDevice;
    for (const int changing : {0, ChangingRegisters}) {
        MeasureSteadyState(program, Devices, followed, changing, Window);
    }
    std::printf("  threads of the program's process: %d before the list, %d in steady state\n",
                threadsBefore, ThreadCount(program.Pid()));
    std::fflush(stdout);
}

}  // namespace
}  // namespace qorvil::e2e

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) return qorvil::e2e::RunUnderXvfb(argc, argv);
    QCoreApplication application(argc, argv);
    const qorvil::e2e::TSeconds window(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    try {
        qorvil::e2e::TDevices devices = qorvil::e2e::StartDevices();
        qorvil::e2e::MeasurePolling(devices, "PERIOD", window);
        qorvil::e2e::MeasurePolling(devices, "CONTINUOUS", window);
    } catch (const std::exception& e) {
        std::cerr << "bench_scale: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
