#include "app/closesignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <array>
#include <cerrno>

namespace qorvil {

namespace {

// A signal handler may do next to nothing: it writes one byte into a pipe, and the event loop
// reads it and closes the window.
std::array<int, 2> SignalPipe{-1, -1};
struct sigaction PreviousTerm {};
struct sigaction PreviousInt {};

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TCloseOnSignals::TCloseOnSignals(QWidget& Window) : FWindow(Window) {
    if (pipe2(SignalPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    FNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        FWindow.close();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &PreviousTerm);
    sigaction(SIGINT, &action, &PreviousInt);
}

TCloseOnSignals::~TCloseOnSignals() {
    if (FNotifier == nullptr) return;
    sigaction(SIGTERM, &PreviousTerm, nullptr);
    sigaction(SIGINT, &PreviousInt, nullptr);
    close(SignalPipe[0]);
    close(SignalPipe[1]);
    SignalPipe = {-1, -1};
}

}  // namespace qorvil
