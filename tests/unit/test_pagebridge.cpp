// The page bridge without a window: the page's messages against a recording host, and writes
// through a driver to the end the page hears of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/pagebridge.h"
#include "app/pagescript.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "scada/tags/plctagnumber.h"
#include "testdriver.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;

// Records what the bridge asks of the program around it.
class TRecordingHost final : public IPageHost {
public:
    // Every override only records the request or answers from public fields, so each test sets the
    // state it needs and then inspects what the bridge asked for.
    void RunPageCall(const std::string& Script) override { Calls.push_back(Script); }
    void InformError(const std::string& Text) override { Errors.push_back(Text); }
    void ShowOperatorError(const std::string& Text) override { OperatorErrors.push_back(Text); }
    void ShowLinkFailure(const std::string& Text) override { LinkFailures.push_back(Text); }
    // Link starts DOWN, so a page reading LINK before any change is told "DOWN".
    TLinkState LinkState() const override { return Link; }
    void ValueReadWell() override { ++GoodReads; }
    // Tests set Refused to make the bridge treat the station as refusing writes.
    bool StationRefused() const override { return Refused; }
    void WriteDeviceVar(const std::string& Name, const std::string& Value) override {
        DeviceVars[Name] = Value;
    }
    // An unknown name gives nullopt; the bridge then sends the page no answer at all.
    std::optional<std::string> ReadDeviceVar(const std::string& Name) override {
        const auto found = DeviceVars.find(Name);
        if (found == DeviceVars.end()) return std::nullopt;
        return found->second;
    }
    // Fixed URL; it ends every audit record the history tests expect.
    std::string PageURL() const override { return "file:///page.html"; }

    std::vector<std::string> Calls;
    std::vector<std::string> Errors;
    std::vector<std::string> OperatorErrors;
    std::vector<std::string> LinkFailures;
    TLinkState Link = TLinkState::DOWN;
    int GoodReads = 0;
    bool Refused = false;
    std::map<std::string, std::string> DeviceVars;
};

// Builds the page call the bridge is expected to make when a write ends: register text as the page
// sent it, value text, then result text.
std::string WriteResult(const std::string& Reg, const std::string& Value,
                        const std::string& Result) {
    return OptionalPageCall("updateMBWrite", {Reg, Value, Result});
}

class PageBridge : public testing::Test {
protected:
    // Components are destroyed and queued main-thread work is run before the members go, so
    // nothing queued later touches a destroyed host or bridge.
    ~PageBridge() override {
        Tags.DestroyComponents();
        test::DrainMainThread();
    }

    // Receive's bool result is dropped here; tests that care about it call Bridge.Receive
    // directly.
    void Send(const std::string& Name, std::vector<std::string> Arguments) {
        Bridge.Receive({Name, std::move(Arguments)});
    }

    TRecordingHost Host;
    TComponent Tags{nullptr};
    // Declared after Host and Tags, so it is built after them and destroyed before them.
    TPageBridge Bridge{Host, Tags};
};

// The list follows a typed register and a plain number. With no driver nothing has been read, so
// each read is answered "0" under the exact text the page used.
TEST_F(PageBridge, AFollowedRegisterIsReadBackUnderThePagesText) {
    Send("activate_mbregs", {"hr:10:f32|7"});
    Send("read_mbreg", {"hr:10:f32"});
    Send("read_mbreg", {"7"});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{PageCall("updateMBReg", {"hr:10:f32", "0"}),
                                                    PageCall("updateMBReg", {"7", "0"})}));
    EXPECT_FALSE(Bridge.Receive({"read_mbreg", {"8"}})) << "a register no list follows";
}

struct TRefusedWrite {
    const char* Name;
    const char* Reg;
    const char* Value;
    const char* Result;
};

class RefusedWrite : public PageBridge, public testing::WithParamInterface<TRefusedWrite> {};

