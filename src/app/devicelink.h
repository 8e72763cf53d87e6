#pragma once
// The link to one Modbus device as the page names it (NONE, DOWN, UP): led by the events of the
// line the device is on and by how the device's exchanges end. The default device (modbusdevice.h)
// and every named device (nameddevice.h) keep their link this way. Main thread only.

#include <string>

#include "app/modbusline.h"
#include "app/pagebridge.h"

namespace qorvil {

// What a device needs of the program around it.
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

class TDeviceLink : protected TModbusLine::IUser {
public:
    TDeviceLink(const TDeviceLink&) = delete;
    TDeviceLink& operator=(const TDeviceLink&) = delete;

    TLinkState LinkState() const { return FLinkState; }
    // The link state that follows a switch: NONE without a line, DOWN until its port reports
    // itself open.
    TLinkState LinkStateOfDevice() const;
    void SetLinkState(TLinkState State);
    // Text on the operator's error line, and the link down.
    void ShowLinkFailure(const std::string& Text);
    // A value was read well: the device answers, if the port it came through is open still.
    void ValueReadWell();

    // The line the device is on now; none.
    virtual const TModbusLine* LineInUse() const = 0;

protected:
    explicit TDeviceLink(IDeviceHost& Host) : FHost(Host) {}
    ~TDeviceLink() = default;

    IDeviceHost& Host() const { return FHost; }

private:
    // Port events of a line the device has left say nothing about it.
    void LineUp(TModbusLine& Line) override;
    void LineDown(TModbusLine& Line, const std::string& Why) override;
    void LineNotOpened(TModbusLine& Line, const std::string& Why) override;

    IDeviceHost& FHost;
    TLinkState FLinkState = TLinkState::NONE;
};

}  // namespace qorvil
