#include "app/modbusdevice.h"

#include "scada/modbus/modbusdriver.h"
#include "scada/ports/commport.h"

namespace qorvil {

TModbusDevice::TModbusDevice(TModbusLine& Serial, TModbusLine& Tcp, TPageBridge& Bridge,
                             IDeviceHost& Host, ILineSharing* Sharing)
    : TDeviceLink(Host), FSerial(Serial), FTcp(Tcp), FBridge(Bridge), FSharing(Sharing) {
    FSerial.AddUser(*this);
    FTcp.AddUser(*this);
}

TModbusDevice::~TModbusDevice() {
    FSerial.RemoveUser(*this);
    FTcp.RemoveUser(*this);
    if (FShared != nullptr) FShared->RemoveUser(*this);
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
    if (FShared != nullptr) return FShared;
    if (FSerial.InUse()) return &FSerial;
    if (FTcp.InUse()) return &FTcp;
    return nullptr;
}

TModBusDriver* TModbusDevice::CurrModbusDriver() const {
    return FCurrent != nullptr ? &FCurrent->Driver() : nullptr;
}

// The named devices on a shared line go on as they were.
void TModbusDevice::SwitchBothLinesOff() {
    FStationRefused = false;
    if (FShared != nullptr) {
        FShared->RemoveUser(*this);
        FSharing->Leave(*FShared, FModbusID);
        FShared = nullptr;
    }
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
        TModbusLine& own = CD == "TCP" ? FTcp : FSerial;
        FStationRefused = !StationTakenBy(FModbusID, own.Transport());
        TModbusLine* line = FStationRefused ? &own : LineToSwitchTo(own);
        if (line == &own) line->SwitchOn();
        FCurrent = line;
        FBridge.UseDriver(FStationRefused || line == nullptr ? nullptr : &line->Driver());
        if (FStationRefused) ReportStationRefused(own.Transport());
    } catch (const std::exception& E) {
        Host().InformError(E.what());
    }
    SetLinkState(LinkStateOfDevice());
}

// Two masters on one bus would garble each other's exchanges: on a named devices' line the
// default device becomes one more station of theirs.
TModbusLine* TModbusDevice::LineToSwitchTo(TModbusLine& Own) {
    if (FSharing == nullptr) return &Own;
    const ILineSharing::TSharedLine shared = FSharing->SharedLineFor(Own, FModbusID);
    if (!shared.Refusal.empty()) {
        Host().InformStationRefused(shared.Refusal);
        return nullptr;
    }
    if (shared.Line == nullptr) return &Own;
    FShared = shared.Line;
    FSharing->Join(*FShared, FModbusID, Own);
    FShared->AddUser(*this);
    return FShared;
}

void TModbusDevice::ReportStationRefused(TModbusTransport Transport) {
    Host().InformStationRefused("Station " + std::to_string(FModbusID) + " is not taken on " +
                                (Transport == TModbusTransport::Serial ? "a serial line (1 to 247)"
                                                                       : "Modbus TCP (1 to 255)") +
                                "; its reads and writes are refused");
}

}  // namespace qorvil