// Each write the bridge refuses ends at once with its result, and the operator sees why.
TEST_P(RefusedWrite, EndsAtOnceWithItsResult) {
    // The list follows every register the cases name except "99", so each refusal has the reason
    // its case states.
    const TRefusedWrite& c = GetParam();
    Send("activate_mbregs", {"hr:10:f32|7|di:3"});
    Send("write_mbreg", {c.Reg, c.Value});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{WriteResult(c.Reg, c.Value, c.Result)}));
    // Each refusal is reported once to the host as an error.
    EXPECT_EQ(Host.Errors.size(), 1u);
}

// Cases: a malformed address, a register in a read-only area, text that is not a value of f32, a
// plain register given a non-integer, and a register outside the followed list, which gets its own
// result text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWrite,
    testing::Values(TRefusedWrite{"NotARegister", "hr:x", "1", "refused"},
                    TRefusedWrite{"ReadOnlyArea", "di:3", "1", "refused"},
                    TRefusedWrite{"ValueNotOfTheType", "hr:10:f32", "abc", "refused"},
                    TRefusedWrite{"PlainValueNotAnInteger", "7", "1.5", "refused"},
                    TRefusedWrite{"NotFollowed", "99", "1", "unknown register"}),
    [](const auto& Info) { return Info.param.Name; });

// A refusing station ends the write with ioIllegalRequest before the missing driver matters. Once
// the station accepts, the missing driver ends it with ioNullDriver.
TEST_F(PageBridge, AWriteToARefusedStationOrWithoutDeviceSendsNothing) {
    Send("activate_mbregs", {"hr:10:f32"});
    Host.Refused = true;
    Send("write_mbreg", {"hr:10:f32", "1.5"});
    Host.Refused = false;
    Send("write_mbreg", {"hr:10:f32", "2.5"});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{
                              WriteResult("hr:10:f32", "1.5", ResultText(IO::ioIllegalRequest)),
                              WriteResult("hr:10:f32", "2.5", ResultText(IO::ioNullDriver))}));
    EXPECT_EQ(Host.OperatorErrors.size(), 2u) << "every failed write shows in the strip";
    Send("read_mbreg", {"hr:10:f32"});
    EXPECT_EQ(Host.Calls.back(), PageCall("updateMBReg", {"hr:10:f32", "0"}))
        << "a typed register keeps the value the device last gave";
}

// A link change before the page has read LINK sends nothing. The read answers the current state,
// and only changes after that are pushed.
TEST_F(PageBridge, LinkIsPushedOnlyOnceThePageHasReadIt) {
    Bridge.LinkChanged(TLinkState::UP);
    EXPECT_TRUE(Host.Calls.empty());
    Send("read_var", {"LINK"});
    Bridge.LinkChanged(TLinkState::UP);
    EXPECT_EQ(Host.Calls,
              (std::vector<std::string>{PageCall("updateVar", {"LINK", "DOWN"}),
                                        OptionalPageCall("updateVar", {"LINK", "UP"})}));
}

// write_var stores through the host, and read_var answers from it. An unknown variable gets no
// answer.
TEST_F(PageBridge, TheDevicesVariablesGoToTheHost) {
    Send("write_var", {"COMDEV", "TCP"});
    EXPECT_EQ(Host.DeviceVars["COMDEV"], "TCP");
    Send("read_var", {"COMDEV"});
    Send("read_var", {"NO_SUCH_VARIABLE"});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{PageCall("updateVar", {"COMDEV", "TCP"})}));
}

// Through a driver: the page hears how each write ended once the driver answers, and the writes
// still waiting end with "device changed" when the lists move to another driver.
class PageBridgeWithDriver : public PageBridge {
protected:
    // The port must be active and attached before the bridge takes the driver. The list is
    // activated last so writes in these tests target a followed register.
    PageBridgeWithDriver() {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
        Bridge.UseDriver(&Driver);
        Send("activate_mbregs", {"hr:10:u16"});
    }
    // Detaches the driver here because Driver and Port are destroyed before the base destructor
    // runs.
    ~PageBridgeWithDriver() override { Bridge.UseDriver(nullptr); }

