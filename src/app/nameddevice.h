#pragma once
// A device of a "[DEVICE name]" section: one station on one line for the whole run, the line its
// own or shared with other named devices (nameddevices.h). Main thread only.

#include <cstdint>
#include <string>

#include "app/devicelink.h"
#include "app/modbusline.h"
#include "app/pagebridge.h"

namespace qorvil {

class TNamedDevice;

// What a named device needs of the program around it.
class INamedDeviceHost {
public:
    // Device's link went from Before to Now.
    virtual void LinkChanged(TNamedDevice& Device, TLinkState Before, TLinkState Now) = 0;
    // The operator's error line and the status bar, naming Device.
    virtual void ShowOperatorError(TNamedDevice& Device, const std::string& Text) = 0;
    virtual void InformError(TNamedDevice& Device, const std::string& Text) = 0;

protected:
    ~INamedDeviceHost() = default;
};

class TNamedDevice final : private IDeviceHost, public TDeviceLink, public IPageDevice {
public:
    // The device hears of Line's port from now on. WriteFunction is its register lists'.
    TNamedDevice(std::string Name, int32_t Station, int32_t WriteFunction, TModbusLine& Line,
                 INamedDeviceHost& Host);
    ~TNamedDevice();

    const std::string& Name() const override { return FName; }
    int32_t Station() const { return FStation; }
    int32_t WriteFunction() const { return FWriteFunction; }
    TModbusLine& Line() const { return FLine; }
    const TModbusLine* LineInUse() const override { return &FLine; }

    TLinkState LinkState() const override { return TDeviceLink::LinkState(); }
    void ValueReadWell() override { TDeviceLink::ValueReadWell(); }
    void ShowOperatorError(const std::string& Text) override;
    void ShowLinkFailure(const std::string& Text) override { TDeviceLink::ShowLinkFailure(Text); }

private:
    void LinkChanged(TLinkState Before, TLinkState Now) override;
    void InformError(const std::string& Text) override;
    void InformStationRefused(const std::string& Text) override { InformError(Text); }

    const std::string FName;
    const int32_t FStation;
    const int32_t FWriteFunction;
    TModbusLine& FLine;
    INamedDeviceHost& FHost;
};

}  // namespace qorvil
