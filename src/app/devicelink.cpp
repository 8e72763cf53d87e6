#include "app/devicelink.h"

namespace qorvil {

// The serial line opens (or fails to) on this thread, inside the switch; a TCP port holds its
// socket before the connection is made and reports the connection later through its opened
// event: until then it is down.
TLinkState TDeviceLink::LinkStateOfDevice() const {
    const TModbusLine* line = LineInUse();
    if (line == nullptr) return TLinkState::NONE;
    const bool opened = line->Transport() == TModbusTransport::Serial && line->CanExchange();
    return opened ? TLinkState::UP : TLinkState::DOWN;
}

void TDeviceLink::SetLinkState(TLinkState State) {
    if (State == FLinkState) return;
    const TLinkState before = FLinkState;
    FLinkState = State;
    FHost.LinkChanged(before, State);
}

void TDeviceLink::ShowLinkFailure(const std::string& Text) {
    FHost.ShowOperatorError(Text);
    SetLinkState(TLinkState::DOWN);
}

// The value may have been read before the line was lost and delivered since: it lifts the link
// only while the port it came through is open.
void TDeviceLink::ValueReadWell() {
    const TModbusLine* line = LineInUse();
    if (FLinkState == TLinkState::DOWN && line != nullptr && line->CanExchange()) {
        SetLinkState(TLinkState::UP);
    }
}

void TDeviceLink::LineUp(TModbusLine& Line) {
    if (&Line == LineInUse()) SetLinkState(TLinkState::UP);
}

void TDeviceLink::LineDown(TModbusLine& Line, const std::string& Why) {
    if (&Line == LineInUse()) ShowLinkFailure(Why);
}

// The port is already switched off when it says so, and the device shows as none; the operator
// is told why.
void TDeviceLink::LineNotOpened(TModbusLine&, const std::string& Why) {
    FHost.ShowOperatorError(Why);
}

}  // namespace qorvil