    test::TMemoryPort Port;
    test::TTestDriver Driver;
};

TEST_F(PageBridgeWithDriver, AWriteEndsWithTheDriversAnswer) {
    // The test driver answers every write with this result. The answer comes back on the main
    // thread, so the main thread is pumped until the page call appears.
    Driver.SetWriteResult(IO::ioIllegalValue);
    Send("write_mbreg", {"hr:10:u16", "5"});
    const std::string refused = WriteResult("hr:10:u16", "5", ResultText(IO::ioIllegalValue));
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return std::find(Host.Calls.begin(), Host.Calls.end(), refused) != Host.Calls.end();
    }));
    // The operator text is "Write <register> = <value>: <result text>".
    EXPECT_NE(std::find(Host.OperatorErrors.begin(), Host.OperatorErrors.end(),
                        "Write hr:10:u16 = 5: " + ResultText(IO::ioIllegalValue)),
              Host.OperatorErrors.end());
}

// The driver's answer reaches the bridge through the main thread, which is not served before the
// lists move on.
TEST_F(PageBridgeWithDriver, WritesStillWaitingEndWhenTheDeviceChanges) {
    Send("write_mbreg", {"hr:10:u16", "5"});
    // Dropping the driver ends the waiting write at once, before any main-thread work runs, so
    // Calls is checked without pumping.
    Bridge.UseDriver(nullptr);
    EXPECT_EQ(Host.Calls,
              (std::vector<std::string>{WriteResult("hr:10:u16", "5", "device changed")}));
    // Running the queued answer afterwards must not add a second call for the same write.
    test::DrainMainThread();
    EXPECT_EQ(Host.Calls.size(), 1u) << "the driver's late answer is not told again";
}

// Named devices beside the default device: "boiler" reads through a driver, "pump" has none.
class TRecordingDevice final : public IPageDevice {
public:
    // Names are kept as given, "Boiler" and "pump", while the tests address them in other letter
    // cases.
    explicit TRecordingDevice(std::string Name) : FName(std::move(Name)) {}
    const std::string& Name() const override { return FName; }
    TLinkState LinkState() const override { return Link; }
    void ValueReadWell() override { ++GoodReads; }
    void ShowOperatorError(const std::string& Text) override { OperatorErrors.push_back(Text); }
    void ShowLinkFailure(const std::string& Text) override { LinkFailures.push_back(Text); }

    TLinkState Link = TLinkState::DOWN;
    int GoodReads = 0;
    std::vector<std::string> OperatorErrors;
    std::vector<std::string> LinkFailures;

private:
    std::string FName;
};

class PageBridgeWithDevices : public PageBridge {
protected:
    PageBridgeWithDevices() {
        Port.SetActive(true);
        Driver.SetCommPort(&Port);
        // The third argument is the device's station, as the PLCStation checks below show. Pump
        // gets no driver.
        Bridge.AddDevice(Boiler, &Driver, 3, 16);
        Bridge.AddDevice(Pump, nullptr, 4, 6);
    }
    // The base destructor runs after Boiler, Pump, Driver and Port are gone, so its cleanup is
    // repeated here while they still exist.
    ~PageBridgeWithDevices() override {
        Tags.DestroyComponents();
        test::DrainMainThread();
    }

    test::TMemoryPort Port;
    test::TTestDriver Driver;
    TRecordingDevice Boiler{"Boiler"};
    TRecordingDevice Pump{"pump"};
};

