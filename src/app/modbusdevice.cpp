#include "app/modbusdevice.h"

#include "scada/modbus/modbusdriver.h"
#include "scada/ports/commport.h"

namespace qorvil {

TModbusDevice::TModbusDevice(TModbusLine& Serial, TModbusLine& Tcp, TPageBridge& Bridge,
                             IDeviceHost& Host)
    : FSerial(Serial), FTcp(Tcp), FBridge(Bridge), FHost(Host) {
    FSerial.SetUser(this);
    FTcp.SetUser(this);
}

TModbusDevice::~TModbusDevice() {
    FSerial.SetUser(nullptr);
    FTcp.SetUser(nullptr);
}

void TModbusDevice::SetModbusID(int32_t ID) {
    FModbusID = ID;
    FBridge.SetPLCStation(ID);
}

std::string TModbusDevice::GetComDev() const {
    const TModbusLine* line = LineInUse();
    if (line == nullptr) return "???";
    return line->Transport() == TModbusTransport::Serial ? "RTU" : "TCP";
}

const TModbusLine* TModbusDevice::LineInUse() const {
    if (FSerial.InUse()) return &FSerial;
    if (FTcp.InUse()) return &FTcp;
    return nullptr;
}

TModBusDriver* TModbusDevice::CurrModbusDriver() const {
    return FCurrent != nullptr ? &FCurrent->Driver() : nullptr;
}

void TModbusDevice::SwitchBothLinesOff() {
    FStationRefused = false;
    FSerial.SwitchOff();
    FTcp.SwitchOff();
}

void TModbusDevice::SetComDev(const std::string& CD) {
    SwitchBothLinesOff();
    SwitchOn(CD);
}

// A station the line does not take is never handed through: the lists' tags are left without a
// driver, so that nothing of theirs is read or sent, and the page's writes are refused ("refused
// request") until a device or station that fits is chosen.
void TModbusDevice::SwitchOn(const std::string& CD) {
    if (CD == "???") {
        SetLinkState(LinkStateOfDevice());
        return;
    }
    try {
        TModbusLine& line = CD == "TCP" ? FTcp : FSerial;
        line.SwitchOn();
        FCurrent = &line;
        FStationRefused = !StationTakenBy(FModbusID, line.Transport());
        FBridge.UseDriver(FStationRefused ? nullptr : &line.Driver());
        if (FStationRefused) ReportStationRefused(line.Transport());
    } catch (const std::exception& E) {
        FHost.InformError(E.what());
    }
    SetLinkState(LinkStateOfDevice());
}

void TModbusDevice::ReportStationRefused(TModbusTransport Transport) {
    FHost.InformStationRefused("Station " + std::to_string(FModbusID) + " is not taken on " +
                               (Transport == TModbusTransport::Serial ? "a serial line (1 to 247)"
                                                                      : "Modbus TCP (1 to 255)") +
                               "; its reads and writes are refused");
}

// The serial line opens (or fails to) on this thread, inside the switch; a TCP port holds its
// socket before the connection is made and reports the connection later through its opened
// event: until then it is down.
TLinkState TModbusDevice::LinkStateOfDevice() const {
    const TModbusLine* line = LineInUse();
    if (line == nullptr) return TLinkState::NONE;
    const bool opened = line->Transport() == TModbusTransport::Serial && line->CanExchange();
    return opened ? TLinkState::UP : TLinkState::DOWN;
}

void TModbusDevice::SetLinkState(TLinkState State) {
    if (State == FLinkState) return;
    const TLinkState before = FLinkState;
    FLinkState = State;
    FHost.LinkChanged(before, State);
}

void TModbusDevice::ShowLinkFailure(const std::string& Text) {
    FHost.ShowOperatorError(Text);
    SetLinkState(TLinkState::DOWN);
}

// The value may have been read before the line was lost and delivered since: it lifts the link
// only while the port it came through is open.
void TModbusDevice::ValueReadWell() {
    const TModbusLine* line = LineInUse();
    if (FLinkState == TLinkState::DOWN && line != nullptr && line->CanExchange()) {
        SetLinkState(TLinkState::UP);
    }
}

// Port events of a line switched off since say nothing about the device: the line tells only
// while it is in use.
void TModbusDevice::LineUp(TModbusLine&) { SetLinkState(TLinkState::UP); }

void TModbusDevice::LineDown(TModbusLine&, const std::string& Why) { ShowLinkFailure(Why); }

// The port is already switched off when it says so, and the device shows as none; the operator
// is told why.
void TModbusDevice::LineNotOpened(TModbusLine&, const std::string& Why) {
    FHost.ShowOperatorError(Why);
}

}  // namespace qorvil
