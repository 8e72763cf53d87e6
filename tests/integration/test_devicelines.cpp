// The default device on the program's two lines, without a window: switching between a serial
// line (a pty pair) and a TCP line (loopback), the station each line takes, and the link state
// the ports' events lead to.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/modbusdevice.h"
#include "app/modbusline.h"
#include "app/pagebridge.h"
#include "mainthreadpump.h"
#include "ptypair.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "tcppeer.h"

namespace qorvil {
namespace {

class TQuietPage final : public IPageHost {
public:
    void RunPageCall(const std::string&) override {}
    void InformError(const std::string&) override {}
    void ShowOperatorError(const std::string&) override {}
    void ShowLinkFailure(const std::string&) override {}
    TLinkState LinkState() const override { return TLinkState::NONE; }
    void ValueReadWell() override {}
    bool StationRefused() const override { return false; }
    void WriteDeviceVar(const std::string&, const std::string&) override {}
    std::optional<std::string> ReadDeviceVar(const std::string&) override { return std::nullopt; }
};

class TRecordingDeviceHost final : public IDeviceHost {
public:
    void LinkChanged(TLinkState Before, TLinkState Now) override {
        Links.emplace_back(Before, Now);
    }
    void ShowOperatorError(const std::string& Text) override { OperatorErrors.push_back(Text); }
    void InformError(const std::string& Text) override { Errors.push_back(Text); }
    void InformStationRefused(const std::string& Text) override { Refusals.push_back(Text); }

    std::vector<std::pair<TLinkState, TLinkState>> Links;
    std::vector<std::string> OperatorErrors;
    std::vector<std::string> Errors;
    std::vector<std::string> Refusals;
};

class ModbusDevice : public testing::Test {
protected:
    ModbusDevice() {
        SerialPort->SetCOMPort(Pty.PortEnd());
        TcpPort->SetHost("127.0.0.1");
        TcpPort->SetPort(test::UnusedPort());
        Rtu->SetCommPort(SerialPort);
        Tcp->SetCommPort(TcpPort);
    }
    ~ModbusDevice() override {
        Device.SwitchBothLinesOff();
        test::DrainMainThread();
        Components.DestroyComponents();
    }

    test::TPtyPair Pty;
    TComponent Components{nullptr};
    TSerialPortDriver* SerialPort = new TSerialPortDriver(&Components);
    TTCP_UDPPort* TcpPort = new TTCP_UDPPort(&Components);
    TModBusRTUDriver* Rtu = new TModBusRTUDriver(&Components);
    TModBusTCPDriver* Tcp = new TModBusTCPDriver(&Components);
    TModbusLine SerialLine{*SerialPort, *Rtu};
    TModbusLine TcpLine{*TcpPort, *Tcp};
    TQuietPage Page;
    TPageBridge Bridge{Page, Components};
    TRecordingDeviceHost Host;
    TModbusDevice Device{SerialLine, TcpLine, Bridge, Host};
};

TEST_F(ModbusDevice, SwitchingChoosesTheLineAndHandsItsDriverToTheLists) {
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
TEST_F(ModbusDevice, AStationTheLineDoesNotTakeLeavesTheListsWithoutDriver) {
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
TEST_F(ModbusDevice, APortEventOfTheLineInUseTellsTheOperator) {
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

}  // namespace
}  // namespace qorvil
