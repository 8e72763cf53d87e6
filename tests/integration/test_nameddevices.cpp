// The devices of [DEVICE name] sections without a window: which sections are taken, which lines
// they share (a pty pair, loopback), and the default device on a named devices' line.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/devicesettings.h"
#include "app/modbusdevice.h"
#include "app/nameddevices.h"
#include "app/pagebridge.h"
#include "defaultlines.h"
#include "mainthreadpump.h"
#include "ptypair.h"
#include "quietpage.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "tcppeer.h"
#include "tempfolder.h"

namespace qorvil {
namespace {

// One host stands in for all three host interfaces, so a single object can serve both the named
// devices and the default device. It keeps only refusals and errors, in the order they arrive.
// Link changes and operator errors are dropped.
class TRecordingHost final : public INamedDeviceHost, public ISettingsHost, public IDeviceHost {
public:
    void LinkChanged(TNamedDevice&, TLinkState, TLinkState) override {}
    void ShowOperatorError(TNamedDevice&, const std::string&) override {}
    void InformError(TNamedDevice& Device, const std::string& Text) override {
        // A named device's error is prefixed with its name, so errors from several devices stay
        // apart in the one list.
        Errors.push_back(Device.Name() + ": " + Text);
    }
    // Setting refusals and station refusals go into the same list, so a test checks the whole
    // sequence of refusals in order.
    void InformSettingRefused(const std::string& Text) override { Refusals.push_back(Text); }
    void InformError(const std::string& Text) override { Errors.push_back(Text); }
    void LinkChanged(TLinkState, TLinkState) override {}
    void ShowOperatorError(const std::string&) override {}
    void InformStationRefused(const std::string& Text) override { Refusals.push_back(Text); }

    std::vector<std::string> Refusals;
    std::vector<std::string> Errors;
};

// Settings text with $PTY, $PORT and $PORT2 standing for a pty line and two unused TCP ports.
class NamedDevices : public testing::Test {
protected:
    // This drain runs before any member is destroyed, so work the devices queued on the main
    // thread meets a living Devices and Host.
    ~NamedDevices() override { test::DrainMainThread(); }

    // Text is taken by value, so the substitution never changes the caller's string. $PORT2 is
    // replaced before $PORT because $PORT is a prefix of it. With Port 5021 and Port2 5022,
    // replacing $PORT first would turn "$PORT2" into "50212".
    void Load(std::string Text) {
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"$PTY", Pty.PortEnd()},
              {"$PORT2", std::to_string(Port2)},
              {"$PORT", std::to_string(Port)}}) {
            // Each pass searches again from the start. This ends because no replacement value
            // contains a '$'.
            for (size_t at; (at = Text.find(name)) != std::string::npos;) {
                Text.replace(at, name.size(), value);
            }
        }
        const std::string path = (Folder.Path() / "qorvilscada.ini").string();
        std::ofstream(path) << Text;
        // Devices reads the written file back. "SETUP" names the section that holds the default
        // device's settings.
        Devices.Load(TSettingsFile(path), "SETUP", Host);
    }
    // Names come in the order Devices() keeps them, which the cases expect to be file order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& device : Devices.Devices()) names.push_back(device->Name());
        return names;
    }

    test::TTempFolder Folder{"qorvil-nameddevices-"};
    test::TPtyPair Pty;
    const uint16_t Port = test::UnusedPort();
    const uint16_t Port2 = test::UnusedPort();
    TRecordingHost Host;
    // Declared after Host, so it is built after Host and destroyed before it; the reference it
    // holds to Host never dangles.
    TNamedDevices Devices{Host};
};

// Name becomes the test's name. Devices lists the expected names in order. Refusals may hold $PTY
// and $PORT, which the test substitutes.
struct TSectionsCase {
    const char* Name;
    const char* Settings;
    std::vector<std::string> Devices;
    std::vector<std::string> Refusals;
};

class SectionsTaken : public NamedDevices, public testing::WithParamInterface<TSectionsCase> {};

