#pragma once
// The default device, the one the page's register texts without a device name reach: a station on
// one of the program's lines (the serial line or the TCP line, or a named devices' line the
// chosen one leads to), the driver the register lists use, and the link state the page reads as
// LINK. Switching between the lines is this device's (from the settings, the page or the dialog).
// Main thread only.

#include <cstdint>
#include <string>

#include "app/devicelink.h"
#include "app/modbusline.h"
#include "app/pagebridge.h"

namespace qorvil {

class TModBusDriver;

// The lines of the named devices, which the default device shares when it is switched to one of
// them (one master per bus).
class ILineSharing {
public:
    struct TSharedLine {
        // The named devices' line OwnLine leads to; none for a line of the default device alone.
        TModbusLine* Line = nullptr;
        // Why the default device may not join that line (keys that disagree, its station taken
        // already); empty when it may.
        std::string Refusal;
    };
    virtual TSharedLine SharedLineFor(const TModbusLine& OwnLine, int32_t Station) = 0;
    // The default device's station comes onto Line, reading as much at once as on OwnLine, or
    // leaves it.
    virtual void Join(TModbusLine& Line, int32_t Station, const TModbusLine& OwnLine) = 0;
    virtual void Leave(TModbusLine& Line, int32_t Station) = 0;

protected:
    ~ILineSharing() = default;
};

class TModbusDevice final : public TDeviceLink {
public:
    // The device reports on both lines' events; its register lists are Bridge's. With Sharing, a
    // switch onto a line of named devices shares theirs instead of opening its own.
    TModbusDevice(TModbusLine& Serial, TModbusLine& Tcp, TPageBridge& Bridge, IDeviceHost& Host,
                  ILineSharing* Sharing = nullptr);
    ~TModbusDevice();
    TModbusDevice(const TModbusDevice&) = delete;
    TModbusDevice& operator=(const TModbusDevice&) = delete;

    int32_t ModbusID() const { return FModbusID; }
    // The station of every register of the lists.
    void SetModbusID(int32_t ID);

    // "RTU" or "TCP" for the line switched on, "???" for none.
    std::string GetComDev() const;
    // Switches both lines off, then CD's on.
    void SetComDev(const std::string& CD);
    // Both own lines off, and a shared line left (it stays on for the named devices).
    void SwitchBothLinesOff();
    // Switches the line of CD on ("TCP"; any other text but "???" means the serial line) and
    // hands its driver to the register lists. An error ends the switch and is shown.
    void SwitchOn(const std::string& CD);

    // The driver of the line switched on last.
    TModBusDriver* CurrModbusDriver() const;
    // The line switched on (its own, or a shared one), or none.
    const TModbusLine* LineInUse() const override;
    // Whether the line in use does not take the station: the lists then have no driver.
    bool StationRefused() const { return FStationRefused; }

private:
    // The line Own leads to: Own itself, a named devices' line, or none when that line refuses
    // the device (the operator is told).
    TModbusLine* LineToSwitchTo(TModbusLine& Own);
    // The station cannot be reached on Transport: says so.
    void ReportStationRefused(TModbusTransport Transport);

    TModbusLine& FSerial;
    TModbusLine& FTcp;
    TPageBridge& FBridge;
    ILineSharing* FSharing;
    int32_t FModbusID = 0;
    TModbusLine* FCurrent = nullptr;
    // A named devices' line the device is on; none on its own lines.
    TModbusLine* FShared = nullptr;
    bool FStationRefused = false;
};

}  // namespace qorvil
