// The real qorvilscada executable in a real window (under Xvfb), with the test page and an
// independent libmodbus device on loopback. The page is driven and observed through the engine's
// remote debugging, the windows through the X server: nothing in the program is hooked.
//
// Every case starts the program once (a start costs seconds) and groups the checks that belong
// together; closing by SIGTERM is part of every case's end.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "modbusdevice.h"
#include "programundertest.h"
#include "rtubus.h"
#include "xwindows.h"

namespace qorvil::e2e {
namespace {

using namespace std::chrono_literals;
using test::TModbusDevice;

// A followed register is read once a second; the limit leaves room for a busy machine.
constexpr auto ArrivalLimit = 20s;
const std::string DialogCaption = "Select Communication Device";

// The page's answer to a call as text; "<undefined>" when the call gave nothing back.
std::string AnswerText(const QJsonValue& Value) {
    if (Value.isUndefined()) return "<undefined>";
    if (Value.isString()) return Value.toString().toStdString();
    return QJsonDocument(QJsonArray{Value}).toJson(QJsonDocument::Compact).toStdString();
}

class TProgramTest : public ::testing::Test {
protected:
    // The settings that point the program at the device over Modbus TCP, plus Extra, and
    // further Sections.
    void Start(const TSettings& Extra = {}, TSections Sections = {}) {
        TSettings settings{{"COMDEV", "TCP"},
                           {"MODBUS_IP_ADDR", "127.0.0.1"},
                           {"MODBUS_IP_PORT", std::to_string(Device.Port())}};
        settings.insert(settings.end(), Extra.begin(), Extra.end());
        Program.emplace(settings, QORVIL_E2E_TEST_PAGE, std::move(Sections));
    }

    void TearDown() override {
        if (Program && Program->Running()) {
            EXPECT_EQ(Program->Close(), std::optional<int>(0)) << "closing by SIGTERM";
        }
        if (HasFailure() && Program) {
            std::cerr << "---- qorvilscada standard error ----\n" << Program->StderrText();
        }
    }

    TDevToolsClient& Page() { return Program->Page(); }

    std::string Call(const std::string& Expression) {
        return AnswerText(Page().Evaluate(QString::fromStdString(Expression)));
    }

    // Waits until the page has been called with Fn(First, Second).
    bool PageReceives(const QString& Fn, const QString& First, const QString& Second) {
        return Page().WaitUntil(
            QString("received(%1, %2, %3)").arg(JsString(Fn), JsString(First), JsString(Second)),
            ArrivalLimit);
    }
    bool PageReceivesRegister(const QString& Register, const QString& Value) {
        return PageReceives("updateMBReg", Register, Value);
    }
    // Waits until the page has been told the result of writing Value to Register.
    bool PageReceivesWriteResult(const QString& Register, const QString& Value,
                                 const QString& Result) {
        return Page().WaitUntil(QString("received('updateMBWrite', %1, %2, %3)")
                                    .arg(JsString(Register), JsString(Value), JsString(Result)),
                                ArrivalLimit);
    }
    bool PageReceivesRegister(int Register, long Value) {
        return PageReceives("updateMBReg", QString::number(Register), QString::number(Value));
    }
    bool PageReceived(const QString& Fn, const QString& First, const QString& Second) {
        return Page()
            .Evaluate(QString("received(%1, %2, %3)")
                          .arg(JsString(Fn), JsString(First), JsString(Second)))
            .toBool();
    }

    // Reads a program variable the way a page does: read_var, then the updateVar answer.
    std::string ReadVar(const QString& Name) {
        const QString expression =
            "(async () => { const answer = nextCall('updateVar', %1);"
            " myextension.read_var(%1); return (await answer).args[1]; })()";
        return Page()
            .Evaluate(expression.arg(JsString(Name)), ArrivalLimit)
            .toString()
            .toStdString();
    }