// A section that is refused is skipped whole, and the status bar says why; the others are taken
// in file order.
TEST_P(SectionsTaken, AsTheirNamesKeysAndLinesAllow) {
    const TSectionsCase& c = GetParam();
    Load(c.Settings);
    EXPECT_EQ(Names(), c.Devices);
    std::vector<std::string> refusals;
    // Only $PTY and $PORT are replaced, because no expected refusal mentions $PORT2.
    for (std::string text : c.Refusals) {
        for (const std::string name : {"$PTY", "$PORT"}) {
            const std::string value = name == "$PTY" ? Pty.PortEnd() : std::to_string(Port);
            for (size_t at; (at = text.find(name)) != std::string::npos;) {
                text.replace(at, name.size(), value);
            }
        }
        refusals.push_back(text);
    }
    EXPECT_EQ(Host.Refusals, refusals);
}

// The cases show what the code does. A section header of "DEVICES" gives neither a device nor a
// refusal. The section word, COMDEV's value and key names are matched without regard to case, and
// a tab may separate the header's words. A missing COMDEV is reported as "". Names clash without
// regard to case, and the refusal quotes the second header as written. A gateway refuses a
// repeated station or a differing MODBUS_POLL. Serial keys are compared as in effect: device a,
// which omits BAUD, matches b's explicit 57600 EVEN, while c's 9600 differs. A station of 250 is
// still taken, at 247.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionsTaken,
    testing::Values(
        TSectionsCase{"NotADeviceName",
                      "[DEVICE 1boiler]\nCOMDEV=TCP\n[DEVICE]\nCOMDEV=TCP\n[DEVICES]\nCOMDEV=TCP\n",
                      {},
                      {"[DEVICE 1boiler] is skipped: \"1boiler\" is not a device name (1 to 32 "
                       "letters, digits, _ or -, beginning with a letter)",
                       "[DEVICE] is skipped: \"\" is not a device name (1 to 32 letters, digits, "
                       "_ or -, beginning with a letter)"}},
        TSectionsCase{"WithoutTransport",
                      "[DEVICE a]\nMODBUS_IP_PORT=$PORT\n[DEVICE b]\nCOMDEV=udp\n"
                      "[device\tC]\ncomdev=tcp\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\n",
                      {"C"},
                      {"[DEVICE a] is skipped: COMDEV \"\" is neither TCP nor RTU",
                       "[DEVICE b] is skipped: COMDEV \"udp\" is neither TCP nor RTU"}},
        TSectionsCase{
            "NameDefinedAlready",
            "[DEVICE boiler]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\n"
            "[device  BOILER]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT2\n",
            {"boiler"},
            {"[device  BOILER] is skipped: a device named BOILER is defined already"}},
        TSectionsCase{"GatewayStationTaken",
                      "[DEVICE a]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\n"
                      "MODBUS_ID=1\n[DEVICE b]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\n"
                      "MODBUS_IP_PORT=$PORT\nMODBUS_ID=2\n[DEVICE c]\nCOMDEV=TCP\n"
                      "MODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\nMODBUS_ID=1\n",
                      {"a", "b"},
                      {"DEVICE c: station 1 is taken by DEVICE a on 127.0.0.1:$PORT; DEVICE c is "
                       "not used"}},
        TSectionsCase{"GatewayKeysDisagree",
                      "[DEVICE a]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\n"
                      "MODBUS_ID=1\n[DEVICE b]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\n"
                      "MODBUS_IP_PORT=$PORT\nMODBUS_ID=2\nMODBUS_POLL=period\n",
                      {"a"},
                      {"DEVICE b: MODBUS_POLL differs from DEVICE a on 127.0.0.1:$PORT; DEVICE b "
                       "is not used"}},
        TSectionsCase{"SerialKeysCompareAsInEffect",
                      "[DEVICE a]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=1\n"
                      "[DEVICE b]\nCOMDEV=rtu\nCOMPORT=$PTY\nMODBUS_ID=2\nBAUD=57600\nPAR=EVEN\n"
                      "[DEVICE c]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=3\nBAUD=9600\n",
                      {"a", "b"},
                      {"DEVICE c: BAUD differs from DEVICE a on $PTY; DEVICE c is not used"}},
        TSectionsCase{"StationOfTheSerialLine",
                      "[DEVICE a]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=250\n",
                      {"a"},
                      {"DEVICE a: MODBUS_ID 250 is not a station of a serial line (1 to 247); "
                       "using 247"}}),
    [](const auto& Info) { return Info.param.Name; });

