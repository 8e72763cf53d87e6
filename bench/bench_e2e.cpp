// End-to-end figures of the real program: the test page drives qorvilscada through the engine's
// remote debugging, and every time is taken inside the page with performance.now(), so it
// includes the whole path page -> program -> device -> program -> page.
//
//  0. Start-up: from starting the program to the demo page's load event having ended, with the
//     demo device on loopback, as the page reports it in wall-clock time (median of several
//     starts). The part up to the page's navigation is the program and the engine starting.
//  1. Round trip of a write: from myextension.write_mbreg to the page's updateMBReg of the
//     written value, against the demo device on loopback, over many writes (median, 99th
//     percentile); beside it the write's updateMBWrite, and the answer to a read_var sent just
//     before the write, which crosses the browser both ways without the device.
//  2. One activate_mbregs of 2,000 registers: until the program has handled it (the answer of a
//     read_var sent right after it; messages are handled in order) and until every one of the
//     registers has reached the page once. The demo device has only 100 registers, so this runs
//     against the tests' libmodbus device sized to hold all of them.
//  3. The demo at rest: the whole program's share of one core (the program's process and every
//     process beneath it: the browser engine's helpers; the engine's GPU work runs in the
//     program's own process) over 20 s of steady state, with the demo page following the two
//     demo devices set up as scripts/run sets them up (the second one, "boiler", is shown by a
//     program that knows named devices), the temperature recorded (HISTORY) and its trend drawn
//     once a second. Under xvfb-run everything is drawn in software. Beside it the X server's
//     share, which the program's drawing costs too.
//
// Usage: bench_e2e [writes (default 300)], or bench_e2e demo for the demo at rest alone. Without
// a display it runs itself under xvfb-run.

#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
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

constexpr int ActivatedRegisters = 2000;
constexpr int ActivationRuns = 3;
constexpr int StartUpRuns = 5;
constexpr auto DemoSettling = 5s;  // after the first values: the page and the engine come to rest
constexpr auto DemoMeasured = 20s;

TSettings TcpSettings(int Port, int Station) {
    return {{"COMDEV", "TCP"},
            {"MODBUS_IP_ADDR", "127.0.0.1"},
            {"MODBUS_IP_PORT", std::to_string(Port)},
            {"MODBUS_ID", std::to_string(Station)}};
}

double Percentile(std::vector<double> Values, double P) {
    std::sort(Values.begin(), Values.end());
    const auto rank = static_cast<size_t>(std::ceil(P / 100.0 * Values.size()));
    return Values[std::clamp<size_t>(rank, 1, Values.size()) - 1];
}

void MeasureRoundTrip(int Writes) {
    test::TModbusDevice device = test::TModbusDevice::Program(
        QORVIL_E2E_DEMO_DEVICE, {"--parent-pid", std::to_string(getpid())});
    TProgramUnderTest program(TcpSettings(device.Port(), 1));
    TDevToolsClient& page = program.Page();
    // Register 10 keeps what is written to it (0 .. 2 change on their own).
    page.Evaluate("myextension.activate_mbregs('10')");
    if (!page.WaitUntil("calls.some(c => c.fn === 'updateMBReg' && c.args[0] === '10')", 30s)) {
        throw std::runtime_error("register 10 never reached the page:\n" + program.StderrText());
    }
    // Per write, three times from the call: the program's answer to a read_var sent just before
    // it (the page's message to the program and a page call back, no device: the browser hops),
    // the write's result (updateMBWrite: the program, the device and back) and the written value
    // (updateMBReg).
    const QJsonArray times = page.Evaluate(QString(R"js((async (writes) => {
              const times = [];
              for (let i = 0; i < writes; i++) {
                const value = String(10000 + i);
                const answered = nextCall('updateVar', 'COMDEV');
                const confirmed = nextCall('updateMBWrite', '10', value);
                const arrived = nextCall('updateMBReg', '10', value);
                const timeout = new Promise((_, reject) => setTimeout(
                    () => reject(new Error('write ' + value + ' did not come back')), 20000));
                const start = performance.now();
                myextension.read_var('COMDEV');
                myextension.write_mbreg('10', value);
                const [read, write, echo] = await Promise.race(
                    [Promise.all([answered, confirmed, arrived]), timeout]);
                times.push([read.t - start, write.t - start, echo.t - start]);
              }
              return times;
            })(%1))js")
                                               .arg(Writes),
                                           std::chrono::milliseconds(Writes * 20000 + 60000))
                                 .toArray();
    std::vector<double> browser;
    std::vector<double> result;
    std::vector<double> values;
    for (const QJsonValue& t : times) {
        const QJsonArray hops = t.toArray();
        browser.push_back(hops.at(0).toDouble());
        result.push_back(hops.at(1).toDouble());
        values.push_back(hops.at(2).toDouble());
    }
    const auto print = [](const char* What, const std::vector<double>& Values) {
        std::printf("  %-34s median %6.2f ms   p99 %6.2f ms   min %6.2f ms   max %6.2f ms\n", What,
                    Percentile(Values, 50), Percentile(Values, 99),
                    *std::min_element(Values.begin(), Values.end()),
                    *std::max_element(Values.begin(), Values.end()));
    };
    std::printf("write_mbreg -> updateMBReg round trip, demo device, %d writes:\n", Writes);
    print("updateMBReg (the round trip)", values);
    print("updateMBWrite (the write's result)", result);
    print("updateVar of a read_var before it", browser);
    std::fflush(stdout);
}

