#pragma once
// The devices of the "[DEVICE name]" sections and the lines they are on. Devices on the same
// serial line (the same device file) share its port and one RTU driver, devices behind the same
// TCP address and port one connection and one TCP driver: one master per bus, their stations
// taken in turn. Every other device has a line of its own, so that a device that is silent, slow
// or gone never delays another's values or writes. The default device joins a named devices'
// line while it is switched to it (ILineSharing). Main thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/devicesettings.h"
#include "app/modbusdevice.h"
#include "app/modbusline.h"
#include "app/nameddevice.h"
#include "app/settingsfile.h"
#include "common/component.h"

namespace qorvil {

class TNamedDevices final : public ILineSharing {
public:
    explicit TNamedDevices(INamedDeviceHost& Host);
    ~TNamedDevices();
    TNamedDevices(const TNamedDevices&) = delete;
    TNamedDevices& operator=(const TNamedDevices&) = delete;

    // Takes the device sections of File in file order and switches their lines on. A section
    // with a name that is none or is taken already, without COMDEV TCP or RTU, or whose line or
    // station clashes with the devices before it on its line is skipped whole; Host is told why.
    // [SETUP]'s line keys are kept for the default device's switches.
    void Load(const TSettingsFile& File, std::string_view DefaultSection, ISettingsHost& Host);

    // In file order.
    const std::vector<std::unique_ptr<TNamedDevice>>& Devices() const { return FDevices; }
    // The device of that name in any letter case; none.
    TNamedDevice* Find(std::string_view Name) const;

    TSharedLine SharedLineFor(const TModbusLine& OwnLine, int32_t Station) override;
    void Join(TModbusLine& Line, int32_t Station, const TModbusLine& OwnLine) override;
    void Leave(TModbusLine& Line, int32_t Station) override;

private:
    struct TStationOnLine {
        int32_t Station;
        std::string Who;  // "DEVICE boiler", or "[SETUP]" for the default device
    };
    struct TLine {
        TComponent Components{nullptr};  // the port and the driver
        std::unique_ptr<TModbusLine> Line;
        TModbusTransport Transport = TModbusTransport::Tcp;
        std::string Identity;
        TLineKeys Keys;
        std::vector<TStationOnLine> Stations;
    };

    // A line for the device Name of Transport, its port set by Settings; not switched on yet.
    std::unique_ptr<TLine> MakeLine(TModbusTransport Transport, const std::string& Name,
                                    TDeviceSettings& Settings);
    TLine* FindLine(TModbusTransport Transport, const std::string& Identity) const;
    TLine* LineOf(const TModbusLine& Line) const;
    // Why a device Who of Keys and Station may not come onto Line; none when it may.
    static std::optional<std::string> Clash(const TLine& Line, const std::string& Who,
                                            const TLineKeys& Keys, int32_t Station);
    // A line that several devices share skips a silent station for a while rather than waiting
    // for it at every turn.
    static void UpdateSharing(TLine& Line);
    void LoadDevice(const TSettingsSection& Section, const std::string& Name, ISettingsHost& Host);

    INamedDeviceHost& FHost;
    std::vector<std::unique_ptr<TLine>> FLines;
    std::vector<std::unique_ptr<TNamedDevice>> FDevices;
    // [SETUP]'s line keys, per transport.
    std::array<TLineKeys, 2> FDefaultKeys;
};

// Where Line leads, one text per bus: the serial device file with symbolic links resolved, or the
// TCP host (in lower case) and port.
std::string LineIdentity(const TModbusLine& Line);

}  // namespace qorvil