// One list may mix devices: each register is followed in its device's list, at its station, and
// answered under the text the page followed it by (a plain number by its value).
TEST_F(PageBridgeWithDevices, OneListFollowsEachRegisterOnItsDevice) {
    // "7" goes to the default list and the prefixed entries go to their devices. Both ghost
    // entries match the same unknown device regardless of letter case, so one error covers them.
    Send("activate_mbregs", {"7|boiler/hr:10:f32|PUMP/007|ghost/3|Ghost/4"});
    ASSERT_EQ(Bridge.DynamicMBRegs().Count(), 1);
    ASSERT_EQ(Bridge.DeviceMBRegs(Boiler)->Count(), 1);
    ASSERT_EQ(Bridge.DeviceMBRegs(Pump)->Count(), 1);
    EXPECT_EQ(Bridge.DeviceMBRegs(Boiler)->Items(0)->PLCStation(), 3u);
    EXPECT_EQ(Bridge.DeviceMBRegs(Pump)->Items(0)->PLCStation(), 4u);
    EXPECT_EQ(Host.Errors, (std::vector<std::string>{
                               "activate_mbregs: unknown device \"ghost\": its registers are not "
                               "read"}))
        << "the unknown device is named once";

    // Reads may spell the device differently. "pump/7" finds "PUMP/007" by value, and the answer
    // carries the device text from the list with the plain number written by value.
    for (const char* reg : {"7", "BOILER/hr:10:f32", "pump/7", "ghost/3"}) {
        // Receive returns true even for the ghost register, but no call is made for it.
        EXPECT_TRUE(Bridge.Receive({"read_mbreg", {reg}})) << reg;
    }
    EXPECT_EQ(Host.Calls,
              (std::vector<std::string>{PageCall("updateMBReg", {"7", "0"}),
                                        PageCall("updateMBReg", {"boiler/hr:10:f32", "0"}),
                                        PageCall("updateMBReg", {"PUMP/7", "0"})}))
        << "a register of an unknown device is never read";
    EXPECT_FALSE(Bridge.Receive({"read_mbreg", {"pump/8"}})) << "a register no list follows";
}

TEST_F(PageBridgeWithDevices, AWriteReachesOnlyAFollowedRegisterOfAKnownDevice) {
    // Three distinct endings: an unknown device, a known device whose list lacks the register, and
    // a prefix the bridge refuses outright.
    Send("activate_mbregs", {"boiler/hr:10|ghost/3"});
    Send("write_mbreg", {"ghost/3", "1"});
    Send("write_mbreg", {"pump/hr:10", "1"});
    Send("write_mbreg", {"1x/hr:10", "1"});
    EXPECT_EQ(Host.Calls,
              (std::vector<std::string>{WriteResult("ghost/3", "1", "unknown device"),
                                        WriteResult("pump/hr:10", "1", "unknown register"),
                                        WriteResult("1x/hr:10", "1", "refused")}));
}

// A device that does not answer a write takes its own link down, not the default device's.
TEST_F(PageBridgeWithDevices, AFailedWriteConcernsItsDevice) {
    // Boiler starts UP so the timeout has a link to take down. The failure is recorded on Boiler,
    // and the host's link failures stay empty.
    Send("activate_mbregs", {"boiler/hr:10"});
    Boiler.Link = TLinkState::UP;
    Driver.SetWriteResult(IO::ioTimeOut);
    Send("write_mbreg", {"boiler/hr:10", "5"});
    const std::string ended = WriteResult("boiler/hr:10", "5", ResultText(IO::ioTimeOut));
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return std::find(Host.Calls.begin(), Host.Calls.end(), ended) != Host.Calls.end();
    }));
    EXPECT_EQ(Boiler.LinkFailures,
              (std::vector<std::string>{"Write boiler/hr:10 = 5: " + ResultText(IO::ioTimeOut)}));
    EXPECT_TRUE(Host.LinkFailures.empty());
}

TEST_F(PageBridgeWithDevices, DevicesAndTheirLinksAreVariables) {
    // DEVICES joins the device names in the order they were added. Pump's change is not pushed
    // because the page never read pump/LINK, and an unknown device's LINK gets no answer.
    Send("read_var", {"DEVICES"});
    Send("read_var", {"BOILER/LINK"});
    Bridge.DeviceLinkChanged(Boiler, TLinkState::UP);
    Bridge.DeviceLinkChanged(Pump, TLinkState::UP);
    Send("read_var", {"ghost/LINK"});
    EXPECT_EQ(Host.Calls,
              (std::vector<std::string>{PageCall("updateVar", {"DEVICES", "Boiler|pump"}),
                                        PageCall("updateVar", {"BOILER/LINK", "DOWN"}),
                                        OptionalPageCall("updateVar", {"BOILER/LINK", "UP"})}))
        << "only a link the page has read is pushed, under the name it read";
}