// One master per bus: devices on one serial line or behind one gateway share its port and
// driver; another address is another line. The first device names the line's log.
TEST_F(NamedDevices, DevicesOfOneBusShareItsLine) {
    // tank and drive1 share the pty, while boiler and other use different TCP ports, so only the
    // first pair should share a line.
    Load(
        "[DEVICE tank]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=1\n"
        "[DEVICE drive1]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=2\n"
        "[DEVICE boiler]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT\n"
        "[DEVICE other]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=$PORT2\n");
    ASSERT_EQ(Names(), (std::vector<std::string>{"tank", "drive1", "boiler", "other"}));
    const auto& devices = Devices.Devices();
    // Sharing is checked by object identity: both devices return the same line object.
    EXPECT_EQ(&devices[0]->Line(), &devices[1]->Line());
    EXPECT_NE(&devices[2]->Line(), &devices[3]->Line());
    // The log is named after the line's first device, tank, not drive1.
    EXPECT_EQ(devices[0]->Line().Port().LogFile(), "mb_serial_tank.log");
    EXPECT_EQ(devices[2]->Line().Port().LogFile(), "mb_tcp_boiler.log");
    EXPECT_TRUE(devices[0]->Line().InUse());
    EXPECT_EQ(devices[0]->LinkState(), TLinkState::UP) << "a serial line opens at once";
    // Nothing listens on Port, so the TCP line stays DOWN here.
    EXPECT_EQ(devices[2]->LinkState(), TLinkState::DOWN) << "until the connection is made";
    // Find matches names without regard to case and returns nullptr for an unknown name.
    EXPECT_EQ(Devices.Find("TANK"), devices[0].get());
    EXPECT_EQ(Devices.Find("ghost"), nullptr);
}

// The default device switched onto a named devices' serial line becomes one more station of
// theirs; leaving it leaves their line open. A station taken there refuses the switch.
class DefaultDeviceOnANamedLine : public NamedDevices {
protected:
    // The [SETUP] BAUD of 57600 matches the serial settings in effect on tank's line, with tank at
    // station 2, which the two tests below rely on.
    DefaultDeviceOnANamedLine() {
        Load("[SETUP]\nBAUD=57600\n[DEVICE tank]\nCOMDEV=RTU\nCOMPORT=$PTY\nMODBUS_ID=2\n");
    }
    // The lines are switched off and queued work is drained before the components are destroyed.
    // After this, the base destructor drains again while Devices still lives.
    ~DefaultDeviceOnANamedLine() override {
        Device.SwitchBothLinesOff();
        test::DrainMainThread();
        Lines.Components.DestroyComponents();
    }

    // The default lines open the same pty as tank, so switching to RTU lands on tank's line.
    test::TDefaultLines Lines{Pty.PortEnd()};
    test::TQuietPage Page;
    TPageBridge Bridge{Page, Lines.Components};
    // Device gets Devices so it can look for a named line on its port. Devices is a base member,
    // so it outlives Device.
    TModbusDevice Device{Lines.SerialLine, Lines.TcpLine, Bridge, Host, &Devices};
};

TEST_F(DefaultDeviceOnANamedLine, SharesTheLineAndLeavesItOpen) {
    TModbusLine& tankLine = Devices.Devices()[0]->Line();
    // Station 1 is free on tank's line, so the switch joins it rather than opening the default
    // port.
    Device.SetModbusID(1);
    Device.SetComDev("RTU");
    EXPECT_EQ(Device.GetComDev(), "RTU");
    EXPECT_EQ(Device.LineInUse(), &tankLine);
    EXPECT_FALSE(Lines.SerialPort->Active()) << "the bus has one master";
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), &tankLine.Driver());
    EXPECT_EQ(Device.LinkState(), TLinkState::UP);

    // Leaving the line ends only the default device's use of it: tank keeps the line, and nothing
    // is refused.
    Device.SetComDev("???");
    EXPECT_TRUE(tankLine.InUse());
    EXPECT_EQ(Device.LinkState(), TLinkState::NONE);
    EXPECT_TRUE(Host.Refusals.empty());
}

TEST_F(DefaultDeviceOnANamedLine, ATakenStationRefusesTheSwitch) {
    Device.SetModbusID(2);
    Device.SetComDev("RTU");
    EXPECT_EQ(Device.GetComDev(), "???");
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), nullptr);
    EXPECT_FALSE(Lines.SerialPort->Active());
    EXPECT_EQ(Host.Refusals,
              (std::vector<std::string>{"[SETUP]: station 2 is taken by DEVICE tank on " +
                                        Pty.PortEnd() + "; no device is used"}));
}

}  // namespace
}  // namespace qorvil
