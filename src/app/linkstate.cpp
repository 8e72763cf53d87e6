// The main window's link indicator and the operator's error line in the status strip, both also
// recorded in the history.

#include <QLabel>
#include <QTime>
#include <QTimer>

#include "app/mainwindow.h"
#include "history/historyrows.h"

namespace qorvil {

// The indicator is green exactly while the link is up; a page that has read LINK hears of every
// change. The error line says why the link went down until it is up again.
void TForm1::LinkChanged(TLinkState Before, TLinkState Now) {
    SetCommOk(Now == TLinkState::UP);
    if (Now == TLinkState::UP && Before == TLinkState::DOWN) ClearOperatorError();
    FPageBridge.LinkChanged(Now);
    RecordLink("", Now);
}

void TForm1::RecordLink(const std::string& Device, TLinkState Now) {
    if (FHistory == nullptr) return;
    FHistory->Event(Device, Now == TLinkState::UP ? EventLinkUp : EventLinkDown,
                    LinkStateText(Now));
}

void TForm1::ShowOperatorError(const std::string& Text) { ShowDeviceError("", Text); }

// The latest error with the time it happened, for at most ErrorShownFor. The same error again
// while it is shown (a register the device keeps refusing, read every second) keeps the time it
// first happened, and is recorded once.
void TForm1::ShowDeviceError(const std::string& Device, const std::string& Text) {
    const QString text = QString::fromStdString(Text);
    if (FErrorTimer->isActive() && FShownError == text) return;
    FShownError = text;
    paLastError->setText(QTime::currentTime().toString("HH:mm:ss") + " " + text);
    FErrorTimer->start();
    if (FHistory != nullptr) FHistory->Event(Device, EventError, Text);
}

void TForm1::ClearOperatorError() {
    FErrorTimer->stop();
    FShownError.clear();
    paLastError->clear();
}

}  // namespace qorvil