TEST_F(PageBridge, WithoutNamedDevicesTheListOfDevicesIsEmpty) {
    // With no named devices the variable is answered, with empty text.
    Send("read_var", {"DEVICES"});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{PageCall("updateVar", {"DEVICES", ""})}));
}

// The history's side of the bridge: its registers are followed apart from the page's, their reads
// go to the sink, every write ends there too, and the page's questions reach it checked.
class TRecordingHistory final : public IHistorySink {
public:
    struct TRead {
        std::string Device;
        std::string Register;
        TProtocolIOResult Result;
        double Value;
        // The defaulted == lets std::find compare whole records.
        bool operator==(const TRead&) const = default;
    };
    void RegisterRead(const std::string& Device, const std::string& Register,
                      TProtocolIOResult Result, double Value) override {
        Reads.push_back({Device, Register, Result, Value});
    }
    void WriteEnded(const std::string& Device, const std::string& Reg, const std::string& Value,
                    const std::string& Result, const std::string& Page) override {
        // Joins the fields with '|' so one string comparison checks the device, register, value,
        // result and page together.
        Writes.push_back(Device + "|" + Reg + "|" + Value + "|" + Result + "|" + Page);
    }
    void ReadHistory(const THistoryQuestion& Question) override { Questions.push_back(Question); }
    void ReadEvents(const THistoryQuestion& Question) override { Questions.push_back(Question); }

    std::vector<TRead> Reads;
    std::vector<std::string> Writes;
    std::vector<THistoryQuestion> Questions;
};

class PageBridgeWithHistory : public PageBridgeWithDevices {
protected:
    // The sink is attached after the base fixture has added both devices.
    PageBridgeWithHistory() { Bridge.SetHistory(&History); }

    TRecordingHistory History;
};

TEST_F(PageBridgeWithHistory, ItsRegistersAreReadForTheHistoryAloneAndNamedAsOne) {
    // The test driver holds 33 at address 3. "BOILER/003" is followed as Boiler's hr:3 and
    // reported under the name "Boiler/hr:3".
    Driver.SetDeviceWord(3, 33);
    Bridge.FollowForHistory("hr:10:f32|BOILER/003|pump/co:1|ghost/1");
    EXPECT_EQ(Host.Errors,
              (std::vector<std::string>{
                  "HISTORY: unknown device \"ghost\": its registers are not recorded"}));
    const TRecordingHistory::TRead read{"Boiler", "Boiler/hr:3", IO::ioOk, 33};
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return std::find(History.Reads.begin(), History.Reads.end(), read) != History.Reads.end();
    }));
    EXPECT_TRUE(Host.Calls.empty()) << "nothing of the history's reaches the page";

    History.Reads.clear();
    // Reports ioNullDriver with value 0 only for registers without an open port: the default
    // device has no driver and pump has none, while Boiler's port is active.
    Bridge.ReportPortsDown();
    EXPECT_EQ(History.Reads,
              (std::vector<TRecordingHistory::TRead>{{"", "hr:10:f32", IO::ioNullDriver, 0},
                                                     {"pump", "pump/co:1", IO::ioNullDriver, 0}}))
        << "only the registers whose port is not open";

    // A register followed for the history is not followed for the page, so reading it fails and
    // writing it ends with "unknown register".
    EXPECT_FALSE(Bridge.Receive({"read_mbreg", {"boiler/3"}})) << "the page does not follow it";
    Send("write_mbreg", {"boiler/3", "1"});
    EXPECT_EQ(Host.Calls.back(), WriteResult("boiler/3", "1", "unknown register"));
}