    bool DeviceHolds(int Register, long Value, const std::string& Area = "hr") {
        const auto deadline = std::chrono::steady_clock::now() + ArrivalLimit;
        while (Device.Get(Area, Register) != Value) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    TModbusDevice Device = TModbusDevice::Tcp();
    std::optional<TProgramUnderTest> Program;
};

TEST_F(TProgramTest, FollowedRegistersTravelBetweenPageAndDevice) {
    Start();
    EXPECT_EQ(Call("myextension.activate_mbregs('1|2|3')"), "activate_mbregs: OK");

    Device.Set("hr", 2, 222);
    EXPECT_TRUE(PageReceivesRegister(2, 222)) << "a change on the device reaches the page";

    EXPECT_EQ(Call("myextension.write_mbreg('3','4567')"), "write_mbreg: OK");
    EXPECT_TRUE(DeviceHolds(3, 4567)) << "a page write reaches the device";
    EXPECT_TRUE(PageReceivesRegister(3, 4567)) << "the written value comes back to the page";
    EXPECT_EQ(Page()
                  .Evaluate("(async () => { const answer = nextCall('updateMBReg', '3');"
                            " myextension.read_mbreg('3'); return (await answer).args[1]; })()",
                            ArrivalLimit)
                  .toString(),
              "4567")
        << "read_mbreg answers from the followed register";

    // A new list replaces the followed set: 2 is no longer read, nor written.
    Call("myextension.activate_mbregs('7')");
    Device.Set("hr", 2, 333);
    Device.Set("hr", 7, 777);
    EXPECT_TRUE(PageReceivesRegister(7, 777));
    // One more scan after the one that brought 777: a read of 2 would have arrived by now.
    Device.Set("hr", 7, 778);
    EXPECT_TRUE(PageReceivesRegister(7, 778));
    EXPECT_FALSE(PageReceived("updateMBReg", "2", "333")) << "register 2 is still followed";

    Call("myextension.write_mbreg('2','9')");
    Call("myextension.write_mbreg('7','700')");  // handled after the write to 2
    EXPECT_TRUE(DeviceHolds(7, 700));
    EXPECT_EQ(Device.Get("hr", 2), 333) << "a register no longer followed was written";
}

TEST_F(TProgramTest, ExtensionAnswersAndProgramVariables) {
    Start();
    // Each call answers at once: "<name>: OK" when sent, nothing when an argument is missing or
    // not a string (and then nothing is sent: the later variable checks would see a switch).
    const std::pair<std::string, std::string> answers[] = {
        {"myextension.write_mbreg('10','123')", "write_mbreg: OK"},
        {"myextension.read_mbreg('10')", "read_mbreg: OK"},
        {"myextension.activate_mbregs('')", "activate_mbregs: OK"},
        {"myextension.write_var('NO_SUCH_VARIABLE','1')", "write_var: OK"},
        {"myextension.read_var('NO_SUCH_VARIABLE')", "read_var: OK"},
        {"myextension.write_mbreg('10','123','extra')", "write_mbreg: OK"},
        {"myextension.write_mbreg(10, 123)", "<undefined>"},
        {"myextension.write_mbreg('10')", "<undefined>"},
        {"myextension.read_mbreg()", "<undefined>"},
        {"myextension.activate_mbregs(7)", "<undefined>"},
        {"myextension.read_var({})", "<undefined>"},
        {"myextension.write_var('COMDEV')", "<undefined>"},
        {"myextension.write_var('COMDEV', null)", "<undefined>"},
        {"myextension.write_var(1, 'RTU')", "<undefined>"},
    };
    // A call that sends nothing says why on the page's console.
    for (const auto& [call, answer] : answers) {
        const QJsonObject result =
            Page()
                .Evaluate(QString("(() => { const warnings = []; const warn = console.warn;"
                                  " console.warn = (...a) => warnings.push(a.join(' '));"
                                  " try { return {answer: %1, warned: warnings.length}; }"
                                  " finally { console.warn = warn; } })()")
                              .arg(QString::fromStdString(call)))
                .toObject();
        EXPECT_EQ(AnswerText(result.value("answer")), answer) << call;
        EXPECT_EQ(result.value("warned").toInt(-1), answer == "<undefined>" ? 1 : 0) << call;
    }

    EXPECT_EQ(ReadVar("COMDEV"), "TCP");
    Call(R"js(myextension.write_var('COMDEV','???'))js");
    EXPECT_EQ(ReadVar("COMDEV"), "???");
    Call("myextension.write_var('COMDEV','TCP')");
    EXPECT_EQ(ReadVar("COMDEV"), "TCP");

    const std::string list = ReadVar("COMDEV_LIST");
    EXPECT_TRUE(list == "TCP" || list.starts_with("TCP|")) << list;

    // Back on TCP the device is followed again.
    Call("myextension.activate_mbregs('5')");
    Device.Set("hr", 5, 55);
    EXPECT_TRUE(PageReceivesRegister(5, 55));
}

// A page may have a global `qt` of its own: declared with `let` or given an object, the extension
// still reaches the program (and the page keeps its `qt`); given anything else, the channel is cut
// and the page's console says so.
TEST_F(TProgramTest, APageWithAGlobalQtOfItsOwnStillDrivesTheDeviceOrIsTold) {
    Start();
    Page();
    const auto show = [&](const std::string& File, const std::string& Declaration) {
        std::ofstream(Program->Folder() / File)
            << "<!DOCTYPE html><html><head><script>" << Declaration
            << "</script></head><body></body></html>";
        Page().Evaluate(
            QString("location.href = %1; 1").arg(JsString(QString::fromStdString(File))));
        return Page().WaitUntil(QString("location.pathname.endsWith(%1) &&"
                                        " document.readyState === 'complete'")
                                    .arg(JsString(QString::fromStdString(File))),
                                ArrivalLimit);
    };
    struct TPage {
        const char* File;
        const char* Declaration;
        const char* Kept;  // what the page's own `qt` gives the page afterwards
    };
    const TPage pages[] = {{"qt-let.html", "let qt = 'mine';", "mine"},
                           {"qt-var.html", "var qt = {mine: 'yes'};", "yes"}};
    long value = 10;
    for (const TPage& page : pages) {
        ASSERT_TRUE(show(page.File, page.Declaration)) << page.File;
        ++value;
        Call("myextension.activate_mbregs('3')");
        Call("myextension.write_mbreg('3','" + std::to_string(value) + "')");
        EXPECT_TRUE(DeviceHolds(3, value)) << page.File;
        EXPECT_EQ(Call("typeof qt === 'string' ? qt : qt.mine"), page.Kept) << page.File;
    }

    ASSERT_TRUE(show("qt-string.html", "var qt = 'mine';"));
    const std::string told = "the page's global `qt` replaced the one the program answers through";
    const auto deadline = std::chrono::steady_clock::now() + ArrivalLimit;
    while (Program->StderrText().find(told) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(Program->StderrText().find(told), std::string::npos) << "the cut was not told";
}

TEST_F(TProgramTest, MalformedPageCallsLeaveTheProgramRunningAndFollowing) {
    Start();
    Call("myextension.activate_mbregs('5')");
    Device.Set("hr", 5, 50);
    ASSERT_TRUE(PageReceivesRegister(5, 50));

    // While 5 is followed, writes whose value is not an integer touch no tag; only the valid
    // write after them changes it.
    const char* const malformedWrites[] = {
        "myextension.write_mbreg('5','abc')",
        "myextension.write_mbreg('5','')",
        "myextension.write_mbreg('5','12abc')",
        "myextension.write_mbreg('5','1.5')",
    };
    for (const char* call : malformedWrites) Call(call);
    Call("myextension.write_mbreg('5','51')");
    EXPECT_TRUE(DeviceHolds(5, 51));
    EXPECT_TRUE(PageReceivesRegister(5, 51));
    EXPECT_EQ(Page()
                  .Evaluate("calls.filter(c => c.fn === 'updateMBReg' && c.args[0] === '5' &&"
                            " !['50', '51'].includes(c.args[1])).length")
                  .toInt(-1),
              0)
        << "a malformed write changed register 5";

    const char* const malformed[] = {
        // Registers that are not integers.
        "myextension.write_mbreg('abc','1')",
        "myextension.write_mbreg('','1')",
        "myextension.read_mbreg('abc')",
        "myextension.read_mbreg('99999999999999999999')",
        // Wrong types and missing arguments.
        "myextension.write_mbreg(5, 1)",
        "myextension.write_mbreg()",
        "myextension.read_mbreg(5)",
        "myextension.activate_mbregs()",
        "myextension.write_var(1, 2)",
        "myextension.read_var()",
        // Unknown variables (names are case-sensitive).
        "myextension.read_var('comdev')",
        "myextension.write_var('comdev','RTU')",
        "myextension.write_var('NO_SUCH','1')",
        // Quotes, backslashes and line breaks must never become script.
        R"js(myextension.write_var('NO_SUCH', '");window.injected=1;("'))js",
        R"js(myextension.read_var('");window.injected=1;("'))js",
        R"js(myextension.write_mbreg('\\', '"\\'))js",
        R"js(myextension.write_var('NO_SUCH', 'a\nb\\'))js",
        R"js(myextension.write_var('NO_SUCH', 'ÆØÅ €'))js",
        // Faulty register lists.
        "myextension.activate_mbregs('10||x')",
        "myextension.activate_mbregs('|||')",
        "myextension.activate_mbregs('x|y')",
        "myextension.activate_mbregs('1|99999999999999999999')",
        "myextension.activate_mbregs('-1')",
    };
    for (const char* call : malformed) Call(call);

    // Messages are handled in order: once this answer is in, every call above has been handled.
    EXPECT_EQ(ReadVar("COMDEV"), "TCP");
    EXPECT_TRUE(Program->Running());
    EXPECT_TRUE(Page().Evaluate("window.injected === undefined").toBool())
        << "a value became script";
    EXPECT_EQ(Page().Evaluate("calls.filter(c => c.fn === 'updateVar').length").toInt(), 1)
        << "an unknown variable was answered";

    Call("myextension.activate_mbregs('6')");
    Device.Set("hr", 6, 66);
    EXPECT_TRUE(PageReceivesRegister(6, 66)) << "the program no longer follows the device";
}

TEST_F(TProgramTest, WindowsShowTheCaptionsAndThePageOpensTheDeviceDialog) {
    Start({{"APP_CAPTIOn", "E2E Operator Page"}});
    Page();
    TXDisplay display;
    EXPECT_NE(display.FindShownWindow("E2E Operator Page"), 0u) << "configured caption";
    EXPECT_EQ(display.FindShownWindow(DialogCaption), 0u) << "dialog shown before asked for";

    EXPECT_EQ(Call("myextension.write_var('SELECT_COM_DEV','')"), "write_var: OK");
    unsigned long dialog = 0;
    for (auto deadline = std::chrono::steady_clock::now() + ArrivalLimit;
         dialog == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        dialog = display.FindShownWindow(DialogCaption);
    }
    ASSERT_NE(dialog, 0u) << "no window captioned \"" << DialogCaption << "\" appeared";

    // Closed by its title bar: cancelled, nothing changes, the page goes on being served.
    display.RequestClose(dialog);
    for (auto deadline = std::chrono::steady_clock::now() + ArrivalLimit;
         display.FindShownWindow(DialogCaption) != 0 &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(display.FindShownWindow(DialogCaption), 0u) << "the dialog did not close";
    EXPECT_EQ(ReadVar("COMDEV"), "TCP");
    Call("myextension.activate_mbregs('4')");
    Device.Set("hr", 4, 44);
    EXPECT_TRUE(PageReceivesRegister(4, 44));
}

TEST_F(TProgramTest, ClosingWritesExactlyTheWindowAndCommunicationKeys) {
    const TSettings window{
        {"POS_TOP", "120"}, {"POS_LEFT", "40"}, {"POS_HEIGHT", "500"}, {"POS_WIDTH", "600"}};
    TSettings extra = window;
    extra.insert(extra.end(), {{"APP_CAPTIOn", "Closing"}, {"DEV", "0"}, {"MY_OWN_KEY", "kept"}});
    Start(extra);
    Call(R"js(myextension.write_var('COMDEV','???'))js");
    ASSERT_EQ(ReadVar("COMDEV"), "???");
    EXPECT_NE(Program->StderrText().find("ODS: MainForm Created"), std::string::npos);
    EXPECT_EQ(Program->ReadSettings(), Program->GivenSettings()) << "written before closing";

    ASSERT_EQ(Program->Close(), std::optional<int>(0));

    const TSettings written = Program->ReadSettings();
    const auto value = [&](const std::string& Key) {
        const auto found = std::find_if(written.begin(), written.end(),
                                        [&](const TSetting& S) { return S.first == Key; });
        return found == written.end() ? std::string("<missing>") : found->second;
    };
    // Exactly the keys the file had, and the window and communication keys once each.
    std::multiset<std::string> keys,
        expectedKeys{"POS_TOP", "POS_LEFT", "POS_HEIGHT",     "POS_WIDTH",
                     "COMDEV",  "COMPORT",  "MODBUS_IP_ADDR", "MODBUS_IP_PORT"};
    for (const auto& setting : written) keys.insert(setting.first);
    for (const auto& [key, given] : Program->GivenSettings()) {
        if (!expectedKeys.contains(key)) expectedKeys.insert(key);
    }
    EXPECT_EQ(keys, expectedKeys);

    // The device actually open is written: none, after the page switched it off.
    EXPECT_EQ(value("COMDEV"), "???");
    EXPECT_EQ(value("COMPORT"), "COM1");
    EXPECT_EQ(value("MODBUS_IP_ADDR"), "127.0.0.1");
    EXPECT_EQ(value("MODBUS_IP_PORT"), std::to_string(Device.Port()));
    // The window's client area comes back where the file put it (no window manager moves it);
    // every other key keeps its value.
    for (const auto& [key, given] : Program->GivenSettings()) {
        if (key != "COMDEV") {
            EXPECT_EQ(value(key), given) << key;
        }
    }
}

// Typed registers in every area, with the tags' word orders, against the independent device;
// every write ends with its result.
TEST_F(TProgramTest, TypedRegistersTravelInTheirTypesAndWritesEndWithTheirResult) {
    Start();
    EXPECT_EQ(Call("myextension.activate_mbregs('hr:10:f32|hr:20:i32ws|ir:30|co:5|di:6|hr:40|"
                   "hr:999:u32')"),
              "activate_mbregs: OK");
    Device.Set("hr", 10, 0x41AC);  // 21.5 as a single, high word first
    Device.Set("hr", 11, 0x0000);
    Device.Set("hr", 20, 0xFFFE);  // -2 as 32 bits, low word first
    Device.Set("hr", 21, 0xFFFF);
    Device.Set("ir", 30, 7);
    Device.Set("co", 5, 1);
    Device.Set("di", 6, 1);
    EXPECT_TRUE(PageReceivesRegister("hr:10:f32", "21.5"));
    EXPECT_TRUE(PageReceivesRegister("hr:20:i32ws", "-2"));
    EXPECT_TRUE(PageReceivesRegister("ir:30", "7"));
    EXPECT_TRUE(PageReceivesRegister("co:5", "1"));
    EXPECT_TRUE(PageReceivesRegister("di:6", "1"));

    Call("myextension.write_mbreg('hr:10:f32','-0.1')");
    EXPECT_TRUE(PageReceivesWriteResult("hr:10:f32", "-0.1", "OK"));
    EXPECT_EQ(Device.Get("hr", 10), 0xBDCC);  // -0.1f is 0xBDCCCCCD
    EXPECT_EQ(Device.Get("hr", 11), 0xCCCD);
    EXPECT_TRUE(PageReceivesRegister("hr:10:f32", "-0.1")) << "the shortest text of the single";
    Call("myextension.write_mbreg('co:5','0')");
    EXPECT_TRUE(PageReceivesWriteResult("co:5", "0", "OK"));
    EXPECT_TRUE(DeviceHolds(5, 0, "co"));

    // Refused here: nothing is sent, and the page hears why at once.
    Device.Set("hr", 40, 4);
    const std::pair<const char*, const char*> refused[] = {
        {"ir:30", "1"}, {"hr:40", "70000"}, {"hr:40", "-1"}, {"70000", "1"}, {"hr:x", "1"}};
    for (const auto& [reg, value] : refused) {
        Call(std::string("myextension.write_mbreg('") + reg + "','" + value + "')");
        EXPECT_TRUE(PageReceivesWriteResult(reg, value, "refused")) << reg << " " << value;
    }
    Call("myextension.write_mbreg('hr:40:i16','5')");
    EXPECT_TRUE(PageReceivesWriteResult("hr:40:i16", "5", "unknown register"));
    EXPECT_EQ(Device.Get("hr", 40), 4) << "a refused write reached the device";
    EXPECT_EQ(Device.Get("ir", 30), 7);

    // The device has registers 0 .. 999 only: its exception comes back by name.
    Call("myextension.write_mbreg('hr:999:u32','1')");
    EXPECT_TRUE(PageReceivesWriteResult("hr:999:u32", "1", "illegal data address"));

    // Plain numbers as ever: a plain write of 40 is the register followed as hr:40.
    Call("myextension.write_mbreg('40','41')");
    EXPECT_TRUE(PageReceivesWriteResult("40", "41", "OK"));
    EXPECT_TRUE(PageReceivesRegister("hr:40", "41"));
}

TEST_F(TProgramTest, LinkStateIsPushedOnceReadAndWritesWithoutADeviceSayNoDevice) {
    Start();
    Call("myextension.activate_mbregs('hr:3')");
    EXPECT_EQ(ReadVar("LINK"), "UP");
    Call(R"js(myextension.write_var('COMDEV','???'))js");
    EXPECT_TRUE(PageReceives("updateVar", "LINK", "NONE"));
    Call("myextension.write_mbreg('hr:3','9')");
    EXPECT_TRUE(PageReceivesWriteResult("hr:3", "9", "no device"));
    Call("myextension.write_var('COMDEV','TCP')");
    EXPECT_TRUE(PageReceives("updateVar", "LINK", "DOWN"));
    EXPECT_TRUE(PageReceives("updateVar", "LINK", "UP"));
    Device.Set("hr", 3, 33);
    EXPECT_TRUE(PageReceivesRegister("hr:3", "33"));
}

// Two named devices beside the default one: each register text reaches its own device, a name no
// section defines is refused, each device has its own link, and a device that falls silent leaves
// the others' values flowing.
TEST_F(TProgramTest, NamedDevicesTakeTheirOwnRegistersAndLinks) {
    TModbusDevice boiler = TModbusDevice::Tcp();
    TModbusDevice tank = TModbusDevice::Tcp();
    const auto section = [](const std::string& Header, const TModbusDevice& Peer) {
        return TSection{Header,
                        {{"COMDEV", "TCP"},
                         {"MODBUS_IP_ADDR", "127.0.0.1"},
                         {"MODBUS_IP_PORT", std::to_string(Peer.Port())},
                         {"MODBUS_ID", "1"}}};
    };
    Start({}, {section("DEVICE boiler", boiler), section("device Tank", tank)});
    EXPECT_EQ(ReadVar("DEVICES"), "boiler|Tank");

    Call("myextension.activate_mbregs('1|boiler/hr:1|tank/001|ghost/1')");
    Device.Set("hr", 1, 11);
    boiler.Set("hr", 1, 21);
    tank.Set("hr", 1, 31);
    EXPECT_TRUE(PageReceivesRegister("1", "11"));
    EXPECT_TRUE(PageReceivesRegister("boiler/hr:1", "21"));
    EXPECT_TRUE(PageReceivesRegister("tank/1", "31")) << "a plain number by its value";
    EXPECT_EQ(ReadVar("TANK/LINK"), "UP");

    Call("myextension.write_mbreg('boiler/hr:1','25')");
    EXPECT_TRUE(PageReceivesWriteResult("boiler/hr:1", "25", "OK"));
    EXPECT_EQ(boiler.Get("hr", 1), 25);
    EXPECT_EQ(Device.Get("hr", 1), 11) << "the default device was written";
    EXPECT_EQ(tank.Get("hr", 1), 31) << "another named device was written";
    Call("myextension.write_mbreg('ghost/1','5')");
    EXPECT_TRUE(PageReceivesWriteResult("ghost/1", "5", "unknown device"));

    tank.SetSilent(true);
    EXPECT_TRUE(PageReceives("updateVar", "TANK/LINK", "DOWN"));
    boiler.Set("hr", 1, 26);
    Device.Set("hr", 1, 12);
    EXPECT_TRUE(PageReceivesRegister("boiler/hr:1", "26")) << "behind a silent device";
    EXPECT_TRUE(PageReceivesRegister("1", "12")) << "behind a silent device";
    tank.SetSilent(false);
    EXPECT_TRUE(PageReceives("updateVar", "TANK/LINK", "UP"));
}

// Two stations on one serial line (an RS-485 bus of two independent devices): one port and one
// master for both, each register to its station, and a station that falls silent does not stall
// the other.
TEST_F(TProgramTest, StationsOfOneSerialLineShareItAndASilentOneDoesNotStallIt) {
    test::TRtuBus bus(2);
    TModbusDevice tank = TModbusDevice::Rtu(bus.DeviceEnd(0), 3);
    TModbusDevice drive = TModbusDevice::Rtu(bus.DeviceEnd(1), 4);
    TSections sections;
    for (const auto& [header, station] : {std::pair{"DEVICE tank", "3"}, {"DEVICE drive", "4"}}) {
        sections.push_back({header,
                            {{"COMDEV", "RTU"},
                             {"COMPORT", bus.MasterEnd()},
                             {"BAUD", "19200"},
                             {"PAR", "NONE"},
                             {"MODBUS_ID", station}}});
    }
    Start({}, sections);

    Call("myextension.activate_mbregs('tank/hr:1|drive/hr:1')");
    tank.Set("hr", 1, 31);
    drive.Set("hr", 1, 41);
    EXPECT_TRUE(PageReceivesRegister("tank/hr:1", "31"));
    EXPECT_TRUE(PageReceivesRegister("drive/hr:1", "41"));
    Call("myextension.write_mbreg('drive/hr:1','45')");
    EXPECT_TRUE(PageReceivesWriteResult("drive/hr:1", "45", "OK"));
    EXPECT_EQ(drive.Get("hr", 1), 45);
    EXPECT_EQ(tank.Get("hr", 1), 31) << "the other station was written";

    EXPECT_EQ(ReadVar("tank/LINK"), "UP");
    tank.SetSilent(true);
    EXPECT_TRUE(PageReceives("updateVar", "tank/LINK", "DOWN"));
    drive.Set("hr", 1, 46);
    EXPECT_TRUE(PageReceivesRegister("drive/hr:1", "46")) << "beside a silent station";
    tank.SetSilent(false);
    EXPECT_TRUE(PageReceives("updateVar", "tank/LINK", "UP"));
}

// The history through the real program: a register of HISTORY is recorded while the page follows
// nothing, a write and its result reach the audit trail, and the page reads both back.
TEST_F(TProgramTest, HistoryRecordsValuesWritesAndEventsForThePage) {
    Device.Set("hr", 5, 55);
    Start({{"HISTORY", "hr:5~0.5|hr:6:f32"}});
    // Asks until an answer holds what Found looks for (rows are committed within a second), and
    // gives what Found gave.
    const auto askUntil = [&](const QString& Ask, const QString& Answer, const QString& Found) {
        return Page()
            .Evaluate(QString("(async () => { for (;;) {"
                              " const now = Date.now(); const answer = nextCall(%1);"
                              " %2; const data = JSON.parse((await answer).args.at(-1));"
                              " const found = (%3)(data); if (found) return found;"
                              " await new Promise(r => setTimeout(r, 200)); } })()")
                          .arg(Answer, Ask, Found),
                      ArrivalLimit)
            .toString()
            .toStdString();
    };
    EXPECT_EQ(askUntil("myextension.read_history('hr:005', String(now - 600000), String(now + "
                       "1000), '10')",
                       "'updateHistory', 'hr:005'",
                       "data => data.length <= 10 && data.some(b => b[3] === 55) && 'recorded'"),
              "recorded");
    EXPECT_FALSE(PageReceived("updateMBReg", "5", "55")) << "the history's value reached the page";

    Call("myextension.activate_mbregs('hr:7')");
    Call("myextension.write_mbreg('hr:7','9')");
    EXPECT_TRUE(PageReceivesWriteResult("hr:7", "9", "OK"));
    const std::string write = askUntil(
        "myextension.read_events(String(now - 600000), String(now + 1000), '50')", "'updateEvents'",
        "data => { const w = data.find(e => e.kind === 'write' && e.register === 'hr:7');"
        " return w && data.some(e => e.kind === 'start') && JSON.stringify(w); }");
    const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(write)).object();
    EXPECT_EQ(entry["value"].toString(), "9");
    EXPECT_EQ(entry["result"].toString(), "OK");
    EXPECT_TRUE(entry["page"].toString().startsWith("file:///")) << write;
    EXPECT_FALSE(entry["user"].toString().isEmpty()) << write;
    EXPECT_EQ(entry["device"].toString().toStdString(),
              "TCP: 127.0.0.1:" + std::to_string(Device.Port()) + " / ID: 247");
}

// Only the operator's own pages drive the device and are told its values: the page HTML names and
// the files in its folder or below. A frame or a link to a file in another folder (or through a
// symbolic link out of the folder) and a web address (the engine's error page: file: pages may
// not load remote pages) get no extension, or have their messages refused, and hear nothing.
TEST_F(TProgramTest, OnlyTheOperatorsOwnPagesDriveTheDevice) {
    namespace fs = std::filesystem;
    Start({{"APP_CAPTIOn", "Own Pages"}});
    const TTemporaryFolder other;
    fs::copy_file(QORVIL_E2E_TEST_PAGE, other.Path / "test.html");
    for (const fs::path& folder : {Program->Folder(), other.Path}) {
        std::ofstream(folder / "frame.html") << "<!DOCTYPE html><p>frame</p>";
    }
    fs::create_directory_symlink(other.Path, Program->Folder() / "link");
    const QString otherFolder =
        QUrl::fromLocalFile(QString::fromStdString(other.Path.string())).toString();
    Call("myextension.activate_mbregs('3')");
    Device.Set("hr", 3, 1);
    ASSERT_TRUE(PageReceivesRegister(3, 1));

    // What a frame's extension answers to a write of Value, or "no extension".
    const auto frameWrites = [&](const QString& Source, const char* Value) {
        return Page()
            .Evaluate(QString("new Promise(resolve => { const f = document.createElement('iframe');"
                              " f.onload = () => resolve(typeof f.contentWindow.myextension"
                              " === 'object' ? f.contentWindow.myextension.write_mbreg('3', %1)"
                              " : 'no extension'); f.src = %2; document.body.appendChild(f); })")
                          .arg(JsString(Value), JsString(Source)),
                      ArrivalLimit)
            .toString()
            .toStdString();
    };
    EXPECT_EQ(frameWrites("frame.html", "2"), "write_mbreg: OK") << "a frame beside the page";
    EXPECT_TRUE(DeviceHolds(3, 2));
    EXPECT_EQ(frameWrites(otherFolder + "/frame.html", "98"), "no extension");
    // The frame's address lies in the folder; the file it shows does not.
    frameWrites("link/frame.html", "99");
    EXPECT_EQ(ReadVar("COMDEV"), "TCP");  // every message before it has been handled
    std::this_thread::sleep_for(1500ms);  // two scans: a write would have been sent by now
    EXPECT_EQ(Device.Get("hr", 3), 2) << "a frame showing another folder's file wrote";

    // A file another program drops onto the window is not opened.
    const QString ownPage = Page().Evaluate("location.href").toString();
    TXDisplay display;
    const unsigned long window = display.FindShownWindow("Own Pages");
    ASSERT_NE(window, 0U) << "no window to drop the file on";
    EXPECT_FALSE(
        display.DropURI(window, (otherFolder + "/test.html\r\n").toStdString(), ArrivalLimit))
        << "the window took a dropped file";
    std::this_thread::sleep_for(1500ms);  // a dropped file would be shown by now
    EXPECT_EQ(Page().Evaluate("location.href").toString(), ownPage);

    // A link to a page of another folder: no extension, no values, and what it sends to the
    // channel's transport itself is refused.
    Page().Evaluate(QString("location.href = %1; 1").arg(JsString(otherFolder + "/test.html")));
    TDevToolsClient& browser = Program->Page();
    ASSERT_TRUE(browser.WaitUntil(QString("location.href === %1 && Array.isArray(window.calls)")
                                      .arg(JsString(otherFolder + "/test.html")),
                                  ArrivalLimit));
    EXPECT_EQ(browser.Evaluate("typeof myextension").toString(), "undefined");
    const QJsonValue sent = browser.Evaluate(
        "new Promise(resolve => {"
        "  if (typeof qt === 'undefined' || !qt.webChannelTransport) { resolve('no transport');"
        "    return; }"
        "  const t = qt.webChannelTransport;"
        "  t.onmessage = (m) => { const d = JSON.parse(m.data);"
        "    if (d.type !== 10 || !d.data || !d.data.qorvilBridge) return;"
        "    const method = d.data.qorvilBridge.methods.find(x => x[0] === 'processMessage');"
        "    t.send(JSON.stringify({type: 6, object: 'qorvilBridge', method: method[1],"
        "      args: ['write_mbreg', ['3', '97'], ''], id: 2}));"
        "    setTimeout(() => resolve('sent'), 300); };"
        "  t.send(JSON.stringify({type: 3, id: 1})); })",
        ArrivalLimit);
    EXPECT_EQ(sent.toString(), "sent") << "the page did not reach the transport";
    const std::string refused = "\"write_mbreg\" from " +
                                (otherFolder + "/test.html").toStdString() +
                                " ignored: only the operator's own pages may drive the device";
    const auto deadline = std::chrono::steady_clock::now() + ArrivalLimit;
    while (Program->StderrText().find(refused) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(Program->StderrText().find(refused), std::string::npos) << refused;
    std::this_thread::sleep_for(1500ms);  // two scans: a write would have been sent by now
    EXPECT_EQ(Device.Get("hr", 3), 2) << "the other folder's page wrote to the device";
    Device.Set("hr", 3, 4);
    std::this_thread::sleep_for(2500ms);  // two scans: the value would have been pushed by now
    EXPECT_EQ(browser.Evaluate("calls.length").toInt(-1), 0) << "the other folder's page was told";

    browser.Evaluate(QString("location.href = 'http://127.0.0.1:%1/'; 1").arg(FreeLoopbackPort()));
    ASSERT_TRUE(browser.WaitUntil("location.protocol === 'chrome-error:'", ArrivalLimit));
    EXPECT_EQ(browser.Evaluate("typeof myextension").toString(), "undefined");
}

TEST_F(TProgramTest, AMissingPageFileShowsWhatToSet) {
    Start({{"HTML", "/nonexistent/qorvil/page.html"}});
    TDevToolsClient& browser = Program->Browser();
    ASSERT_TRUE(browser.WaitUntil("document.title === 'Page not found'", ArrivalLimit));
    const std::string text = browser.Evaluate("document.body.innerText").toString().toStdString();
    EXPECT_NE(text.find("/nonexistent/qorvil/page.html"), std::string::npos) << text;
    EXPECT_NE(text.find("HTML"), std::string::npos) << text;
    EXPECT_NE(text.find((Program->Folder() / "qorvilscada.ini").string()), std::string::npos)
        << text;
    for (const char* line :
         {"[SETUP]", "COMDEV=TCP", "MODBUS_IP_ADDR=", "COMDEV=RTU", "COMPORT=", "MODBUS_ID=1"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "no settings example: " << text;
    }
}

// What `cmake --install` puts in a prefix of the operator's choice runs there: the installed
// program shows the installed demo page and follows the installed demo device.
TEST(InstalledProgram, ShowsTheDemoPageFollowingTheDemoDevice) {
    const TTemporaryFolder prefix;
    const std::string install = std::string(QORVIL_E2E_CMAKE) + " --install " +
                                QORVIL_E2E_BUILD_DIR + " --prefix " + prefix.Path.string() + " > " +
                                (prefix.Path / "install.log").string() + " 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    for (const char* file :
         {"bin/qorvilscada", "bin/qorvil_demodevice", "share/qorvilscada/web/demo.html",
          "share/applications/qorvilscada.desktop",
          "share/icons/hicolor/scalable/apps/qorvilscada.svg"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix.Path / file)) << file;
    }
    TModbusDevice device =
        TModbusDevice::Program((prefix.Path / "bin/qorvil_demodevice").string(), {});
    TProgramUnderTest program = TProgramUnderTest::Installed(
        prefix.Path / "bin/qorvilscada",
        {{"COMDEV", "TCP"},
         {"MODBUS_IP_ADDR", "127.0.0.1"},
         {"MODBUS_IP_PORT", std::to_string(device.Port())},
         {"MODBUS_ID", "1"},
         {"HTML", (prefix.Path / "share/qorvilscada/web/demo.html").string()}});
    TDevToolsClient& page = program.Browser();
    // The demo device counts seconds in register 0; the page shows it, and the link state.
    EXPECT_TRUE(
        page.WaitUntil("document.getElementById('link').textContent === 'UP'", ArrivalLimit));
    ASSERT_TRUE(
        page.WaitUntil("Number(document.getElementById('reg0').textContent) > 0", ArrivalLimit));
    const double first =
        page.Evaluate("Number(document.getElementById('reg0').textContent)").toDouble();
    EXPECT_TRUE(page.WaitUntil(
        QString("Number(document.getElementById('reg0').textContent) > %1").arg(first),
        ArrivalLimit))
        << "the page does not follow the device";
    EXPECT_EQ(program.Close(), std::optional<int>(0));
}

}  // namespace
}  // namespace qorvil::e2e

int main(int argc, char** argv) {
    // Listing the cases needs no display: only the network part of Qt runs in this process.
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
