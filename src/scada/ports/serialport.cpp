#include "serialport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>
#include <thread>

#include "common/exceptions.h"
#include "scada/ports/messages.h"

namespace qorvil {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps errno across calls whose failure is of no interest, so that the OS error properties
// still tell the reason of the failure that matters.
class TKeepErrno {
public:
    TKeepErrno() : FSaved(errno) {}
    TKeepErrno(const TKeepErrno&) = delete;
    TKeepErrno& operator=(const TKeepErrno&) = delete;
    ~TKeepErrno() { errno = FSaved; }

private:
    int FSaved;
};

// --- port names -------------------------------------------------------------------------------

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() &&
           std::equal(Prefix.begin(), Prefix.end(), Text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

bool AllDigits(std::string_view Text) {
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// The n of "COM1" to "COM256" (any case, no leading zero); 0 for any other name.
int ComNumber(std::string_view Name) {
    if (!StartsWithNoCase(Name, "COM")) return 0;
    const std::string_view digits = Name.substr(3);
    if (!AllDigits(digits) || digits.size() > 3 || digits.front() == '0') return 0;
    const int number = std::stoi(std::string(digits));
    return number <= 256 ? number : 0;
}

// "tty" followed by letters, digits or underscores: ttyS0, ttyUSB0, ttyACM0, ttyAMA0.
bool IsBareTtyName(std::string_view Name) {
    return Name.size() > 3 && Name.starts_with("tty") &&
           std::all_of(Name.begin() + 3, Name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
           });
}

// An absolute path below /dev that cannot climb out of it.
bool IsDevicePath(std::string_view Name) {
    if (!Name.starts_with("/dev/") || Name.size() == 5) return false;
    size_t start = 1;
    while (start <= Name.size()) {
        const size_t end = std::min(Name.find('/', start), Name.size());
        const std::string_view part = Name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The device a port name stands for; empty when the name is not a serial device name.
std::string SerialDevicePath(std::string_view Name) {
    if (Name.find('\0') != std::string_view::npos) return {};
    if (const int number = ComNumber(Name); number > 0) {
        return "/dev/ttyS" + std::to_string(number - 1);
    }
    if (IsBareTtyName(Name)) return "/dev/" + std::string(Name);
    if (IsDevicePath(Name)) return std::string(Name);
    return {};
}

// --- line settings ----------------------------------------------------------------------------
// One table per setting gives both its text in the line description and what it sets on the
// line, so the two cannot disagree.

template <class E, class B>
struct TSettingEntry {
    E Value;
    const char* Text;
    B Bits;  // the speed, or the control flags
};

constexpr TSettingEntry<TSerialBaudRate, speed_t> BaudTable[] = {
    {TSerialBaudRate::br110, "baud=110 ", B110},
    {TSerialBaudRate::br300, "baud=300 ", B300},
    {TSerialBaudRate::br600, "baud=600 ", B600},
    {TSerialBaudRate::br1200, "baud=1200 ", B1200},
    {TSerialBaudRate::br2400, "baud=2400 ", B2400},
    {TSerialBaudRate::br4800, "baud=4800 ", B4800},
    {TSerialBaudRate::br9600, "baud=9600 ", B9600},
    {TSerialBaudRate::br19200, "baud=19200 ", B19200},
    {TSerialBaudRate::br38400, "baud=38400 ", B38400},
    {TSerialBaudRate::br57600, "baud=57600 ", B57600},
    {TSerialBaudRate::br115200, "baud=115200 ", B115200},
};

constexpr TSettingEntry<TSerialParity, tcflag_t> ParityTable[] = {
    {TSerialParity::spNone, "parity=N ", 0},
    {TSerialParity::spOdd, "parity=O ", PARENB | PARODD},
    {TSerialParity::spEven, "parity=E ", PARENB},
};

constexpr TSettingEntry<TSerialStopBits, tcflag_t> StopTable[] = {
    {TSerialStopBits::sb1, "stop=1 ", 0},
    {TSerialStopBits::sb2, "stop=2 ", CSTOPB},
};

constexpr TSettingEntry<TSerialDataBits, tcflag_t> DataTable[] = {
    {TSerialDataBits::db5, "data=5", CS5},
    {TSerialDataBits::db6, "data=6", CS6},
    {TSerialDataBits::db7, "data=7", CS7},
    {TSerialDataBits::db8, "data=8", CS8},
};

template <class E, class B, size_t N>
const TSettingEntry<E, B>* FindSetting(const TSettingEntry<E, B> (&Table)[N], E V) {
    for (const auto& entry : Table) {
        if (entry.Value == V) return &entry;
    }
    return nullptr;
}

// The entry of V; a value outside its enumeration is taken as the setting's default.
template <class E, class B, size_t N>
const TSettingEntry<E, B>& SettingOrDefault(const TSettingEntry<E, B> (&Table)[N], E V, E Default) {
    const auto* entry = FindSetting(Table, V);
    return entry != nullptr ? *entry : *FindSetting(Table, Default);
}

const auto& BaudEntry(TSerialBaudRate V) {
    return SettingOrDefault(BaudTable, V, TSerialBaudRate::br19200);
}
const auto& ParityEntry(TSerialParity V) {
    return SettingOrDefault(ParityTable, V, TSerialParity::spNone);
}
const auto& StopEntry(TSerialStopBits V) {
    return SettingOrDefault(StopTable, V, TSerialStopBits::sb1);
}
const auto& DataEntry(TSerialDataBits V) {
    return SettingOrDefault(DataTable, V, TSerialDataBits::db8);
}

// Whether the line can be set to V. The line is set straight from the tables above rather than
// by parsing the description, so a value the tables do not know is what the system refuses.
bool IsKnownSetting(TSerialBaudRate V) { return FindSetting(BaudTable, V) != nullptr; }
bool IsKnownSetting(TSerialParity V) { return FindSetting(ParityTable, V) != nullptr; }
bool IsKnownSetting(TSerialStopBits V) { return FindSetting(StopTable, V) != nullptr; }
bool IsKnownSetting(TSerialDataBits V) { return FindSetting(DataTable, V) != nullptr; }

constexpr tcflag_t LineFlagsMask = CSIZE | PARENB | PARODD | CSTOPB;

// --- waiting ----------------------------------------------------------------------------------

// Milliseconds left until Deadline, rounded up so that a wait never ends just short of it.
int MillisecondsUntil(Clock::time_point Deadline) {
    const auto left = Deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

enum class TWaitOutcome { Ready, TimedOut, Failed };

// Waits until Handle is ready for Events or Deadline passes. A hung-up or failed device counts
// as ready, so that the read or write that follows meets the error and reports it.
TWaitOutcome WaitForDevice(int Handle, short Events, Clock::time_point Deadline) {
    for (;;) {
        pollfd fd{Handle, Events, 0};
        const int n = ::poll(&fd, 1, MillisecondsUntil(Deadline));
        if (n > 0) return TWaitOutcome::Ready;
        if (n == 0) return TWaitOutcome::TimedOut;
        if (errno != EINTR) return TWaitOutcome::Failed;
    }
}

struct TTransfer {
    size_t Count = 0;
    bool Failed = false;  // the device reported an error or went away
    int Error = 0;        // errno of the failure
};

// One read attempt: gathers bytes into Buffer until it is full or Deadline passes.
TTransfer ReadAttempt(int Handle, std::span<uint8_t> Buffer, Clock::time_point Deadline) {
    TTransfer done;
    while (done.Count < Buffer.size()) {
        const TWaitOutcome wait = WaitForDevice(Handle, POLLIN, Deadline);
        if (wait == TWaitOutcome::TimedOut) break;
        if (wait == TWaitOutcome::Failed) {
            done.Failed = true;
            done.Error = errno;
            break;
        }
        const ssize_t n = ::read(Handle, Buffer.data() + done.Count, Buffer.size() - done.Count);
        if (n > 0) {
            done.Count += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            // Nothing to read from a descriptor that polled readable: the line hung up (the
            // read answers 0), or the device failed (EIO once a pseudo-terminal's far end went).
            if (n == 0) errno = EIO;
            done.Failed = true;
            done.Error = errno;
            break;
        }
    }
    return done;
}

// The most bytes one read drops.
constexpr size_t DropBatch = 256;

// Reads and drops a batch of what has arrived on a line that polled readable.
TTransfer DropArrivedBytes(int Handle) {
    TTransfer dropped;
    uint8_t scrap[DropBatch];
    ssize_t n = 0;
    do {
        n = ::read(Handle, scrap, sizeof scrap);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        dropped.Count = static_cast<size_t>(n);
    } else if (n == 0 || errno != EAGAIN) {
        // As in a read attempt: nothing to read from a line that polled readable is a hang-up.
        dropped.Failed = true;
        dropped.Error = n == 0 ? EIO : errno;
    }
    return dropped;
}

// Writes Bytes until all have left or Deadline passes.
TTransfer WriteAll(int Handle, std::span<const uint8_t> Bytes, Clock::time_point Deadline) {
    TTransfer done;
    while (done.Count < Bytes.size()) {
        const ssize_t n = ::write(Handle, Bytes.data() + done.Count, Bytes.size() - done.Count);
        if (n > 0) {
            done.Count += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const TWaitOutcome wait = WaitForDevice(Handle, POLLOUT, Deadline);
            if (wait == TWaitOutcome::TimedOut) break;
            if (wait == TWaitOutcome::Ready) continue;
        }
        done.Failed = true;
        done.Error = errno;
        break;
    }
    return done;
}

// A real-time signal that nothing else handles, given a handler that does nothing and, above all,
// no SA_RESTART, so that a wait it interrupts ends with EINTR instead of resuming. 0 when every
// such signal is taken.
int DrainAlarmSignal() {
    static const int signal = [] {
        for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate) {
            struct sigaction current {};
            if (::sigaction(candidate, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction wake {};
            wake.sa_handler = [](int) {};
            ::sigemptyset(&wake.sa_mask);
            if (::sigaction(candidate, &wake, nullptr) == 0) return candidate;
        }
        return 0;
    }();
    return signal;
}

// Signals the calling thread at Deadline, and every few milliseconds after it until it goes (a
// signal that came just before the wait began would leave the wait to the next one). For the
// one wait of the line that takes no time limit of its own.
class TDrainAlarm {
public:
    explicit TDrainAlarm(Clock::time_point Deadline) {
        TKeepErrno keep;
        const int signal = DrainAlarmSignal();
        if (signal == 0) return;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id
        if (::timer_create(CLOCK_MONOTONIC, &event, &FTimer) != 0) return;
        // The steady clock is CLOCK_MONOTONIC.
        const auto at =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline.time_since_epoch());
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(at.count() / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(at.count() % 1000000000);
        when.it_interval.tv_nsec = 5000000;
        if (::timer_settime(FTimer, TIMER_ABSTIME, &when, nullptr) != 0) {
            ::timer_delete(FTimer);
            return;
        }
        FArmed = true;
    }
    ~TDrainAlarm() {
        if (!FArmed) return;
        TKeepErrno keep;
        ::timer_delete(FTimer);
    }
    TDrainAlarm(const TDrainAlarm&) = delete;
    TDrainAlarm& operator=(const TDrainAlarm&) = delete;

    bool Armed() const { return FArmed; }

private:
    timer_t FTimer{};
    bool FArmed = false;
};

// Waits until the bytes handed to the line have left it, at most until Deadline; Count tells
// how many had not left when the time ran out.
TTransfer DrainAll(int Handle, Clock::time_point Deadline, std::chrono::microseconds CharTime) {
    // A device that cannot tell what it still holds is not a device that failed.
    const auto unsupported = [](int Error) { return Error == ENOTTY || Error == EINVAL; };
    TTransfer drain;
    for (;;) {
        int queued = 0;
        if (::ioctl(Handle, TIOCOUTQ, &queued) != 0) {
            if (unsupported(errno)) break;
            drain.Failed = true;
            drain.Error = errno;
            return drain;
        }
        if (queued <= 0) break;
        const auto now = Clock::now();
        if (now >= Deadline) {
            drain.Count = static_cast<size_t>(queued);
            return drain;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(CharTime * queued, Deadline - now));
    }
    // The driver's queue is empty; tcdrain waits for the last characters in the hardware, a
    // few character times unless the transmitter stalls (an adapter that stopped taking data).
    // It takes no time limit, so an alarm ends its wait at Deadline; without one the last
    // characters are not waited for rather than risk waiting for good.
    const TDrainAlarm alarm(Deadline);
    if (!alarm.Armed()) return drain;
    while (::tcdrain(Handle) != 0) {
        if (errno == EINTR && Clock::now() < Deadline) continue;  // another signal
        if (errno == EINTR) {
            drain.Count = 1;  // how many are still in the hardware cannot be told; some are
            break;
        }
        if (unsupported(errno)) break;
        drain.Failed = true;
        drain.Error = errno;
        break;
    }
    return drain;
}

// Whether the device reports itself gone (hang-up, error, descriptor no longer valid) without
// reading from it or waiting.
bool LineHungUp(int Handle) {
    TKeepErrno keep;
    pollfd fd{Handle, 0, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

constexpr int32_t BaudValues[] = {110,  300,   600,   1200,  2400,  4800,
                                  9600, 19200, 38400, 57600, 115200};

int32_t BaudValue(TSerialBaudRate V) {
    const auto i = static_cast<size_t>(BaudEntry(V).Value);
    return BaudValues[i];
}

// Above this speed the silence between frames is a fixed time instead of 3.5 characters (Modbus
// over serial line, V1.02, section 2.5.1.1: 1.75 ms above 19200 baud).
constexpr int32_t FixedSilenceAbove = 19200;
constexpr std::chrono::microseconds FixedInterFrameSilence{1750};

constexpr int32_t DefaultReopenInterval = 1000;

// The longest RTU frame: a line busy for longer than it takes (plus Timeout) is not a reply
// coming to its end but a line that will not fall silent.
constexpr size_t LongestFrame = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------

TSerialPortDriver::TSerialPortDriver(TComponent* AOwner)
    : TCommPortDriver(AOwner),
      FReopenThread(
          std::make_unique<TConnectThread>(TConnectEvent(this, &TSerialPortDriver::CheckLine),
                                           TConnectEvent(this, &TSerialPortDriver::ConnectLine),
                                           TConnectEvent(this, &TSerialPortDriver::DisconnectLine),
                                           TConnectEvent(this, &TSerialPortDriver::ReopenLine))) {
    FExclusiveDevice = true;
    FReopenThread->SetReconnectInterval(DefaultReopenInterval);
    FReopenThread->WakeUp();
}

TSerialPortDriver::~TSerialPortDriver() {
    ShutdownPort();
    // Closed and no longer active: the thread's hooks find nothing to do until it ends.
    FReopenThread.reset();
}

// --- properties -------------------------------------------------------------------------------

std::string TSerialPortDriver::COMPort() {
    std::lock_guard lock(PPortNameCS);
    return PPortName;
}

void TSerialPortDriver::SetCOMPort(const std::string& V) {
    DoExceptionInActive();
    std::string name;
    if (ComExist(V)) {
        name = V;
    } else if (V != "(none)" && !V.empty()) {
        throw Exception(V + ": " + SSerialPortNotExists);
    }
    std::lock_guard lock(PPortNameCS);
    PPortName = std::move(name);
}

void TSerialPortDriver::SetTimeout(int32_t V) {
    DoExceptionInActive();
    PTimeout.store(V);
}

void TSerialPortDriver::SetWriteReadDelay(int32_t V) {
    DoExceptionInActive();
    PRWTimeout.store(V);
}

template <class E>
void TSerialPortDriver::SetLineSetting(std::atomic<E>& Setting, E V) {
    DoExceptionInActive();
    if (IsKnownSetting(V)) {
        Setting.store(V);
        return;
    }
    errno = EINVAL;
    RefreshLastOSError();
    throw Exception(SInvalidMode);
}

void TSerialPortDriver::SetBaundRate(TSerialBaudRate V) { SetLineSetting(PBaundRate, V); }
void TSerialPortDriver::SetDataBits(TSerialDataBits V) { SetLineSetting(PDataBits, V); }
void TSerialPortDriver::SetStopBits(TSerialStopBits V) { SetLineSetting(PStopBits, V); }
void TSerialPortDriver::SetParity(TSerialParity V) { SetLineSetting(PParity, V); }

std::string TSerialPortDriver::MakeDCBString() const {
    return std::string(BaudEntry(BaudRate()).Text) + ParityEntry(Paridade()).Text +
           StopEntry(StopBits()).Text + DataEntry(DataBits()).Text;
}

bool TSerialPortDriver::ComExist(const std::string& V) const {
    return AcceptAnyPortName() || !SerialDevicePath(V).empty();
}

// The setters refuse line settings outside their enumerations, so only the name can be wrong.
bool TSerialPortDriver::ComSettingsOK() { return ComExist(COMPort()); }

std::chrono::milliseconds TSerialPortDriver::TimeLimit() const {
    // A negative limit would make every wait endless; it counts as "do not wait".
    return std::chrono::milliseconds(std::max<int32_t>(0, Timeout()));
}

std::chrono::microseconds TSerialPortDriver::CharacterTime() const {
    const int dataBits = 5 + static_cast<int>(DataEntry(DataBits()).Value);
    const int parityBits = Paridade() == TSerialParity::spNone ? 0 : 1;
    const int stopBits = StopBits() == TSerialStopBits::sb2 ? 2 : 1;
    const int64_t bits = 1 + dataBits + parityBits + stopBits;
    const int64_t baud = BaudValue(BaudRate());
    return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud);
}

std::chrono::microseconds TSerialPortDriver::InterFrameSilence() const {
    if (BaudValue(BaudRate()) > FixedSilenceAbove) return FixedInterFrameSilence;
    return CharacterTime() * 7 / 2;
}

Clock::duration TSerialPortDriver::TransferLimit(size_t Count) const {
    return TimeLimit() + CharacterTime() * static_cast<int64_t>(Count);
}

bool TSerialPortDriver::ReallyActive() { return PActive.load() && PPortHandle.load() >= 0; }

// --- opening and closing ----------------------------------------------------------------------

void TSerialPortDriver::PortStart(bool& Ok) {
    if (PPortHandle.load() >= 0) {
        Ok = true;
        return;
    }
    Ok = OpenDevice();
    if (!Ok) return;
    InternalClearAllBuffers();
    FLineLastBusy = Clock::now();
    // From now on the line is watched and, once lost, reopened.
    FReopenThread->Post(TConnectThread::Connect);
}

bool TSerialPortDriver::OpenDevice() {
    const std::string name = COMPort();
    // A refused name leaves errno alone: there is no system reason to report.
    if (!ComExist(name)) return false;
    std::string path = SerialDevicePath(name);
    if (path.empty()) path = name;  // taken as given under AcceptAnyPortName

    const int handle = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return false;
    // The device is for one user at a time: a second port (of this or another program that
    // honours the lock) cannot open it while this one has it.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) return FailOpening(handle);

    // The kernel keeps the line's buffer sizes itself; there are no queue sizes to ask for.
    termios current{};
    if (::tcgetattr(handle, &current) != 0) return FailOpening(handle);  // not a terminal
    if (BackupPortSettings()) PSavedDCB = current;

    PDCB = LineSettingsOver(current);
    if (::tcsetattr(handle, TCSANOW, &PDCB) != 0) return FailOpening(handle);
    // tcsetattr succeeds when any part of the request was taken; a line that quietly kept
    // another speed would garble every exchange, so it counts as refused. The framing is not
    // compared: pseudo-terminals (virtual ports) always report 8 data bits without parity.
    termios applied{};
    if (::tcgetattr(handle, &applied) != 0) return FailOpening(handle);
    if (cfgetospeed(&applied) != cfgetospeed(&PDCB) ||
        cfgetispeed(&applied) != cfgetispeed(&PDCB)) {
        errno = EINVAL;
        return FailOpening(handle);
    }
    // The time limits need nothing on the device: VMIN and VTIME are 0 and every wait polls.
    PPortHandle.store(handle);
    return true;
}

bool TSerialPortDriver::FailOpening(int Handle) {
    TKeepErrno keep;
    if (PSavedDCB) ::tcsetattr(Handle, TCSANOW, &*PSavedDCB);
    PSavedDCB.reset();
    ::close(Handle);
    return false;
}

// Raw bytes both ways with the chosen speed and framing, no flow control, modem lines ignored;
// a read never blocks (VMIN and VTIME 0), waits are done by polling.
termios TSerialPortDriver::LineSettingsOver(const termios& Current) const {
    termios line = Current;
    ::cfmakeraw(&line);
    line.c_iflag &= ~(IXOFF | IXANY | INPCK);
    line.c_cflag &= ~(LineFlagsMask | CRTSCTS | CMSPAR);
    line.c_cflag |= CREAD | CLOCAL | DataEntry(DataBits()).Bits | ParityEntry(Paridade()).Bits |
                    StopEntry(StopBits()).Bits;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    const speed_t speed = BaudEntry(BaudRate()).Bits;
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    return line;
}

void TSerialPortDriver::PortStop(bool& Ok) {
    Ok = true;
    // Also a lost line: no more attempts to reopen it.
    FReopenThread->Post(TConnectThread::Disconnect);
    const int handle = PPortHandle.exchange(-1);
    if (handle < 0) return;
    {
        // Lines without modem control (pseudo-terminals) refuse these calls; closing goes on.
        TKeepErrno keep;
        int modemLines = TIOCM_RTS | TIOCM_DTR;
        ::ioctl(handle, TIOCMBIC, &modemLines);
        if (PSavedDCB) ::tcsetattr(handle, TCSANOW, &*PSavedDCB);
        // Closing waits for output still queued (up to half a minute on a serial device):
        // what has not left by now is held up by a stalled transmitter and is given up.
        ::tcflush(handle, TCOFLUSH);
        ::close(handle);
    }
    PSavedDCB.reset();
}

// --- a line that goes and comes back ----------------------------------------------------------

void TSerialPortDriver::LoseLine() {
    const int handle = PPortHandle.exchange(-1);
    if (handle < 0) return;
    RefreshLastOSError();  // why the line was lost
    {
        TKeepErrno keep;
        ::close(handle);
    }
    // The settings of a device that went away have nothing left to be restored on.
    PSavedDCB.reset();
    CommPortDisconected();
    FReopenThread->Post(TConnectThread::NotifyDisconnect);
}

// A hang-up is noticed also while no exchange runs, so the loss is reported when it happens. A
// line in use is left to its exchanges, which meet the loss themselves: the check acts only on a
// line it has found hung up twice in a row with no exchange in between.
void TSerialPortDriver::CheckLine(bool& Ok) {
    const int handle = PPortHandle.load();
    Ok = handle >= 0;
    if (!Ok) return;
    const TIdleLoss seen{handle, FExchanges.load()};
    if (!LineHungUp(handle)) {
        FLossSeen.reset();
        return;
    }
    if (FLossSeen != seen) {
        FLossSeen = seen;
        return;
    }
    FLossSeen.reset();
    std::lock_guard exchange(PIOCmdCS);
    // Looked at again under the lock: the port may have closed or reopened the line meanwhile.
    if (PPortHandle.load() == handle && LineHungUp(handle)) {
        errno = EIO;
        LoseLine();
    }
    Ok = PPortHandle.load() >= 0;
}

void TSerialPortDriver::ConnectLine(bool& Ok) { Ok = PPortHandle.load() >= 0; }

// The port opens and closes the line itself (opening must answer at once whether it worked).
void TSerialPortDriver::DisconnectLine(bool& Ok) { Ok = true; }

// A failed attempt raises nothing: the loss was reported once, and the attempts go on quietly
// every ReconnectInterval (LastOSErrorNumber tells why the last one failed).
void TSerialPortDriver::ReopenLine(bool& Ok) {
    std::lock_guard exchange(PIOCmdCS);
    Ok = true;
    // Closed by the application meanwhile, or back already.
    if (!PActive.load() || PPortHandle.load() >= 0) return;
    errno = 0;
    Ok = OpenDevice();
    RefreshLastOSError();
    if (!Ok) return;
    InternalClearAllBuffers();
    FLineLastBusy = Clock::now();
    CommPortOpened();
}

// --- exchanges --------------------------------------------------------------------------------

void TSerialPortDriver::Read(TIOPacket* Packet) {
    const uint32_t allowed = Packet->ReadRetries;
    Packet->Received = 0;
    Packet->ReadRetries = 0;
    const int handle = PPortHandle.load();
    if (handle < 0) {
        // Closed or lost between the exchange's check and now: as for a port that is not open.
        Packet->ReadIOResult = TIOResult::iorNotReady;
        return;
    }
    ++FExchanges;
    if (Packet->BufferToRead.size() < Packet->ToRead) Packet->BufferToRead.resize(Packet->ToRead);
    const std::span<uint8_t> buffer(Packet->BufferToRead.data(), Packet->ToRead);

    // Every attempt counts, whether or not bytes arrived in it. Each waits for what is still
    // expected to cross the line, plus Timeout.
    TTransfer got;
    uint32_t attempts = 0;
    while (Packet->Received < Packet->ToRead && attempts < allowed && !got.Failed) {
        const auto deadline = Clock::now() + TransferLimit(Packet->ToRead - Packet->Received);
        got = ReadAttempt(handle, buffer.subspan(Packet->Received), deadline);
        Packet->Received += static_cast<uint32_t>(got.Count);
        if (got.Count > 0) FLineLastBusy = Clock::now();
        ++attempts;
    }
    Packet->ReadRetries = attempts;

    if (got.Failed) {
        Packet->ReadIOResult = TIOResult::iorPortError;
    } else if (Packet->Received < Packet->ToRead) {
        Packet->ReadIOResult = TIOResult::iorTimeOut;
    } else {
        Packet->ReadIOResult = TIOResult::iorOK;
    }
    // CommError also clears the device buffers when ClearBuffersOnCommErrors is set.
    if (Packet->ReadIOResult != TIOResult::iorOK) CommError(false, Packet->ReadIOResult);
    if (got.Failed) {
        errno = got.Error;
        LoseLine();
    }
}

void TSerialPortDriver::Write(TIOPacket* Packet) {
    Packet->Written = 0;
    const int handle = PPortHandle.load();
    if (handle < 0) {
        Packet->WriteIOResult = TIOResult::iorNotReady;
        return;
    }
    ++FExchanges;
    // A request sent into a reply still on its way (one that came after its time-out) would
    // collide with it, and the reply's tail would be taken for the answer: the line is heard
    // until it falls silent first. A line that stays busy (a device that does not stop talking)
    // takes no request: nothing is sent and the exchange fails as a fault of the line.
    const TLineHeard heard = AwaitQuietLine(handle);
    if (heard != TLineHeard::Quiet) {
        const int error = errno;
        Packet->WriteIOResult = TIOResult::iorPortError;
        CommError(true, Packet->WriteIOResult);
        if (heard == TLineHeard::Failed) {
            errno = error;
            LoseLine();
        }
        return;
    }
    const size_t count = std::min<size_t>(Packet->ToWrite, Packet->BufferToWrite.size());
    const auto deadline = Clock::now() + TransferLimit(count);
    // Tried once: WriteRetries is not used by this port. The write is done when its bytes have
    // left the line, so that the reply window opens only then and a broadcast is not reported
    // sent while it still waits in a queue.
    TTransfer sent = WriteAll(handle, std::span(Packet->BufferToWrite.data(), count), deadline);
    if (!sent.Failed && sent.Count == count) {
        const TTransfer unsent = DrainAll(handle, deadline, CharacterTime());
        sent.Failed = unsent.Failed;
        sent.Error = unsent.Error;
        sent.Count -= std::min(sent.Count, unsent.Count);
    }
    FLineLastBusy = Clock::now();
    Packet->Written = static_cast<uint32_t>(sent.Count);

    if (sent.Failed) {
        Packet->WriteIOResult = TIOResult::iorPortError;
    } else if (Packet->Written < Packet->ToWrite) {
        Packet->WriteIOResult = TIOResult::iorTimeOut;
    } else {
        Packet->WriteIOResult = TIOResult::iorOK;
    }
    if (Packet->WriteIOResult != TIOResult::iorOK) CommError(true, Packet->WriteIOResult);
    if (sent.Failed) {
        errno = sent.Error;
        LoseLine();
    }
}

TSerialPortDriver::TLineHeard TSerialPortDriver::AwaitQuietLine(int Handle) {
    const auto giveUp = Clock::now() + TransferLimit(LongestFrame);
    for (;;) {
        // Once the silence has been kept, the wait only looks for bytes that waited unread: they
        // may have come a moment ago, so they count as activity now.
        const auto quietFrom = FLineLastBusy + InterFrameSilence();
        switch (WaitForDevice(Handle, POLLIN, std::min(quietFrom, giveUp))) {
            case TWaitOutcome::TimedOut:
                return Clock::now() >= quietFrom ? TLineHeard::Quiet : TLineHeard::Busy;
            case TWaitOutcome::Failed:
                return TLineHeard::Failed;
            case TWaitOutcome::Ready:
                break;
        }
        if (Clock::now() >= giveUp) return TLineHeard::Busy;
        const TTransfer dropped = DropArrivedBytes(Handle);
        if (dropped.Failed) {
            errno = dropped.Error;
            return TLineHeard::Failed;
        }
        if (dropped.Count > 0) FLineLastBusy = Clock::now();
    }
}

// The serial port keeps its own fixed pause; the exchange's DelayBetweenCommand is not used.
void TSerialPortDriver::NeedSleepBetweenRW() {
    const int32_t delay = WriteReadDelay();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

// Discards what waits in both directions (after a failed exchange). Output is dropped, not
// drained first: a stalled line would hold the exchange lock until the drain's time ran out.
void TSerialPortDriver::ClearAllBuffers() {
    const int handle = PPortHandle.load();
    if (handle < 0) return;
    TKeepErrno keep;
    ::tcflush(handle, TCOFLUSH);
    DropWaitingInput(handle);
}

void TSerialPortDriver::DiscardInput() {
    const int handle = PPortHandle.load();
    if (handle < 0) return;
    TKeepErrno keep;
    DropWaitingInput(handle);
}

// Read rather than flushed, so that the port knows whether anything was there: bytes found
// waiting may be the start of a reply still on its way, and the next request keeps its silence
// from them.
void TSerialPortDriver::DropWaitingInput(int Handle) {
    // Bounded by twice what the line's input queue holds, for a device that never stops. With
    // nothing waiting a read fails (EAGAIN) or answers 0; failures are met by the exchange.
    constexpr int MaxBatches = 64;
    bool found = false;
    for (int i = 0; i < MaxBatches; ++i) {
        const TTransfer dropped = DropArrivedBytes(Handle);
        if (dropped.Count > 0) found = true;
        if (dropped.Failed || dropped.Count < DropBatch) break;
    }
    if (found) FLineLastBusy = Clock::now();
}

std::string SerialPortDevicePath(std::string_view Name) { return SerialDevicePath(Name); }

}  // namespace qorvil
