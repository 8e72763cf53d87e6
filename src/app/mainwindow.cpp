#include "app/mainwindow.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <ctime>
#include <vector>

#include "app/comportlist.h"
#include "app/devicesettings.h"
#include "app/devicestrip.h"
#include "app/pagescript.h"
#include "app/windowplace.h"
#include "common/debugout.h"
#include "history/historyrows.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {

namespace {

// Design-time geometry of the window (client area).
constexpr int DesignLeft = 807;
constexpr int DesignTop = 260;
constexpr int DesignClientWidth = 554;
constexpr int DesignClientHeight = 622;

// How long the status strip shows an error while the link does not come up again.
constexpr std::chrono::seconds ErrorShownFor{30};

// The register write function a settings file may choose: 16 (several registers) or 6 (one).

// What the window shows instead of a page file that is not there: which file it looked for,
// where that is set, and a whole settings file for each kind of device (README's first settings).
QString MissingPageHTML(const QString& PageFile, const QString& SettingsFile) {
    return QString(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Page not found</title>
<style>body{font-family:sans-serif;margin:2em;color:#222}code,pre{background:#eee;padding:0 .3em}
pre{padding:.5em;display:inline-block;margin:0 2em 0 0;vertical-align:top}</style>
</head><body><h1>Operator page not found</h1>
<p>The program looked for the page file <code>%1</code>, which does not exist.</p>
<p>Set the key <code>HTML</code> in section <code>[SETUP]</code> of the settings file
<code>%2</code> to the page's absolute path, then start the program again.</p>
<p>A settings file for a Modbus TCP device, and one for a Modbus RTU device on a serial line:</p>
<pre>[SETUP]
COMDEV=TCP
MODBUS_IP_ADDR=192.168.0.10
MODBUS_IP_PORT=502
MODBUS_ID=1
HTML=/home/operator/pages/plant.html</pre><pre>[SETUP]
COMDEV=RTU
COMPORT=ttyUSB0
BAUD=19200
DATA=8
PAR=EVEN
STOP=1
MODBUS_ID=1
HTML=/home/operator/pages/plant.html</pre>
</body></html>)")
        .arg(PageFile.toHtmlEscaped(), SettingsFile.toHtmlEscaped());
}

QPushButton* AddButton(QWidget* Parent, QLayout* Layout, const char* Name, const char* Caption) {
    auto* button = new QPushButton(QString::fromUtf8(Caption), Parent);
    button->setObjectName(QString::fromUtf8(Name));
    Layout->addWidget(button);
    return button;
}

}  // namespace

TForm1::TForm1(std::unique_ptr<TBrowserAdapter> Browser, const std::string& SettingsFileName)
    : FChromium1(std::move(Browser)), AppIniFile(SettingsFileName) {
    setObjectName("Form1");
    setWindowTitle("QORVIL Scada App");
    setFont(QFont("Tahoma"));
    CreateWidgets();
    CreateComponents();
    FormCreate();
}

TForm1::~TForm1() {
    // Tags leave their drivers and the drivers and ports stop their threads while the window and
    // its lists still exist; the lists only forget the tags afterwards.
    FComponents.DestroyComponents();
}

void TForm1::CreateWidgets() {
    auto* client = new QWidget(this);
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setCentralWidget(client);

    CEFWindowParent1 = new QWidget(client);
    CEFWindowParent1->setObjectName("CEFWindowParent1");
    CEFWindowParent1->setLayout(new QVBoxLayout);
    CEFWindowParent1->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(CEFWindowParent1, 1);

    // The status strip: link indicator and device text.
    auto* Panel2 = new QWidget(client);
    Panel2->setObjectName("Panel2");
    Panel2->setFixedHeight(31);
    auto* Panel3 = new QFrame(Panel2);
    Panel3->setObjectName("Panel3");
    Panel3->setFrameShape(QFrame::Box);
    Panel3->setLineWidth(1);
    auto* strip = new QHBoxLayout(Panel3);
    strip->setContentsMargins(1, 1, 1, 1);
    paCommOk = new QLabel("Comm", Panel3);
    paCommOk->setObjectName("paCommOk");
    paCommOk->setFixedWidth(48);
    paCommOk->setAlignment(Qt::AlignCenter);
    paCommOk->setAutoFillBackground(true);
    strip->addWidget(paCommOk);
    paComDevInfo = new QLabel(Panel3);
    paComDevInfo->setObjectName("paComDevInfo");
    strip->addWidget(paComDevInfo, 1);
    paDevices = new TDeviceStrip(Panel3);
    strip->addWidget(paDevices);
    paHistory = new QLabel(Panel3);
    paHistory->setObjectName("paHistory");
    paHistory->setText("no history");
    paHistory->setStyleSheet("color: #FFFFFF; background: #B00000; padding: 0 3px");
    paHistory->setToolTip("Nothing is being recorded");
    paHistory->hide();
    strip->addWidget(paHistory);
    // The operator's error line: the latest error and its time, beside the device text.
    paLastError = new QLabel(Panel3);
    paLastError->setObjectName("paLastError");
    paLastError->setStyleSheet("color: #B00000");
    paLastError->setTextFormat(Qt::PlainText);
    // A long error is cut, never widening the window (whose width is saved at close).
    paLastError->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    strip->addWidget(paLastError, 2);
    auto* panel2Layout = new QVBoxLayout(Panel2);
    panel2Layout->setContentsMargins(0, 0, 0, 0);
    panel2Layout->addWidget(Panel3);
    column->addWidget(Panel2);

    // The developer panel.
    Panel1 = new QWidget(client);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(135);
    auto* devColumn = new QVBoxLayout(Panel1);
    devColumn->setContentsMargins(4, 4, 4, 0);
    auto* buttons = new QHBoxLayout;
    devColumn->addLayout(buttons);
    Button1 = AddButton(Panel1, buttons, "Button1", "Load HTML");
    Button2 = AddButton(Panel1, buttons, "Button2", "Inc Counter");
    Button3 = AddButton(Panel1, buttons, "Button3", "Test");
    Button4 = AddButton(Panel1, buttons, "Button4", "Button4");
    Button5 = AddButton(Panel1, buttons, "Button5", "MB Serial");
    Button6 = AddButton(Panel1, buttons, "Button6", "MB TCP");
    Memo1 = new QPlainTextEdit("Memo1", Panel1);
    Memo1->setObjectName("Memo1");
    devColumn->addWidget(Memo1, 1);
    StatusBar1 = new QStatusBar(Panel1);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel0 = new QLabel(StatusBar1);
    StatusPanel0->setObjectName("StatusPanel0");
    StatusPanel0->setMinimumWidth(50);
    StatusPanel0->setTextFormat(Qt::PlainText);  // it shows texts the page gave
    StatusBar1->addWidget(StatusPanel0, 1);
    devColumn->addWidget(StatusBar1);
    column->addWidget(Panel1);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });

    FErrorTimer = new QTimer(this);
    FErrorTimer->setObjectName("ErrorTimer");
    FErrorTimer->setSingleShot(true);
    FErrorTimer->setInterval(ErrorShownFor);
    connect(FErrorTimer, &QTimer::timeout, this, [this] { ClearOperatorError(); });

    // The history's registers read "no device" while their port is down: their tags hear
    // nothing then.
    FHistoryTimer = new QTimer(this);
    FHistoryTimer->setObjectName("HistoryTimer");
    FHistoryTimer->setInterval(1000);
    connect(FHistoryTimer, &QTimer::timeout, this, [this] { FPageBridge.ReportPortsDown(); });

    // Enabled from creation: its first tick comes a second after start whatever FormShow did.
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();

    move(DesignLeft, DesignTop);
    resize(DesignClientWidth, DesignClientHeight);

    FChromium1->Events.AfterCreated = [this] { Chromium1AfterCreated(); };
    FChromium1->Events.Close = [this] { return Chromium1Close(); };
    FChromium1->Events.BeforeClose = [this] { Chromium1BeforeClose(); };
    FChromium1->Events.BeforeContextMenu = [this](TContextMenuModel& Model, QPoint Where) {
        Chromium1BeforeContextMenu(Model, Where);
    };
    FChromium1->Events.ContextMenuCommand = [this](int CommandId, QPoint Where) {
        return Chromium1ContextMenuCommand(CommandId, Where);
    };
    FChromium1->Events.ProcessMessageReceived = [this](const TProcessMessage& Message) {
        return Chromium1ProcessMessageReceived(Message);
    };
}

