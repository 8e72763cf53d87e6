// The default device on the program's two lines, without a window: switching between a serial
// line (a pty pair) and a TCP line (loopback), the station each line takes, the link state the
// ports' events lead to, and the settings that configure them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/devicesettings.h"
#include "app/modbusdevice.h"
#include "app/modbusline.h"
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

class TRecordingDeviceHost final : public IDeviceHost, public ISettingsHost {
public:
    void LinkChanged(TLinkState Before, TLinkState Now) override {
        Links.emplace_back(Before, Now);
    }
    void ShowOperatorError(const std::string& Text) override { OperatorErrors.push_back(Text); }
    void InformError(const std::string& Text) override { Errors.push_back(Text); }
    void InformStationRefused(const std::string& Text) override { Refusals.push_back(Text); }
    void InformSettingRefused(const std::string& Text) override { Refusals.push_back(Text); }

    std::vector<std::pair<TLinkState, TLinkState>> Links;
    std::vector<std::string> OperatorErrors;
    std::vector<std::string> Errors;
    std::vector<std::string> Refusals;
};

class DefaultDevice : public testing::Test {
protected:
    ~DefaultDevice() override {
        Device.SwitchBothLinesOff();
        test::DrainMainThread();
        Lines.Components.DestroyComponents();
    }

    test::TPtyPair Pty;
    test::TDefaultLines Lines{Pty.PortEnd()};
    TSerialPortDriver* SerialPort = Lines.SerialPort;
    TTCP_UDPPort* TcpPort = Lines.TcpPort;
    TModBusRTUDriver* Rtu = Lines.Rtu;
    TModBusTCPDriver* Tcp = Lines.Tcp;
    TModbusLine& SerialLine = Lines.SerialLine;
    TModbusLine& TcpLine = Lines.TcpLine;
    test::TQuietPage Page;
    TPageBridge Bridge{Page, Lines.Components};
    TRecordingDeviceHost Host;
    TModbusDevice Device{SerialLine, TcpLine, Bridge, Host};
};

TEST_F(DefaultDevice, SwitchingChoosesTheLineAndHandsItsDriverToTheLists) {
    Device.SetModbusID(1);
    Device.SetComDev("RTU");
    EXPECT_EQ(Device.GetComDev(), "RTU");
    EXPECT_EQ(Device.CurrModbusDriver(), Rtu);
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), Rtu);
    EXPECT_EQ(Device.LinkState(), TLinkState::UP) << "a serial line opens inside the switch";

    Device.SetComDev("TCP");
    EXPECT_EQ(Device.GetComDev(), "TCP");
    EXPECT_FALSE(SerialPort->Active());
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), Tcp);
    EXPECT_EQ(Device.LinkState(), TLinkState::DOWN) << "until the connection is made";

    Device.SetComDev("???");
    EXPECT_EQ(Device.GetComDev(), "???");
    EXPECT_EQ(Host.Links, (std::vector<std::pair<TLinkState, TLinkState>>{
                              {TLinkState::NONE, TLinkState::UP},
                              {TLinkState::UP, TLinkState::DOWN},
                              {TLinkState::DOWN, TLinkState::NONE}}));
}

// Station 248 is a Modbus TCP unit only: on the serial line the lists get no driver and the
// operator is told; on TCP the station is taken.
TEST_F(DefaultDevice, AStationTheLineDoesNotTakeLeavesTheListsWithoutDriver) {
    Device.SetModbusID(248);
    Device.SetComDev("RTU");
    EXPECT_TRUE(Device.StationRefused());
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), nullptr);
    ASSERT_EQ(Host.Refusals.size(), 1u);
    EXPECT_EQ(Host.Refusals[0],
              "Station 248 is not taken on a serial line (1 to 247); its reads and writes are "
              "refused");

    Device.SetComDev("TCP");
    EXPECT_FALSE(Device.StationRefused());
    EXPECT_EQ(Bridge.DynamicMBRegs().ProtocolDriver(), Tcp);
}

// The TCP line leads nowhere: its port's open error takes the link down and says why; once the
// line is switched off, a late event of its port changes nothing.
TEST_F(DefaultDevice, APortEventOfTheLineInUseTellsTheOperator) {
    Device.SetModbusID(1);
    Device.SetComDev("TCP");
    const std::string why =
        "Modbus TCP: no connection to 127.0.0.1:" + std::to_string(TcpPort->Port());
    ASSERT_TRUE(test::PumpMainThreadUntil([&] {
        return std::find(Host.OperatorErrors.begin(), Host.OperatorErrors.end(), why) !=
               Host.OperatorErrors.end();
    }));
    EXPECT_EQ(Device.LinkState(), TLinkState::DOWN);

    Device.SetComDev("???");
    test::DrainMainThread();
    EXPECT_EQ(Device.LinkState(), TLinkState::NONE);
}

// Values the ports refuse keep their defaults, each refusal told in the order the keys are read;
// the device is then switched on as COMDEV says, with the station of MODBUS_ID.
TEST_F(DefaultDevice, SettingsTheLinesRefuseKeepTheirDefaultsAndAreAllTold) {
    test::TTempFolder folder("qorvil-devicesettings-");
    const std::string path = (folder.Path() / "qorvilscada.ini").string();
    {
        TSettingsFile file(path);
        file.WriteString("SETUP", "COMPORT", "XYZ");
        file.WriteString("SETUP", "MODBUS_IP_ADDR", "plc 7");
        file.WriteString("SETUP", "MODBUS_IP_PORT", "70000");
        file.WriteString("SETUP", "MODBUS_POLL", "SOMETIMES");
        file.WriteString("SETUP", "MODBUS_MAX_READ_REGISTERS", "0");
        file.WriteString("SETUP", "MODBUS_ID", "9");
        file.WriteString("SETUP", "COMDEV", "TCP");
    }
    const TSettingsFile file(path);
    TDeviceSettings settings(file.Section("SETUP"), Host);
    settings.ApplyModbusID(Device);
    settings.ApplyLines(SerialLine, TcpLine, Device);

    EXPECT_EQ(SerialPort->COMPort(), "COM1");
    EXPECT_EQ(TcpPort->Host(), "192.168.0.1");
    EXPECT_EQ(TcpPort->Port(), 502);
    EXPECT_TRUE(Tcp->ReadSomethingAlways());
    EXPECT_EQ(Tcp->MaxReadRegisters(), 125U);
    EXPECT_EQ(Host.Refusals,
              (std::vector<std::string>{
                  "COMPORT \"XYZ\" is not a serial port name; using COM1",
                  "MODBUS_IP_ADDR \"plc 7\" is not a host name or IPv4 address; using 192.168.0.1",
                  "MODBUS_IP_PORT 70000 is not a port number (1 to 65535); using 502",
                  "MODBUS_POLL SOMETIMES is neither CONTINUOUS nor PERIOD; polling continuously",
                  "MODBUS_MAX_READ_REGISTERS 0 is not a count of 1 to 125; using 125"}));
    EXPECT_EQ(Device.GetComDev(), "TCP");
    EXPECT_EQ(Device.ModbusID(), 9);
}

}  // namespace
}  // namespace qorvil