void MeasureStartUp(int Starts) {
    test::TModbusDevice device = test::TModbusDevice::Program(
        QORVIL_E2E_DEMO_DEVICE, {"--parent-pid", std::to_string(getpid())});
    std::vector<double> loaded;
    std::vector<double> navigated;
    for (int run = 0; run < Starts; ++run) {
        TProgramUnderTest program(TcpSettings(device.Port(), 1), QORVIL_E2E_DEMO_PAGE);
        TDevToolsClient& page = program.Browser();
        if (!page.WaitUntil("location.protocol === 'file:' && performance.timing.loadEventEnd > 0",
                            60s)) {
            throw std::runtime_error("the demo page never loaded:\n" + program.StderrText());
        }
        const QJsonObject times =
            page.Evaluate("({nav: performance.timeOrigin, load: performance.timing.loadEventEnd})")
                .toObject();
        const double started =
            std::chrono::duration<double, std::milli>(program.StartedAt().time_since_epoch())
                .count();
        navigated.push_back(times.value("nav").toDouble() - started);
        loaded.push_back(times.value("load").toDouble() - started);
        program.Close();
    }
    std::printf("start-up to the demo page loaded, %d starts:\n", Starts);
    std::printf(
        "  median %8.1f ms   min %8.1f ms   max %8.1f ms   (page navigation began at %.1f ms)\n",
        Percentile(loaded, 50), *std::min_element(loaded.begin(), loaded.end()),
        *std::max_element(loaded.begin(), loaded.end()), Percentile(navigated, 50));
    std::fflush(stdout);
}

void MeasureActivation() {
    test::TModbusDevice device = test::TModbusDevice::Tcp(2 * ActivatedRegisters);
    TProgramUnderTest program(TcpSettings(device.Port(), 247));
    TDevToolsClient& page = program.Page();
    std::printf("activate_mbregs of %d registers, libmodbus device:\n", ActivatedRegisters);
    for (int run = 0; run < ActivationRuns; ++run) {
        // Alternate between two ranges so every run replaces the whole set.
        const int first = (run % 2) * ActivatedRegisters;
        const QJsonObject result = page.Evaluate(QString(R"js((async (first, count) => {
                  const list = Array.from({length: count}, (_, i) => String(first + i)).join('|');
                  let next = calls.length;
                  const seen = new Set();
                  const handled = nextCall('updateVar', 'COMDEV');
                  const start = performance.now();
                  myextension.activate_mbregs(list);
                  myextension.read_var('COMDEV');
                  const handledAt = (await handled).t;
                  const allAt = await new Promise((resolve, reject) => {
                    (function look() {
                      for (; next < calls.length; next++) {
                        const c = calls[next];
                        const register = Number(c.args[0]);
                        if (c.fn !== 'updateMBReg' || register < first || register >= first + count) continue;
                        seen.add(register);
                        if (seen.size === count) return resolve(c.t);
                      }
                      if (performance.now() - start > 120000)
                        return reject(new Error(seen.size + ' of ' + count + ' registers arrived'));
                      setTimeout(look, 5);
                    })();
                  });
                  return {handled: handledAt - start, all: allAt - start};
                })(%1, %2))js")
                                                     .arg(first)
                                                     .arg(ActivatedRegisters),
                                                 180s)
                                       .toObject();
        std::printf(
            "  run %d: handled by the program %8.1f ms   all %d registers on the page %8.1f ms\n",
            run + 1, result.value("handled").toDouble(), ActivatedRegisters,
            result.value("all").toDouble());
        std::fflush(stdout);
    }
}

