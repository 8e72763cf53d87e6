#pragma once
// The serial port: one serial line of the machine, opened raw with a baud rate, parity, data bits
// and stop bits, under the Modbus RTU driver. The line's timing follows its speed:
// - a write ends when its bytes have left the line (drained), not when they are queued;
// - before a write the line has been heard quiet for 3.5 character times (1.75 ms above 19200
//   baud; Modbus over serial line, V1.02, section 2.5.1.1), the gap by which the devices on a
//   serial bus tell one frame from the next: what
//   arrives meanwhile (a reply that came late) is dropped, and a line that will not fall silent
//   takes no request;
// - a read attempt waits the transmission time of the bytes still expected plus Timeout;
// - a fixed pause (WriteReadDelay) separates the write and the read of an exchange.
// A line that goes away while open (a USB adapter pulled: hang-up, EIO) is a lost line: the
// descriptor is closed, the loss is reported once (disconnected event) and the device is reopened
// every ReconnectInterval until it is back, when the opened event is raised again.
//
// Port names: "COMn" (any case) is /dev/ttyS(n-1), a bare name such as "ttyUSB0" is
// /dev/ttyUSB0, and an absolute /dev/... path is used as it is; with AcceptAnyPortName any name
// is taken and opened as given.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scada/ports/commport.h"
#include "scada/ports/connectthread.h"

namespace qorvil {

enum class TSerialBaudRate : int32_t {
    br110 = 0,
    br300 = 1,
    br600 = 2,
    br1200 = 3,
    br2400 = 4,
    br4800 = 5,
    br9600 = 6,
    br19200 = 7,
    br38400 = 8,
    br57600 = 9,
    br115200 = 10,
};

enum class TSerialDataBits : int32_t { db5 = 0, db6 = 1, db7 = 2, db8 = 3 };
enum class TSerialStopBits : int32_t { sb1 = 0, sb2 = 1 };
enum class TSerialParity : int32_t { spNone = 0, spOdd = 1, spEven = 2 };

// The device a port name stands for: "COMn" is /dev/ttyS(n-1), a bare "tty..." name the device
// of that name in /dev, a path below /dev itself; empty for any other name.
std::string SerialPortDevicePath(std::string_view Name);

class TSerialPortDriver : public TCommPortDriver {
public:
    explicit TSerialPortDriver(TComponent* AOwner);
    ~TSerialPortDriver() override;

    // The setters below raise "Cannot change the communication port properties while it's
    // active!" while the port is open.

    std::string COMPort();
    // Takes a name ComExist accepts; "(none)" or an empty name means no port. Any other name
    // raises "<name>: Serial port does not exists!".
    void SetCOMPort(const std::string& V);

    // Milliseconds one read attempt, and a whole write, may take beyond the transmission time of
    // their bytes. A negative value counts as 0.
    int32_t Timeout() const { return PTimeout.load(); }
    void SetTimeout(int32_t V);
    // Milliseconds between the end of the write and the start of the read of an exchange.
    int32_t WriteReadDelay() const { return PRWTimeout.load(); }
    void SetWriteReadDelay(int32_t V);

    // A line setting outside its enumeration is refused with "Invalid mode!": the old value
    // stays and the OS error properties tell EINVAL.
    TSerialBaudRate BaudRate() const { return PBaundRate.load(); }
    void SetBaundRate(TSerialBaudRate V);
    TSerialDataBits DataBits() const { return PDataBits.load(); }
    void SetDataBits(TSerialDataBits V);
    TSerialStopBits StopBits() const { return PStopBits.load(); }
    void SetStopBits(TSerialStopBits V);
    TSerialParity Paridade() const { return PParity.load(); }
    void SetParity(TSerialParity V);

    // Save the line's settings on opening and put them back on closing. Taking effect at the
    // next opening: a port opened without a saved copy restores nothing when it closes.
    bool BackupPortSettings() const { return PBackupPortSettings.load(); }
    void SetBackupPortSettings(bool V) { PBackupPortSettings.store(V); }
    bool AcceptAnyPortName() const { return PAcceptAnyPortName.load(); }
    void SetAcceptAnyPortName(bool V) { PAcceptAnyPortName.store(V); }

