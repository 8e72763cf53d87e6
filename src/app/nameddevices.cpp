/*
 * Builds the devices of the settings' device sections and groups them onto Modbus lines. Load
 * first keeps [SETUP]'s line keys for each transport, then loads each device section in file
 * order. LoadDevice makes a candidate line; when a line of the same transport and identity already
 * exists, the candidate is dropped and the device joins that line, unless its line keys or station
 * clash with the devices already on it. Each line records which station each holder uses, and its
 * driver backs off silent stations once more than one station is on it. The default device uses
 * SharedLineFor, Join and Leave to come onto a named device's line under the name "[SETUP]".
 */
#include "app/nameddevices.h"

#include <algorithm>
#include <cstdlib>

#include "app/devicename.h"
#include "common/exceptions.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"

namespace qorvil {

namespace {

// The Who of the default device's entries on a line; Leave removes only entries with this Who, so
// a named device's station is never taken off by it.
constexpr const char* DefaultDeviceWho = "[SETUP]";

// Slot in FDefaultKeys: 0 for serial, 1 for the other transport.
size_t Index(TModbusTransport Transport) { return Transport == TModbusTransport::Serial ? 0 : 1; }

// Lowers ASCII letters only, so host "PLC1" and "plc1" give one identity; other bytes stay as they
// are.
std::string Lower(std::string Text) {
    for (char& c : Text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Text;
}

// Two names of one serial device, such as a symbolic link and its target, resolve to one path; a
// path realpath cannot resolve is used as given, so two such paths match only when spelled alike.
std::string Resolved(const std::string& Path) {
    char* resolved = ::realpath(Path.c_str(), nullptr);
    if (resolved == nullptr) return Path;
    std::string result(resolved);
    // realpath with a null buffer allocates its result with malloc, so it is freed here once
    // copied.
    std::free(resolved);
    return result;
}

}  // namespace

std::string LineIdentity(const TModbusLine& Line) {
    if (TSerialPortDriver* port = Line.SerialPort()) {
        return Resolved(SerialPortDevicePath(port->COMPort()));
    }
    // E.g. host "PLC1" and port 502 give "plc1:502".
    return Lower(Line.TcpPort()->Host()) + ":" + std::to_string(Line.TcpPort()->Port());
}

TNamedDevices::TNamedDevices(INamedDeviceHost& Host) : FHost(Host) {}

// The devices leave their lines before the lines go; each line's driver stops before its port.
TNamedDevices::~TNamedDevices() {
    FDevices.clear();
    // The port and driver were created with the line's Components as owner, so this is what frees
    // them; the TModbusLine objects go afterwards with FLines.
    for (const std::unique_ptr<TLine>& line : FLines) line->Components.DestroyComponents();
}

void TNamedDevices::Load(const TSettingsFile& File, std::string_view DefaultSection,
                         ISettingsHost& Host) {
    // [SETUP] is read first so that each transport's default keys are ready before any named
    // device is loaded and before the default device asks to share a line.
    const TDeviceSettings defaults(File.Section(DefaultSection), Host);
    for (const TModbusTransport transport : {TModbusTransport::Serial, TModbusTransport::Tcp}) {
        FDefaultKeys[Index(transport)] = defaults.LineKeys(transport);
    }
    for (const TSettingsSection& section : File.Sections()) {
        // Sections that are not device sections give no name and are passed over without a word.
        const std::optional<std::string_view> name = DeviceOfSection(section.Name());
        if (!name) continue;
        const std::string header = "[" + section.Name() + "]";
        if (!IsDeviceName(*name)) {
            Host.InformSettingRefused(header + " is skipped: \"" + std::string(*name) +
                                      "\" is not a device name (1 to 32 letters, digits, _ or -, "
                                      "beginning with a letter)");
        } else if (Find(*name) != nullptr) {
            // Find compares names in any letter case, so a later [DEVICE Boiler] is refused after
            // [DEVICE boiler].
            Host.InformSettingRefused(header + " is skipped: a device named " + std::string(*name) +
                                      " is defined already");
        } else {
            LoadDevice(section, std::string(*name), Host);
        }
    }
}

void TNamedDevices::LoadDevice(const TSettingsSection& Section, const std::string& Name,
                               ISettingsHost& Host) {
    // Names the device in refusals and is the Who of its station on the line, e.g. "DEVICE
    // boiler".
    const std::string who = "DEVICE " + Name;
    TDeviceSettings settings(Section, Host, who + ": ");
    const std::optional<TModbusTransport> transport = settings.Transport();
    if (!transport) {
        Host.InformSettingRefused("[" + Section.Name() + "] is skipped: COMDEV \"" +
                                  Section.ReadString("COMDEV", "") + "\" is neither TCP nor RTU");
        return;
    }
    const int32_t station = settings.ModbusID(*transport);
    const TReadLimits limits = settings.ReadLimits();
    const int32_t writeFunction = settings.WriteFunction();
    const TLineKeys keys = settings.LineKeys(*transport);
    // A whole line is built even when an existing one will be joined: its identity comes from the
    // port that Settings configures, and that identity is what finds a line already on the same
    // bus.
    std::unique_ptr<TLine> made = MakeLine(*transport, Name, settings);
    TLine* line = FindLine(*transport, made->Identity);
    if (line != nullptr) {
        // The candidate's port and driver are freed at once; its TModbusLine goes when made leaves
        // scope.
        made->Components.DestroyComponents();
        if (const std::optional<std::string> clash = Clash(*line, who, keys, station)) {
            // A refused device leaves the line as it was: no station is added and no device is
            // made.
            Host.InformSettingRefused(*clash + "; " + who + " is not used");
            return;
        }
    } else {
        line = made.get();
        // The first device's keys become the line's; every later device must match them (Clash).
        line->Keys = keys;
        // Logging is applied only by the device that creates the line.
        settings.ApplyLog(*line->Line);
        FLines.push_back(std::move(made));
    }
    line->Stations.push_back({station, who});
    line->Line->Driver().SetStationReadLimits(station, limits.Registers, limits.Bits);
    // A second station on the line turns the driver's back-off for silent stations on.
    UpdateSharing(*line);
    auto device = std::make_unique<TNamedDevice>(Name, station, writeFunction, *line->Line, FHost);
    TNamedDevice& added = *device;
    // Moving the unique_ptr keeps the object in place, so added stays valid.
    FDevices.push_back(std::move(device));
    // Only a line not yet in use is switched on; a failing switch-on is reported against this
    // device, which is kept all the same.
    if (!line->Line->InUse()) {
        try {
            line->Line->SwitchOn();
        } catch (const std::exception& E) {
            FHost.InformError(added, E.what());
        }
    }
    // Taken after any switch-on attempt, so the device starts with the state that attempt left.
    added.SetLinkState(added.LinkStateOfDevice());
}

std::unique_ptr<TNamedDevices::TLine> TNamedDevices::MakeLine(TModbusTransport Transport,
                                                              const std::string& Name,
                                                              TDeviceSettings& Settings) {
    auto line = std::make_unique<TLine>();
    line->Transport = Transport;
    if (Transport == TModbusTransport::Serial) {
        // The port and driver are owned by line->Components; the TModbusLine only holds references
        // to them.
        auto* port = new TSerialPortDriver(&line->Components);
        // Each line's log file is named after the device that made it, e.g. mb_serial_boiler.log.
        port->SetLogFile("mb_serial_" + Name + ".log");
        port->SetTimeout(100);
        auto* driver = new TModBusRTUDriver(&line->Components);
        driver->SetCommPort(port);
        driver->SetReadOnly(false);
        line->Line = std::make_unique<TModbusLine>(*port, *driver);
    } else {
        auto* port = new TTCP_UDPPort(&line->Components);
        port->SetLogFile("mb_tcp_" + Name + ".log");
        port->SetExclusiveDevice(false);
        auto* driver = new TModBusTCPDriver(&line->Components);
        driver->SetCommPort(port);
        driver->SetReadOnly(false);
        line->Line = std::make_unique<TModbusLine>(*port, *driver);
    }
    // The port must be set up before the identity is taken, since LineIdentity reads the device
    // file or host and port from it.
    Settings.ApplyLine(*line->Line);
    line->Identity = LineIdentity(*line->Line);
    return line;
}

TNamedDevices::TLine* TNamedDevices::FindLine(TModbusTransport Transport,
                                              const std::string& Identity) const {
    for (const std::unique_ptr<TLine>& line : FLines) {
        // Both transport and identity must match for a line to be shared.
        if (line->Transport == Transport && line->Identity == Identity) return line.get();
    }
    return nullptr;
}

// Matches by object address, for lines this object handed out through SharedLineFor.
TNamedDevices::TLine* TNamedDevices::LineOf(const TModbusLine& Line) const {
    for (const std::unique_ptr<TLine>& line : FLines) {
        if (line->Line.get() == &Line) return line.get();
    }
    return nullptr;
}

std::optional<std::string> TNamedDevices::Clash(const TLine& Line, const std::string& Who,
                                                const TLineKeys& Keys, int32_t Station) {
    const std::string where = " on " + Line.Line->Where();
    // Keys are compared first, so a device whose line settings differ is refused even when its
    // station is free.
    if (const std::optional<std::string> key = Line.Keys.FirstDifference(Keys, Line.Transport)) {
        // The first device made the line; it never leaves it.
        return Who + ": " + *key + " differs from " + Line.Stations.front().Who + where;
    }
    // Any holder of the same station blocks, named device or default; e.g. "DEVICE pump" at
    // station 3 on a line where "DEVICE boiler" has 3 gives "DEVICE pump: station 3 is taken by
    // DEVICE boiler on ...".
    for (const TStationOnLine& other : Line.Stations) {
        if (other.Station == Station) {
            return Who + ": station " + std::to_string(Station) + " is taken by " + other.Who +
                   where;
        }
    }
    return std::nullopt;
}

void TNamedDevices::UpdateSharing(TLine& Line) {
    // Back-off is on only while more than one station is on the line; Join and Leave call this
    // again as the default device comes and goes.
    Line.Line->Driver().SetBackOffSilentStations(Line.Stations.size() > 1);
}

TNamedDevice* TNamedDevices::Find(std::string_view Name) const {
    for (const std::unique_ptr<TNamedDevice>& device : FDevices) {
        if (SameDeviceName(device->Name(), Name)) return device.get();
    }
    return nullptr;
}

ILineSharing::TSharedLine TNamedDevices::SharedLineFor(const TModbusLine& OwnLine,
                                                       int32_t Station) {
    // The default device's own line tells which bus it wants; only a named line of the same
    // transport and identity is offered.
    TLine* line = FindLine(OwnLine.Transport(), LineIdentity(OwnLine));
    // An empty result: no named line on that bus.
    if (line == nullptr) return {};
    if (const std::optional<std::string> clash =
            Clash(*line, DefaultDeviceWho, FDefaultKeys[Index(line->Transport)], Station)) {
        // A null line together with the reason.
        return {nullptr, *clash + "; no device is used"};
    }
    return {line->Line.get(), {}};
}

void TNamedDevices::Join(TModbusLine& Line, int32_t Station, const TModbusLine& OwnLine) {
    TLine* line = LineOf(Line);
    // Lines not made here are ignored.
    if (line == nullptr) return;
    // Recorded under "[SETUP]" so that Leave removes exactly this entry.
    line->Stations.push_back({Station, DefaultDeviceWho});
    const TModBusDriver& own = OwnLine.Driver();
    // The read limits come from the default device's own line's driver, so its requests keep the
    // sizes they had there.
    line->Line->Driver().SetStationReadLimits(Station, own.MaxReadRegisters(), own.MaxReadBits());
    UpdateSharing(*line);
}

void TNamedDevices::Leave(TModbusLine& Line, int32_t Station) {
    TLine* line = LineOf(Line);
    if (line == nullptr) return;
    // Only the default device's entry for Station is removed; a named device's entry at the same
    // station is untouched.
    std::erase_if(line->Stations, [&](const TStationOnLine& On) {
        return On.Station == Station && On.Who == DefaultDeviceWho;
    });
    line->Line->Driver().DropStationReadLimits(Station);
    UpdateSharing(*line);
}

}  // namespace qorvil