// The form's components are built as a stored form is loaded: created loading, their stored
// properties assigned, then Loaded in creation order (each port raises its closed event once).
void TForm1::CreateComponents() {
    FComponents.SetName("Form1");
    FComponents.BeginLoading();

    SerialPortDriver1 = new TSerialPortDriver(&FComponents);
    SerialPortDriver1->SetName("SerialPortDriver1");
    SerialPortDriver1->SetLogFile("mb_serial.log");
    SerialPortDriver1->SetTimeout(100);

    TCP_UDPPort1 = new TTCP_UDPPort(&FComponents);
    TCP_UDPPort1->SetName("TCP_UDPPort1");
    TCP_UDPPort1->SetLogFile("mb_tcp.log");
    TCP_UDPPort1->SetExclusiveDevice(false);

    ModBusRTUDriver1 = new TModBusRTUDriver(&FComponents);
    ModBusRTUDriver1->SetName("ModBusRTUDriver1");
    ModBusRTUDriver1->SetCommPort(SerialPortDriver1);
    ModBusRTUDriver1->SetReadOnly(false);

    ModBusTCPDriver1 = new TModBusTCPDriver(&FComponents);
    ModBusTCPDriver1->SetName("ModBusTCPDriver1");
    ModBusTCPDriver1->SetCommPort(TCP_UDPPort1);
    ModBusTCPDriver1->SetReadOnly(false);

    // Two tags of the form itself, without a driver: never scanned and out of the page's reach.
    PLCTagNumber1 = new TPLCTagNumber(&FComponents);
    PLCTagNumber1->SetName("PLCTagNumber1");
    PLCTagNumber1->SetMemAddress(10);
    PLCTagNumber1->SetPLCStation(247);
    PLCTagNumber1->SetMemReadFunction(3);
    PLCTagNumber1->SetMemWriteFunction(16);
    PLCTagNumber1->OnValueChangeFirst = TNotifyEvent(this, &TForm1::PLCTagNumber1ValueChangeFirst);

    PLCTagNumber2 = new TPLCTagNumber(&FComponents);
    PLCTagNumber2->SetName("PLCTagNumber2");
    PLCTagNumber2->SetMemAddress(11);
    PLCTagNumber2->SetPLCStation(247);
    PLCTagNumber2->SetMemReadFunction(3);
    PLCTagNumber2->SetMemWriteFunction(16);

    // The lines take over the ports' events before the ports raise any.
    FSerialLine = std::make_unique<TModbusLine>(*SerialPortDriver1, *ModBusRTUDriver1);
    FTcpLine = std::make_unique<TModbusLine>(*TCP_UDPPort1, *ModBusTCPDriver1);
    IDeviceHost& host = *this;
    FDevice =
        std::make_unique<TModbusDevice>(*FSerialLine, *FTcpLine, FPageBridge, host, &FNamedDevices);

    for (int i = 0; i < FComponents.ComponentCount(); ++i) FComponents.Components(i)->Loaded();
    FComponents.Loaded();
}

