// The main window's link state (the page's LINK variable and the link indicator) and the
// operator's error line in the status strip.

#include <QLabel>
#include <QTime>
#include <QTimer>

#include "app/mainwindow.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"

namespace qorvil {

// The serial line opens (or fails to) on this thread, inside the switch; a TCP port holds its
// socket before the connection is made and reports the connection later through its opened
// event: until then it is down.
TLinkState TForm1::LinkStateOfDevice() const {
    if (SerialPortDriver1->Active()) {
        return SerialPortDriver1->ReallyActive() ? TLinkState::UP : TLinkState::DOWN;
    }
    return TCP_UDPPort1->Active() ? TLinkState::DOWN : TLinkState::NONE;
}

bool TForm1::DevicePortReallyOpen() const {
    if (SerialPortDriver1->Active()) return SerialPortDriver1->ReallyActive();
    return TCP_UDPPort1->Active() && TCP_UDPPort1->ReallyActive();
}

// The indicator is green exactly while the link is up; a page that has read LINK hears of every
// change. The error line says why the link went down until it is up again.
void TForm1::SetLinkState(TLinkState State) {
    if (State == FLinkState) return;
    const TLinkState before = FLinkState;
    FLinkState = State;
    SetCommOk(State == TLinkState::UP);
    if (State == TLinkState::UP && before == TLinkState::DOWN) ClearOperatorError();
    FPageBridge.LinkChanged(State);
}

// A fresh value read well: the device answers. The value may have been read before the line was
// lost and delivered since: it lifts the link only while the port it came through is open.
void TForm1::ValueReadWell() {
    if (FLinkState == TLinkState::DOWN && DevicePortReallyOpen()) SetLinkState(TLinkState::UP);
}

void TForm1::ShowLinkFailure(const std::string& Text) {
    ShowOperatorError(Text);
    SetLinkState(TLinkState::DOWN);
}

// The latest error with the time it happened, for at most ErrorShownFor. The same error again
// while it is shown (a register the device keeps refusing, read every second) keeps the time it
// first happened.
void TForm1::ShowOperatorError(const std::string& Text) {
    const QString text = QString::fromStdString(Text);
    if (FErrorTimer->isActive() && FShownError == text) return;
    FShownError = text;
    paLastError->setText(QTime::currentTime().toString("HH:mm:ss") + " " + text);
    FErrorTimer->start();
}

void TForm1::ClearOperatorError() {
    FErrorTimer->stop();
    FShownError.clear();
    paLastError->clear();
}

}  // namespace qorvil