// Every write ends in the audit trail with its result and the page it came from, refused ones
// included.
TEST_F(PageBridgeWithHistory, EveryWriteEndsInTheAuditTrail) {
    // The first two writes end at once. The third goes through the driver and ends on the main
    // thread, hence the pump until three records exist.
    Send("activate_mbregs", {"boiler/hr:10"});
    Send("write_mbreg", {"ghost/3", "1"});
    Send("write_mbreg", {"BOILER/hr:10", "x"});
    Send("write_mbreg", {"boiler/hr:10", "5"});
    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return History.Writes.size() == 3; }));
    // Known devices appear under their registered name, an unknown one as the page wrote it, and
    // the register stays as the page sent it.
    EXPECT_EQ(History.Writes,
              (std::vector<std::string>{"ghost|ghost/3|1|unknown device|file:///page.html",
                                        "Boiler|BOILER/hr:10|x|refused|file:///page.html",
                                        "Boiler|boiler/hr:10|5|OK|file:///page.html"}));
}

struct TRefusedQuestion {
    const char* Name;
    const char* Message;
    std::vector<std::string> Arguments;
};

class RefusedQuestion : public PageBridgeWithHistory,
                        public testing::WithParamInterface<TRefusedQuestion> {};

// A refused question is reported once to the host, and the sink is never asked.
TEST_P(RefusedQuestion, IsToldAndNotAsked) {
    const TRefusedQuestion& c = GetParam();
    Send(c.Message, c.Arguments);
    EXPECT_EQ(Host.Errors.size(), 1u);
    EXPECT_TRUE(History.Questions.empty());
}

// Cases: a malformed register, a From that is not an integer, a To one past the largest 64-bit
// signed value, a Count of zero, and read_events with its third argument (the limit) left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedQuestion,
    testing::Values(
        TRefusedQuestion{"NotARegister", "read_history", {"hr:x", "0", "1", "10"}},
        TRefusedQuestion{"FromNotAnInteger", "read_history", {"7", "1.5e12", "1", "10"}},
        TRefusedQuestion{"ToBeyond64Bits", "read_history", {"7", "0", "9223372036854775808", "10"}},
        TRefusedQuestion{"NoPoints", "read_history", {"7", "0", "1", "0"}},
        TRefusedQuestion{"LimitMissing", "read_events", {"0", "1"}}),
    [](const auto& Info) { return Info.param.Name; });

TEST_F(PageBridgeWithHistory, AQuestionNamesTheRegisterAsTheHistoryDoes) {
    // Register, From, To and Count here. read_events takes From, To and a limit, and accepts
    // signed integers such as "-5" and "+...".
    Send("read_history", {"boiler/007", "1734400000000", "1734400600000", "500"});
    Send("read_events", {"-5", "+1734400600000", "10"});
    ASSERT_EQ(History.Questions.size(), 2u);
    const THistoryQuestion& trend = History.Questions[0];
    // Register is named as the history names it, with the device's registered name and the number
    // typed as hr:, while Reg keeps the page's own text.
    EXPECT_EQ(trend.Register, "Boiler/hr:7");
    EXPECT_EQ(trend.Reg, "boiler/007");
    EXPECT_EQ(trend.From, 1734400000000);
    EXPECT_EQ(trend.ToText, "1734400600000");
    EXPECT_EQ(trend.Count, 500);
    EXPECT_EQ(History.Questions[1].From, -5);
    EXPECT_EQ(History.Questions[1].To, 1734400600000);
}

// With no sink attached, both questions are answered at once with an empty row list.
TEST_F(PageBridge, WithoutAHistoryTheQuestionsAreAnsweredWithNoRows) {
    Send("read_history", {"hr:1", "0", "10", "5"});
    Send("read_events", {"0", "10", "5"});
    EXPECT_EQ(Host.Calls, (std::vector<std::string>{
                              OptionalPageCall("updateHistory", {"hr:1", "0", "10", "[]"}),
                              OptionalPageCall("updateEvents", {"0", "10", "[]"})}));
}

}  // namespace
}  // namespace qorvil