void TForm1::FormCreate() {
    TSettingsFile& ini = AppIniFile;
    // Each value is read and applied before the next is read.
    move(x(), ini.ReadInteger(SETTINGS_SECTION, "POS_TOP", y()));
    move(ini.ReadInteger(SETTINGS_SECTION, "POS_LEFT", x()), y());
    resize(width(), ini.ReadInteger(SETTINGS_SECTION, "POS_HEIGHT", height()));
    resize(ini.ReadInteger(SETTINGS_SECTION, "POS_WIDTH", width()), height());
    // The screens may have changed since the place was saved; it is written back at close as it
    // then stands.
    KeepOnScreens(*this);
    FHTMLFile = ini.ReadString(SETTINGS_SECTION, "HTML", "app.html");
    FAppCaption = ini.ReadString(SETTINGS_SECTION, "APP_CAPTIOn", "QORVIL App");

    // Grey until a port of the chosen device reports itself open.
    SetCommOk(false);
    ISettingsHost& host = *this;
    TDeviceSettings settings(ini.Section(SETTINGS_SECTION), host);
    settings.ApplyWriteFunction(FPageBridge);
    settings.ApplyModbusID(*FDevice);
    FLoadingSettings = true;
    StartHistory();
    // The named devices' lines first: the default device may be switched onto one of them.
    LoadNamedDevices();
    settings.ApplyLines(*FSerialLine, *FTcpLine, *FDevice);
    UpdateComDevInfo();
    FHistory->Follow(FPageBridge);
    FLoadingSettings = false;

    Panel1->setVisible(ini.ReadBool(SETTINGS_SECTION, "DEV", false));
    Taeller = 0;
    FCanClose = false;
    FClosing = false;
    UpdateComDevInfo();
    OutputDebugString("ODS: MainForm Created");
}

