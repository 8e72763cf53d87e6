#pragma once
// The device the page's plain register texts reach: a station on one of the program's lines (the
// serial line or the TCP line), the driver the register lists use, and the link state the page
// reads as LINK. Switching between the lines is this device's (from the settings, the page or the
// dialog). Main thread only.

#include <cstdint>
#include <string>

#include "app/modbusline.h"
#include "app/pagebridge.h"

namespace qorvil {

class TModBusDriver;

// What the device needs of the program around it.
class IDeviceHost {
public:
    // The link went from Before to Now.
    virtual void LinkChanged(TLinkState Before, TLinkState Now) = 0;
    // The operator's error line, and the status bar with it.
    virtual void ShowOperatorError(const std::string& Text) = 0;
    virtual void InformError(const std::string& Text) = 0;
    // The station chosen is not taken on the line switched to; Text says so.
    virtual void InformStationRefused(const std::string& Text) = 0;

protected:
    ~IDeviceHost() = default;
};

class TModbusDevice final : private TModbusLine::IUser {
public:
    // The device reports on both lines' events; its register lists are Bridge's.
    TModbusDevice(TModbusLine& Serial, TModbusLine& Tcp, TPageBridge& Bridge, IDeviceHost& Host);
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
    void SwitchBothLinesOff();
    // Switches the line of CD on ("TCP"; any other text but "???" means the serial line) and
    // hands its driver to the register lists. An error ends the switch and is shown.
    void SwitchOn(const std::string& CD);

    // The driver of the line switched on last.
    TModBusDriver* CurrModbusDriver() const;
    // The line switched on, or none.
    const TModbusLine* LineInUse() const;
    // Whether the line in use does not take the station: the lists then have no driver.
    bool StationRefused() const { return FStationRefused; }

    TLinkState LinkState() const { return FLinkState; }
    // The link state that follows a switch: NONE without a line, DOWN until its port reports
    // itself open.
    TLinkState LinkStateOfDevice() const;
    void SetLinkState(TLinkState State);
    // Text on the operator's error line, and the link down.
    void ShowLinkFailure(const std::string& Text);
    // A value was read well: the device answers, if the port it came through is open still.
    void ValueReadWell();

private:
    void LineUp(TModbusLine& Line) override;
    void LineDown(TModbusLine& Line, const std::string& Why) override;
    void LineNotOpened(TModbusLine& Line, const std::string& Why) override;
    // The station cannot be reached on Transport: says so.
    void ReportStationRefused(TModbusTransport Transport);

    TModbusLine& FSerial;
    TModbusLine& FTcp;
    TPageBridge& FBridge;
    IDeviceHost& FHost;
    int32_t FModbusID = 0;
    TModbusLine* FCurrent = nullptr;
    bool FStationRefused = false;
    TLinkState FLinkState = TLinkState::NONE;
};

}  // namespace qorvil