    // Milliseconds between attempts to reopen a lost line [1000]; below 100 counts as 100.
    int32_t ReconnectInterval() const { return FReopenThread->ReconnectInterval(); }
    void SetReconnectInterval(int32_t V) { FReopenThread->SetReconnectInterval(V); }

    // Time one character takes on the line with the current settings: start bit, data bits,
    // parity bit if any, stop bits.
    std::chrono::microseconds CharacterTime() const;
    // Silence the line keeps before a frame is sent.
    std::chrono::microseconds InterFrameSilence() const;

    // Open and not lost: the device can exchange now. Never waits for an exchange in progress.
    bool ReallyActive() override;

    // The line description, e.g. "baud=19200 parity=N stop=1 data=8"; a value outside its
    // enumeration is described as that setting's default.
    std::string MakeDCBString() const;
    // Whether V names a serial device by the rules above (always true with AcceptAnyPortName).
    // It judges the form of the name, not whether the device is present.
    bool ComExist(const std::string& V) const;

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override;
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    bool ComSettingsOK() override;
    void ClearAllBuffers() override;
    // Input only: bytes still being sent (a broadcast going out) are not thrown away.
    void DiscardInput() override;

private:
    template <class E>
    void SetLineSetting(std::atomic<E>& Setting, E V);
    // Opens, locks and configures the device; false with errno telling why.
    bool OpenDevice();
    // Undoes a half-done opening of Handle, keeping errno for the OS error properties.
    bool FailOpening(int Handle);
    termios LineSettingsOver(const termios& Current) const;
    std::chrono::milliseconds TimeLimit() const;
    // Timeout plus the time Count characters take on the line.
    std::chrono::steady_clock::duration TransferLimit(size_t Count) const;
    enum class TLineHeard { Quiet, Busy, Failed };
    // Reads and drops what arrives until the line has been quiet for InterFrameSilence since it
    // last carried a byte, waiting at most Timeout plus the time of the longest frame: Busy when
    // the line did not fall silent by then, Failed (errno telling why) when the device failed.
    TLineHeard AwaitQuietLine(int Handle);
    // Drops the input waiting on the line; what was found there counts as line activity.
    void DropWaitingInput(int Handle);
    // A read or write found the device gone: close it and report the loss once.
    void LoseLine();

    // Hooks of the reopen thread.
    void CheckLine(bool& Ok);
    void ConnectLine(bool& Ok);
    void DisconnectLine(bool& Ok);
    void ReopenLine(bool& Ok);

    // The properties: atomics and a locked name, as the application sets them in the main thread
    // while a driver's scan thread runs exchanges.
    std::mutex PPortNameCS;
    std::string PPortName;  // guarded by PPortNameCS
    std::atomic<int32_t> PTimeout{100};
    std::atomic<TSerialBaudRate> PBaundRate{TSerialBaudRate::br19200};
    std::atomic<TSerialStopBits> PStopBits{TSerialStopBits::sb1};
    std::atomic<TSerialParity> PParity{TSerialParity::spNone};
    std::atomic<TSerialDataBits> PDataBits{TSerialDataBits::db8};
    std::atomic<bool> PAcceptAnyPortName{false};
    std::atomic<bool> PBackupPortSettings{false};
    std::atomic<int32_t> PRWTimeout{20};

    // The open device, changed only under the exchange lock (PIOCmdCS): opening, closing,
    // exchanges and buffer clearing all run under it; read without it only to answer
    // ReallyActive and to look for a hang-up. No completion event or overlapped record is
    // needed: every wait polls the descriptor itself.
    std::atomic<int> PPortHandle{-1};
    // When the line last carried a byte (sent or received); guarded by the exchange lock.
    std::chrono::steady_clock::time_point FLineLastBusy{};
    std::optional<termios> PSavedDCB;  // the line's settings before opening, when saved
    termios PDCB{};                    // the settings applied
    // Reads and writes on the line so far, and the line the check last found hung up with the
    // count it saw then (only the reopen thread uses FLossSeen).
    std::atomic<uint32_t> FExchanges{0};
    struct TIdleLoss {
        int Handle;
        uint32_t Exchanges;
        bool operator==(const TIdleLoss&) const = default;
    };
    std::optional<TIdleLoss> FLossSeen;
    // Watches the open line and reopens it after a loss.
    std::unique_ptr<TConnectThread> FReopenThread;
};

}  // namespace qorvil