void TForm1::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    if (!Event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
    if (!FChromium1->CreateBrowser(CEFWindowParent1)) Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    if (CEFWindowParent1 == nullptr) return;  // the browser is gone: the window is closing
    if (!FChromium1->CreateBrowser(CEFWindowParent1) && !FChromium1->Initialized()) {
        Timer1->start();
    }
}

// Browser events do no window work themselves: they post messages, handled in posting order.
void TForm1::PostMessage(int Msg) {
    QMetaObject::invokeMethod(
        this, [this, Msg] { Dispatch(Msg); }, Qt::QueuedConnection);
}

void TForm1::Dispatch(int Msg) {
    switch (Msg) {
        case WM_SELECT_COM_DEV:
            SelectComDev();
            break;
        case CEF_AFTERCREATED:
            BrowserCreatedMsg();
            break;
        case CEF_DESTROY:
            BrowserDestroyMsg();
            break;
        case WM_CLOSE:
            close();
            break;
        default:
            break;
    }
}

void TForm1::Chromium1AfterCreated() { PostMessage(CEF_AFTERCREATED); }

void TForm1::BrowserCreatedMsg() {
    setWindowTitle(QString::fromStdString(FAppCaption));
    LoadPage();
}

void TForm1::LoadPage() {
    // file:/// and the text. The file is the one the browser loads from that address: escapes
    // decoded, a query or fragment (a page's "#overview") not part of it.
    const QString url = QString::fromStdString("file:///" + FHTMLFile);
    QString file = QUrl(url).toLocalFile();
    // The path's own leading "/" after "file:///" names the same file.
    while (file.startsWith("//")) file.remove(0, 1);
    if (QFileInfo(file).isFile()) {
        FOwnPages = TOwnPages(file);
        FChromium1->SetOwnPages(FOwnPages);
        FChromium1->LoadURL(url);
        return;
    }
    OutputDebugString("Page not found: " + file.toStdString());
    FOwnPages = TOwnPages();
    FChromium1->SetOwnPages(FOwnPages);
    FChromium1->LoadHTML(MissingPageHTML(file, QString::fromStdString(AppIniFile.FileName())));
}

TCefCloseBrowserAction TForm1::Chromium1Close() {
    PostMessage(CEF_DESTROY);
    return TCefCloseBrowserAction::cbaDelay;
}

void TForm1::BrowserDestroyMsg() {
    delete CEFWindowParent1;
    CEFWindowParent1 = nullptr;
}

void TForm1::Chromium1BeforeClose() {
    FCanClose = true;
    PostMessage(WM_CLOSE);
}

void TForm1::closeEvent(QCloseEvent* Event) {
    if (!FormCloseQuery()) {
        Event->ignore();
        return;
    }
    FormClose();
    Event->accept();
    emit Closed();
}

// The window may close only once the browser is gone: the first request hides the window and
// closes the browser; its before-close event asks again.
bool TForm1::FormCloseQuery() {
    if (!FClosing) {
        FClosing = true;
        hide();
        FChromium1->CloseBrowser(true);
    }
    return FCanClose;
}

void TForm1::FormClose() {
    FHistory->Closing();
    FHistory->Event("", EventClose, "program closed");
    try {
        TDeviceSettings::Save(AppIniFile, SETTINGS_SECTION, *FDevice, *FSerialLine, *FTcpLine);
        AppIniFile.WriteInteger(SETTINGS_SECTION, "POS_TOP", y());
        AppIniFile.WriteInteger(SETTINGS_SECTION, "POS_LEFT", x());
        AppIniFile.WriteInteger(SETTINGS_SECTION, "POS_HEIGHT", height());
        AppIniFile.WriteInteger(SETTINGS_SECTION, "POS_WIDTH", width());
    } catch (const std::exception& E) {
        // The window is gone by now; the debug output is the one place left to say it.
        OutputDebugString(E.what());
    }
}

void TForm1::Chromium1BeforeContextMenu(TContextMenuModel& Model, QPoint) {
    Model.AddSeparator();
    Model.AddItem(MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS, "Show DevTools");
}

