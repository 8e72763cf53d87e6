#pragma once
// The main window: the embedded browser that shows the operator's page, the link indicator and
// device text, the developer panel, and the components of the field stack the page works through
// (a serial port with a Modbus RTU driver, a TCP port with a Modbus TCP driver). The view: what
// the page asks is carried out by the page bridge (pagebridge.h), the ports and drivers are the
// serial and the TCP line (modbusline.h), and the device on them is the default device
// (modbusdevice.h); the window is the host of the bridge and of the device.

#include <QMainWindow>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/browser.h"
#include "app/commsettings.h"
#include "app/devicesettings.h"
#include "app/historyfeed.h"
#include "app/modbusdevice.h"
#include "app/modbusline.h"
#include "app/modbusreglist.h"
#include "app/nameddevices.h"
#include "app/pagebridge.h"
#include "app/settingsfile.h"
#include "common/component.h"
#include "scada/driver/protocoltypes.h"
#include "scada/ports/commtypes.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;

namespace qorvil {

class TModBusDriver;
class TModBusRTUDriver;
class TModBusTCPDriver;
class TPLCTagNumber;
class TSelectComDevice;
class TSerialPortDriver;
class TTCP_UDPPort;

class TDeviceStrip;

class TForm1 : public QMainWindow,
               private IPageHost,
               private IDeviceHost,
               private INamedDeviceHost,
               private IHistoryHost,
               private ISettingsHost {
    Q_OBJECT

public:
    // Messages posted to the window; each runs later on the window's thread, in posting order.
    static constexpr int WM_CLOSE = 0x10;
    static constexpr int WM_SELECT_COM_DEV = 0x400;
    static constexpr int CEF_AFTERCREATED = 0x8A03;
    static constexpr int CEF_DESTROY = 0x8A06;
    static constexpr int MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS = 26503;

    static constexpr const char* SETTINGS_SECTION = "SETUP";

    // Builds the window and its components, reads the settings file SettingsFileName and switches
    // the configured device on.
    TForm1(std::unique_ptr<TBrowserAdapter> Browser, const std::string& SettingsFileName);
    ~TForm1() override;

signals:
    // The window has really closed (the settings are written): the message loop may end.
    void Closed();

public:
    // The device selection dialog, created after the window.
    void SetDeviceDialog(TSelectComDevice* Dialog) { FDeviceDialog = Dialog; }

    // --- communication device ---
    int32_t ModbusID() const { return FDevice->ModbusID(); }
    void SetModbusID(int32_t ID) { FDevice->SetModbusID(ID); }
    std::string GetComDev() const { return FDevice->GetComDev(); }
    void SetComDev(const std::string& CD) { FDevice->SetComDev(CD); }
    void SetupComDev(const std::string& CD, const std::string& CP, const std::string& IPAddr,
                     uint16_t IPPort, uint16_t ID);
    void SelectComDev();
    void UpdateComDevInfo();
    // The device text of the strip for the device switched on now.
    std::string ComDevInfoText() const;
    void SetCommOk(bool B);
    TLinkState LinkState() const override { return FDevice->LinkState(); }

    // --- page bridge ---
    // A message of the operator's own page goes to the bridge; any other is refused.
    bool Chromium1ProcessMessageReceived(const TProcessMessage& Message);
    void HandleReadVar(const std::string& V) { FPageBridge.ReadVar(V); }
    TPLCTagNumber* LocateMBReg(const TRegisterAddress& Register) const {
        return FPageBridge.LocateMBReg(Register);
    }

    // Panel 0 of the developer panel, and the status strip for the operator.
    void InformError(const std::string& S) override;

    TMBRegList& StaticMBRegs() { return FPageBridge.StaticMBRegs(); }
    TMBRegList& DynamicMBRegs() { return FPageBridge.DynamicMBRegs(); }
    TSerialPortDriver& SerialPort() { return *SerialPortDriver1; }
    TTCP_UDPPort& TcpPort() { return *TCP_UDPPort1; }
    TModBusDriver* CurrModbusDriver() const { return FDevice->CurrModbusDriver(); }
    TModBusRTUDriver& RtuDriver() { return *ModBusRTUDriver1; }
    TModBusTCPDriver& TcpDriver() { return *ModBusTCPDriver1; }
    const TNamedDevices& NamedDevices() const { return FNamedDevices; }

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void CreateWidgets();
    void CreateComponents();
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    void PostMessage(int Msg);
    void Dispatch(int Msg);

    // Browser creation and closing.
    void Timer1Timer();
    void Chromium1AfterCreated();
    void BrowserCreatedMsg();
    TCefCloseBrowserAction Chromium1Close();
    void BrowserDestroyMsg();
    void Chromium1BeforeClose();
    void Chromium1BeforeContextMenu(TContextMenuModel& Model, QPoint Where);
    bool Chromium1ContextMenuCommand(int CommandId, QPoint Where);
    // The page HTML names, or a page of the program's own saying it is missing.
    void LoadPage();
    // Every page call leaves here, and only for the operator's own page.
    void RunPageCall(const std::string& Script) override;
    std::string PageURL() const override;
    // Whether Message came from the operator's own page (and frame); reports the first refused
    // message of each foreign page.
    bool FromOwnPage(const TProcessMessage& Message);

    // Developer panel.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button5Click();
    void Button6Click();

    // ISettingsHost: refused settings, all shown one after the other.
    void InformSettingRefused(const std::string& S) override;

    // The design-time tag's notification.
    void PLCTagNumber1ValueChangeFirst(TObject* Sender);

    // IPageHost: the device's side of the page.
    void ValueReadWell() override { FDevice->ValueReadWell(); }
    bool StationRefused() const override { return FDevice->StationRefused(); }
    void WriteDeviceVar(const std::string& Name, const std::string& Value) override;
    std::optional<std::string> ReadDeviceVar(const std::string& Name) override;

    // IDeviceHost, and the operator's error line.
    void LinkChanged(TLinkState Before, TLinkState Now) override;
    void InformStationRefused(const std::string& Text) override;
    void ShowLinkFailure(const std::string& Text) override { FDevice->ShowLinkFailure(Text); }
    void ShowOperatorError(const std::string& Text) override;
    void ClearOperatorError();

    // INamedDeviceHost: what concerns a named device is shown under its name.
    void LinkChanged(TNamedDevice& Device, TLinkState Before, TLinkState Now) override;
    void ShowOperatorError(TNamedDevice& Device, const std::string& Text) override;
    void InformError(TNamedDevice& Device, const std::string& Text) override;
    // The named devices of the settings, handed to the page bridge and the strip.
    void LoadNamedDevices();
    // The memo's lines for the Test button: every device with its line, station and link.
    std::vector<std::string> DeviceListing() const;
    // The error line for an error of Device (empty: the default device), recorded as an event.
    void ShowDeviceError(const std::string& Device, const std::string& Text);
    // A link change of Device, recorded as an event.
    void RecordLink(const std::string& Device, TLinkState Now);

    // IHistoryHost, and the history's start.
    void StartHistory();
    std::string DefaultDeviceName() const override;
    void RecordingChanged(bool Recording, const std::string& Reason) override;

    // Widgets, named as the form names them.
    QWidget* Panel1 = nullptr;
    QWidget* CEFWindowParent1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* paCommOk = nullptr;
    QLabel* paComDevInfo = nullptr;
    QLabel* paLastError = nullptr;
    TDeviceStrip* paDevices = nullptr;
    QLabel* paHistory = nullptr;  // a lasting mark while nothing is recorded
    QTimer* FHistoryTimer = nullptr;
    QTimer* FErrorTimer = nullptr;
    QString FShownError;  // the error paLastError shows, without its time
    QTimer* Timer1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusPanel0 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* Button6 = nullptr;

    // Components of the form, owned by FComponents (released newest first with the window).
    TComponent FComponents{nullptr};
    TSerialPortDriver* SerialPortDriver1 = nullptr;
    TTCP_UDPPort* TCP_UDPPort1 = nullptr;
    TModBusRTUDriver* ModBusRTUDriver1 = nullptr;
    TModBusTCPDriver* ModBusTCPDriver1 = nullptr;
    TPLCTagNumber* PLCTagNumber1 = nullptr;
    TPLCTagNumber* PLCTagNumber2 = nullptr;
    // After the components: its register lists' tags belong to them.
    TPageBridge FPageBridge{*this, FComponents};
    // The lines over the components' ports and drivers, and the device on them, made with the
    // components.
    std::unique_ptr<TModbusLine> FSerialLine;
    std::unique_ptr<TModbusLine> FTcpLine;
    // The devices of the settings' [DEVICE name] sections, whose lines the default device shares
    // when it is switched onto one; their tags are gone before them.
    TNamedDevices FNamedDevices{*this};
    std::unique_ptr<TModbusDevice> FDevice;
    // Gone before the devices and the bridge it records.
    std::unique_ptr<THistoryFeed> FHistory;

    std::unique_ptr<TBrowserAdapter> FChromium1;
    TSelectComDevice* FDeviceDialog = nullptr;

    bool FCanClose = false;
    bool FClosing = false;
    std::string FHTMLFile;
    TOwnPages FOwnPages;  // those of the page loaded last
    QUrl FRefusedPage;    // the last page whose messages were refused
    std::string FAppCaption;
    int32_t Taeller = 0;
    TSettingsFile AppIniFile;
    // The settings file is being applied at start: refused values are shown together.
    bool FLoadingSettings = false;
};

}  // namespace qorvil