test::TModbusDevice StartDemoDevice(int Unit) {
    return test::TModbusDevice::Program(
        QORVIL_E2E_DEMO_DEVICE,
        {"--unit", std::to_string(Unit), "--parent-pid", std::to_string(getpid())});
}

void MeasureDemoAtRest() {
    const test::TModbusDevice device = StartDemoDevice(1);
    const test::TModbusDevice boiler = StartDemoDevice(2);
    // As scripts/run writes them.
    TSettings settings = TcpSettings(device.Port(), 1);
    settings.emplace_back("MODBUS_POLL", "PERIOD");
    settings.emplace_back("HISTORY", "hr:10:f32");
    TSettings boilerSettings = TcpSettings(boiler.Port(), 2);
    boilerSettings.emplace_back("MODBUS_POLL", "PERIOD");
    TProgramUnderTest program(settings, QORVIL_E2E_DEMO_PAGE, {{"DEVICE boiler", boilerSettings}});
    TDevToolsClient& page = program.Browser();
    // Once the default device's link is up and its values and, when it is shown, the boiler's
    // have arrived.
    const bool shown = page.WaitUntil(
        "((shows) => document.getElementById('link').textContent === 'UP' && shows('reg0') && "
        "(document.getElementById('boiler').hidden || shows('boiler-seconds')))"
        "((id) => Number(document.getElementById(id).textContent) > 0)",
        60s);
    if (!shown) {
        throw std::runtime_error("the demo page never showed the devices:\n" +
                                 program.StderrText());
    }
    std::this_thread::sleep_for(DemoSettling);
    const bool boilerShown = !page.Evaluate("document.getElementById('boiler').hidden").toBool();
    const bool trendShown = page.Evaluate("document.getElementById('trend-none').hidden").toBool();

    const TProcessSnapshot before;
    std::this_thread::sleep_for(DemoMeasured);
    const TProcessSnapshot after;

    const std::set<pid_t> tree = after.Tree(program.Pid());
    const std::set<pid_t> helpers = Without(tree, {program.Pid()});
    std::printf(
        "the demo at rest, demo page and two demo devices (the boiler %s; the trend %s), %.0f s:\n",
        boilerShown ? "shown" : "not shown: DEVICES does not name it",
        trendShown ? "drawn" : "not drawn: no history",
        std::chrono::duration<double>(DemoMeasured).count());
    std::printf("  whole program %5.1f %% of a core", after.CoreShare(before, tree));
    std::printf("   (its process %.1f %%, %zu engine helpers %.1f %%)\n",
                after.CoreShare(before, {program.Pid()}), helpers.size(),
                after.CoreShare(before, helpers));
    if (const std::set<pid_t> xvfb = after.XServerBeside(getpid()); !xvfb.empty()) {
        std::printf("  the X server  %5.1f %% of a core\n", after.CoreShare(before, xvfb));
    }
    std::fflush(stdout);
}

}  // namespace
}  // namespace qorvil::e2e

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) return qorvil::e2e::RunUnderXvfb(argc, argv);
    QCoreApplication application(argc, argv);
    const bool demoOnly = argc > 1 && std::string(argv[1]) == "demo";
    const int writes = argc > 1 ? std::atoi(argv[1]) : 300;
    try {
        if (!demoOnly) {
            qorvil::e2e::MeasureStartUp(qorvil::e2e::StartUpRuns);
            qorvil::e2e::MeasureRoundTrip(std::max(1, writes));
            qorvil::e2e::MeasureActivation();
        }
        qorvil::e2e::MeasureDemoAtRest();
    } catch (const std::exception& e) {
        std::cerr << "bench_e2e: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