bool TForm1::Chromium1ContextMenuCommand(int CommandId, QPoint Where) {
    if (CommandId == MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS) FChromium1->ShowDevTools(Where);
    return false;
}

void TForm1::Button1Click() { LoadPage(); }

void TForm1::Button2Click() {
    ++Taeller;
    const std::string text = "Hello " + std::to_string(Taeller);
    RunPageCall(PageCall("updateTxt", {text}));
}

void TForm1::Button3Click() {
    std::vector<std::string> ports;
    LoadSerialPorts(ports);
    Memo1->clear();
    for (const std::string& name : ports) Memo1->appendPlainText(QString::fromStdString(name));
    for (const std::string& line : DeviceListing()) {
        Memo1->appendPlainText(QString::fromStdString(line));
    }
}

void TForm1::Button5Click() { SetComDev("COM7"); }

void TForm1::Button6Click() { SetComDev("TCP"); }

void TForm1::InformError(const std::string& S) {
    StatusPanel0->setText(QString::fromStdString(S));
    ShowOperatorError(S);
}

void TForm1::PLCTagNumber1ValueChangeFirst(TObject*) {
    Memo1->appendPlainText(
        QString::fromStdString("First: " + std::to_string(RoundHalfEven(PLCTagNumber1->Value()))));
}

// --- page bridge -----------------------------------------------------------------------------

bool TForm1::Chromium1ProcessMessageReceived(const TProcessMessage& Message) {
    return FromOwnPage(Message) && FPageBridge.Receive(Message);
}

// The page shown is checked for every message, and the frame that sent it: a page or frame the
// operator's page leads to may speak to the channel, with or without the extension.
bool TForm1::FromOwnPage(const TProcessMessage& Message) {
    const QUrl page = FChromium1->PageURL();
    const QUrl sender =
        Message.FrameURL.empty() ? page : QUrl(QString::fromStdString(Message.FrameURL));
    if (FOwnPages.Contains(page) && FOwnPages.Contains(sender)) return true;
    if (sender != FRefusedPage) {
        FRefusedPage = sender;
        OutputDebugString("Page message \"" + Message.Name + "\" from " +
                          sender.toDisplayString().toStdString() +
                          " ignored: only the operator's own pages may drive the device");
    }
    return false;
}

void TForm1::RunPageCall(const std::string& Script) {
    if (!FOwnPages.Contains(FChromium1->PageURL())) return;
    FChromium1->ExecuteJavaScript(QString::fromStdString(Script), "about:blank", 0);
}

void TForm1::WriteDeviceVar(const std::string& Name, const std::string& Value) {
    if (Name == "COMDEV") {
        SetComDev(Value);
        FHistory->DeviceChanged(Value, GetComDev(), PageURL());
    }
    if (Name == "SELECT_COM_DEV") PostMessage(WM_SELECT_COM_DEV);
}

std::string TForm1::PageURL() const { return FChromium1->PageURL().toString().toStdString(); }

void TForm1::StartHistory() {
    ISettingsHost& settings = *this;
    IHistoryHost& host = *this;
    const std::string folder =
        QFileInfo(QString::fromStdString(AppIniFile.FileName())).absolutePath().toStdString();
    FHistory = std::make_unique<THistoryFeed>(AppIniFile.Section(SETTINGS_SECTION), folder, host,
                                              settings);
    FPageBridge.SetHistory(FHistory.get());
    FHistoryTimer->start();
}

// Before the strip first shows the device (at start), as it is about to show it.
std::string TForm1::DefaultDeviceName() const {
    const std::string shown = paComDevInfo->text().toStdString();
    return shown.empty() ? ComDevInfoText() : shown;
}

// Told once in the status strip; the mark beside the link indicators stays while it lasts.
void TForm1::RecordingChanged(bool Recording, const std::string& Reason) {
    paHistory->setVisible(!Recording);
    if (!Recording) InformError("History: " + Reason);
}

std::optional<std::string> TForm1::ReadDeviceVar(const std::string& Name) {
    if (Name == "COMDEV") return GetComDev();
    if (Name == "COMDEV_LIST") {
        std::vector<std::string> ports;
        LoadSerialPorts(ports);
        std::string devices = "TCP";
        for (const std::string& port : ports) devices += "|" + port;
        return devices;
    }
    return std::nullopt;
}

}  // namespace qorvil
