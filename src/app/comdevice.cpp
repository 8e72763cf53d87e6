// The main window's side of the communication devices: the device dialog, the device text and the
// link indicators of the strip, the named devices, and where refused settings are told (the
// settings themselves are devicesettings.h's).

#include <QLabel>
#include <QPalette>

#include "app/devicestrip.h"
#include "app/mainwindow.h"
#include "app/selectcomdev.h"
#include "common/debugout.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"

namespace qorvil {

namespace {

constexpr QRgb LinkUpColour = 0x00FF00;
constexpr QRgb LinkDownColour = 0x808080;

}  // namespace

// At start it is one of the settings refused; later the operator chose it, in the page or the
// dialog, and it is the error of the moment.
void TForm1::InformStationRefused(const std::string& Text) {
    if (FLoadingSettings) {
        InformSettingRefused(Text);
    } else {
        InformError(Text);
    }
}

// Several refused values are all shown, one after the other.
void TForm1::InformSettingRefused(const std::string& S) {
    const std::string shown = StatusPanel0->text().toStdString();
    InformError(shown.empty() ? S : shown + "; " + S);
}

// A refused port name or TCP port number ends the operation with both ports closed and the
// values set before it in place; the caller reports it.
void TForm1::SetupComDev(const std::string& CD, const std::string& CP, const std::string& IPAddr,
                         uint16_t IPPort, uint16_t ID) {
    FDevice->SwitchBothLinesOff();
    SetModbusID(ID);
    TCP_UDPPort1->SetHost(IPAddr);
    TCP_UDPPort1->SetPort(IPPort);
    SerialPortDriver1->SetCOMPort(CP);
    FDevice->SwitchOn(CD);
}

void TForm1::SelectComDev() {
    // A second request while the dialog runs (its own event loop serves the page) is the same
    // request: the dialog is open already.
    if (FDeviceDialog == nullptr || FDeviceDialog->isVisible()) return;
    TSelectComDevice& dialog = *FDeviceDialog;
    dialog.LoadComPortList();
    dialog.SetComPort(SerialPortDriver1->COMPort());
    dialog.SetModbusID(ModbusID());
    dialog.SetIPAddr(TCP_UDPPort1->Host());
    dialog.SetIPPort(TCP_UDPPort1->Port());
    dialog.SetComDev(GetComDev());
    if (dialog.exec() != TSelectComDevice::Accepted) return;
    try {
        SetupComDev(dialog.GetComDev(), dialog.GetComPort(), dialog.GetIPAddr(),
                    static_cast<uint16_t>(dialog.GetIPPort()),
                    static_cast<uint16_t>(dialog.GetModbusID()));
    } catch (const std::exception& E) {
        // Both ports are closed: the strip shows no device rather than the one before.
        InformError(E.what());
        FDevice->SetLinkState(FDevice->LinkStateOfDevice());
    }
    UpdateComDevInfo();
    if (FHistory != nullptr) {
        FHistory->DeviceChanged(dialog.GetComDev() + " " + dialog.GetComPort() + " " +
                                    dialog.GetIPAddr() + ":" + std::to_string(dialog.GetIPPort()) +
                                    " / ID: " + std::to_string(dialog.GetModbusID()),
                                GetComDev(), "(device dialog)");
    }
}

void TForm1::UpdateComDevInfo() { paComDevInfo->setText(QString::fromStdString(ComDevInfoText())); }

std::string TForm1::ComDevInfoText() const {
    const std::string device = GetComDev();
    if (device == "TCP") {
        return "TCP: " + TCP_UDPPort1->Host() + ":" + std::to_string(TCP_UDPPort1->Port()) +
               " / ID: " + std::to_string(ModbusID());
    }
    if (device == "RTU") {
        return "RTU: " + SerialPortDriver1->COMPort() + " / ID: " + std::to_string(ModbusID());
    }
    return "???";
}

void TForm1::LoadNamedDevices() {
    ISettingsHost& host = *this;
    FNamedDevices.Load(AppIniFile, SETTINGS_SECTION, host);
    std::vector<std::string> names;
    for (const std::unique_ptr<TNamedDevice>& device : FNamedDevices.Devices()) {
        FPageBridge.AddDevice(*device, &device->Line().Driver(), device->Station(),
                              device->WriteFunction());
        names.push_back(device->Name());
    }
    paDevices->SetDevices(names);
    for (size_t i = 0; i < names.size(); ++i) {
        paDevices->SetLink(i, FNamedDevices.Devices()[i]->LinkState());
    }
}

// The error line says why a device's link went down until it is up again, unless another
// device's error has replaced it meanwhile.
void TForm1::LinkChanged(TNamedDevice& Device, TLinkState Before, TLinkState Now) {
    const auto& devices = FNamedDevices.Devices();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].get() == &Device) paDevices->SetLink(i, Now);
    }
    const QString prefix = QString::fromStdString(Device.Name() + ": ");
    if (Now == TLinkState::UP && Before == TLinkState::DOWN && FShownError.startsWith(prefix)) {
        ClearOperatorError();
    }
    FPageBridge.DeviceLinkChanged(Device, Now);
    RecordLink(Device.Name(), Now);
}

void TForm1::ShowOperatorError(TNamedDevice& Device, const std::string& Text) {
    ShowDeviceError(Device.Name(), Device.Name() + ": " + Text);
}

void TForm1::InformError(TNamedDevice& Device, const std::string& Text) {
    InformError(Device.Name() + ": " + Text);
}

std::vector<std::string> TForm1::DeviceListing() const {
    const auto describe = [](const std::string& Name, const TModbusLine* Line, int32_t Station,
                             TLinkState Link) {
        std::string text = Name + ": ";
        if (Line == nullptr) {
            text += "none";
        } else {
            text += (Line->Transport() == TModbusTransport::Serial ? "RTU " : "TCP ") +
                    Line->Where() + ", station " + std::to_string(Station);
        }
        return text + ", " + LinkStateText(Link);
    };
    std::vector<std::string> lines{
        describe("(default)", FDevice->LineInUse(), ModbusID(), FDevice->LinkState())};
    for (const std::unique_ptr<TNamedDevice>& device : FNamedDevices.Devices()) {
        lines.push_back(
            describe(device->Name(), &device->Line(), device->Station(), device->LinkState()));
    }
    return lines;
}

void TForm1::SetCommOk(bool B) {
    QPalette palette = paCommOk->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(B ? LinkUpColour : LinkDownColour));
    paCommOk->setPalette(palette);
}

}  // namespace qorvil
