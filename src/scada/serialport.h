#pragma once
// The serial port: one serial line of the machine, opened raw with a baud rate, parity, data bits
// and stop bits, under the Modbus RTU driver. Reads are counted attempts of at most Timeout each;
// a fixed pause (WriteReadDelay) separates the write and the read of an exchange.
//
// Port names: "COMn" (any case) is /dev/ttyS(n-1), a bare name such as "ttyUSB0" is
// /dev/ttyUSB0, and an absolute /dev/... path is used as it is; with AcceptAnyPortName any name
// is taken and opened as given.

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scada/commport.h"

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

    // Milliseconds one read attempt, and a whole write, may take. A negative value counts as 0.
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

private:
    template <class E>
    void SetLineSetting(std::atomic<E>& Setting, E V);
    // Opens, locks and configures the device; false with errno telling why.
    bool OpenDevice();
    // Undoes a half-done opening of Handle, keeping errno for the OS error properties.
    bool FailOpening(int Handle);
    termios LineSettingsOver(const termios& Current) const;
    int32_t TimeLimitMs() const;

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

    // The open device, guarded by the exchange lock (PIOCmdCS): opening, closing, exchanges and
    // buffer clearing all run under it. No completion event or overlapped record is needed:
    // every wait polls the descriptor itself.
    int PPortHandle = -1;
    std::optional<termios> PSavedDCB;  // the line's settings before opening, when saved
    termios PDCB{};                    // the settings applied
};

}  // namespace qorvil
