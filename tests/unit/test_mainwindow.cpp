// The main window's logic against a scripted browser: settings, device switching and text, the
// page's messages and the page calls they cause, the closing handshake. Runs with Qt's offscreen
// platform; the real engine is covered by the end-to-end tests.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/mainwindow.h"
#include "app/pagescript.h"
#include "app/registeraddress.h"
#include "app/selectcomdev.h"
#include "common/mainthread.h"
#include "ptypair.h"
#include "scada/modbus/modbusdriver.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plctagnumber.h"
#include "tcppeer.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;

// A browser that does what the engine does, at the test's pace: creation can be refused, the
// close handshake waits for the window to release the browser's parent.
class TScriptedBrowser final : public TBrowserAdapter {
public:
    bool RefuseCreation = false;
    int CreateCalls = 0;
    int CloseCalls = 0;
    std::vector<QString> URLs;
    std::vector<QString> OwnPages;  // HTML of the program's own pages shown
    QUrl Shown;                     // the page in the main frame, as a link may change it
    std::vector<std::string> Scripts;
    std::vector<QPoint> DevToolsAt;

    bool CreateBrowser(QWidget* Parent) override {
        ++CreateCalls;
        if (RefuseCreation || FParent != nullptr) return false;
        FParent = Parent;
        QObject::connect(Parent, &QObject::destroyed, &FContext, [this] { ParentReleased(); });
        QTimer::singleShot(0, &FContext, [this] { Events.AfterCreated(); });
        return true;
    }
    bool Initialized() const override { return FParent != nullptr; }
    void SetOwnPages(const TOwnPages&) override {}
    void LoadURL(const QString& URL) override {
        URLs.push_back(URL);
        Shown = QUrl(URL);
    }
    void LoadHTML(const QString& HTML) override {
        OwnPages.push_back(HTML);
        Shown = QUrl("qrc:/qorvil/");
    }
    QUrl PageURL() const override { return Shown; }
    void ExecuteJavaScript(const QString& Code, const QString&, int) override {
        Scripts.push_back(Code.toStdString());
    }
    void CloseBrowser(bool) override {
        ++CloseCalls;
        QTimer::singleShot(0, &FContext, [this] {
            FDelayed = Events.Close() == TCefCloseBrowserAction::cbaDelay;
        });
    }
    void ShowDevTools(QPoint Where) override { DevToolsAt.push_back(Where); }

private:
    void ParentReleased() {
        if (FDelayed) QTimer::singleShot(0, &FContext, [this] { Events.BeforeClose(); });
    }

    QObject FContext;  // ends the events still queued when the browser goes
    QWidget* FParent = nullptr;
    bool FDelayed = false;
};

class TMenu final : public TContextMenuModel {
public:
    std::vector<std::string> Items;
    void AddSeparator() override { Items.push_back("-"); }
    void AddItem(int CommandId, const QString& Label) override {
        Items.push_back(std::to_string(CommandId) + " " + Label.toStdString());
    }
};

// Runs Qt's events and the main-thread queue until Done, with a limit against hanging.
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        CheckSynchronize(1ms);
    }
    return true;
}

void Pump() {
    PumpUntil([] { return false; }, 100ms);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        FFolder = std::filesystem::temp_directory_path() /
                  ("qorvil-mainwindow-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(FFolder);
        std::filesystem::create_directories(FFolder);
        FIniPath = (FFolder / "qorvilscada.ini").string();
    }
    void TearDown() override {
        FForm.reset();
        std::filesystem::remove_all(FFolder);
    }

    void WriteSettings(const std::string& Text) { std::ofstream(FIniPath) << Text; }

    std::string ReadSettings() const {
        std::ifstream file(FIniPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TForm1& Start() {
        auto browser = std::make_unique<TScriptedBrowser>();
        FBrowser = browser.get();
        FForm = std::make_unique<TForm1>(std::move(browser), FIniPath);
        FForm->SetDeviceDialog(&FDialog);
        return *FForm;
    }

    TForm1& StartShown() {
        Start().show();
        EXPECT_TRUE(
            PumpUntil([this] { return !FBrowser->URLs.empty() || !FBrowser->OwnPages.empty(); }));
        return *FForm;
    }

    // A page file in the test's folder; its absolute path.
    std::string ExistingPage() const {
        const std::filesystem::path page = FFolder / "page.html";
        std::ofstream(page) << "<html></html>";
        return page.string();
    }

    QString Text(const char* Label) const { return FForm->findChild<QLabel*>(Label)->text(); }

    // The link indicator's colour, 0xRRGGBB.
    QRgb LinkColour() const {
        return FForm->findChild<QLabel*>("paCommOk")->palette().color(QPalette::Window).rgb() &
               0xFFFFFF;
    }

    bool Message(const std::string& Name, std::vector<std::string> Arguments,
                 const std::string& FrameURL = "") {
        return FForm->Chromium1ProcessMessageReceived({Name, std::move(Arguments), FrameURL});
    }

    // Scripts run in the page since the last call.
    std::vector<std::string> TakeScripts() { return std::exchange(FBrowser->Scripts, {}); }

    // The dialog is answered by a timer while it runs modally, as an operator would.
    void AnswerDialog(std::function<void(TSelectComDevice&)> Answer) {
        QTimer::singleShot(50, [this, Answer] { Answer(FDialog); });
    }

    std::filesystem::path FFolder;
    std::string FIniPath;
    TSelectComDevice FDialog;
    TScriptedBrowser* FBrowser = nullptr;
    std::unique_ptr<TForm1> FForm;
};

TEST_F(MainWindowTest, DefaultsWhenTheFileNamesNoOtherKey) {
    WriteSettings("[SETUP]\nCOMDEV=???\n");
    TForm1& form = StartShown();
    EXPECT_EQ(form.x(), 807);
    EXPECT_EQ(form.y(), 260);
    EXPECT_EQ(form.width(), 554);
    EXPECT_EQ(form.height(), 622);
    EXPECT_EQ(form.windowTitle(), "QORVIL App");
    // No app.html at the root: the window says what it looked for and where that is set.
    EXPECT_TRUE(FBrowser->URLs.empty());
    ASSERT_EQ(FBrowser->OwnPages.size(), 1u);
    for (const QString& told : {QString("<code>/app.html</code>"), QString("<code>HTML</code>"),
                                QString::fromStdString("<code>" + FIniPath + "</code>")}) {
        EXPECT_TRUE(FBrowser->OwnPages[0].contains(told)) << told.toStdString();
    }
    EXPECT_EQ(form.ModbusID(), 247);
    EXPECT_EQ(form.StaticMBRegs().PLCStation(), 247);
    EXPECT_EQ(form.DynamicMBRegs().PLCStation(), 247);
    EXPECT_FALSE(form.findChild<QWidget*>("Panel1")->isVisible());
    EXPECT_EQ(form.SerialPort().COMPort(), "COM1");
    EXPECT_EQ(form.SerialPort().BaudRate(), TSerialBaudRate::br57600);
    EXPECT_EQ(form.SerialPort().Paridade(), TSerialParity::spEven);
    EXPECT_EQ(form.TcpPort().Port(), 502);
    EXPECT_EQ(form.TcpPort().Host(), "192.168.0.1");
    EXPECT_EQ(Text("paComDevInfo"), "???");
    EXPECT_EQ(LinkColour(), 0x808080u);
}

TEST_F(MainWindowTest, KeysMatchWithoutRegardToCaseAndBadIntegersKeepTheDesign) {
    const std::string page = ExistingPage();
    WriteSettings("[setup]\npos_top=abc\nPOS_LEFT=12\nApp_Caption=Plant 7\nhtml=" + page +
                  "\nmodbus_id=9\nBAUD=12345\nPAR=even\nCOMDEV=???\n");
    TForm1& form = StartShown();
    EXPECT_EQ(form.y(), 260);
    EXPECT_EQ(form.x(), 12);
    EXPECT_EQ(form.windowTitle(), "Plant 7");
    EXPECT_EQ(FBrowser->URLs.at(0).toStdString(), "file:///" + page);
    EXPECT_EQ(form.ModbusID(), 9);
    EXPECT_EQ(form.SerialPort().BaudRate(), TSerialBaudRate::br19200);
    EXPECT_EQ(form.SerialPort().Paridade(), TSerialParity::spNone);
}

TEST_F(MainWindowTest, OnlyALeadingOneShowsTheDeveloperPanel) {
    for (const auto& [text, shown] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"1yes", true}, {"true", false}, {"0", false}, {"", false}}) {
        WriteSettings("[SETUP]\nCOMDEV=???\nDEV=" + text + "\n");
        Start().show();
        EXPECT_EQ(FForm->findChild<QWidget*>("Panel1")->isVisible(), shown) << text;
        FForm.reset();
    }
}

TEST_F(MainWindowTest, APortNumberTheTcpPortRefusesKeeps502AndSaysSo) {
    WriteSettings("[SETUP]\nCOMDEV=???\nMODBUS_IP_PORT=70000\n");
    TForm1& form = Start();
    EXPECT_EQ(form.TcpPort().Port(), 502);
    EXPECT_EQ(Text("StatusPanel0"),
              "MODBUS_IP_PORT 70000 is not a port number (1 to 65535); using 502");
}

// 248 to 255 are unit ids only Modbus TCP takes: kept here, refused when the serial device is
// switched on with them.
TEST_F(MainWindowTest, AStationNoDeviceTakesKeeps247AndSaysSo) {
    const struct {
        const char* Setting;
        int32_t Station;
    } cases[] = {{"1", 1},   {"247", 247}, {"248", 248}, {"255", 255},
                 {"0", 247}, {"256", 247}, {"257", 247}, {"-1", 247}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Setting);
        WriteSettings(std::string("[SETUP]\nCOMDEV=???\nMODBUS_ID=") + c.Setting + "\n");
        TForm1& form = Start();
        EXPECT_EQ(form.ModbusID(), c.Station);
        EXPECT_EQ(form.DynamicMBRegs().PLCStation(), c.Station);
        const std::string refusal = std::string("MODBUS_ID ") + c.Setting +
                                    " is not a station (1 to 247, on Modbus TCP up to 255); "
                                    "using 247";
        EXPECT_EQ(Text("StatusPanel0").toStdString(),
                  c.Station == std::stoi(c.Setting) ? "" : refusal);
        FForm.reset();
    }
}

TEST_F(MainWindowTest, ReadLimitsReachBothDriversAndACountOutsideKeepsTheModbusLimit) {
    const struct {
        const char* Settings;
        uint32_t Registers;
        uint32_t Bits;
        const char* Status;
    } cases[] = {
        {"", 125, 2000, ""},
        {"MODBUS_MAX_READ_REGISTERS=32\nMODBUS_MAX_READ_BITS=64\n", 32, 64, ""},
        {"MODBUS_MAX_READ_REGISTERS=1\nMODBUS_MAX_READ_BITS=2000\n", 1, 2000, ""},
        {"MODBUS_MAX_READ_REGISTERS=126\nMODBUS_MAX_READ_BITS=0\n", 125, 2000,
         "MODBUS_MAX_READ_REGISTERS 126 is not a count of 1 to 125; using 125; "
         "MODBUS_MAX_READ_BITS 0 is not a count of 1 to 2000; using 2000"},
        {"MODBUS_MAX_READ_REGISTERS=-3\nMODBUS_MAX_READ_BITS=2001\n", 125, 2000,
         "MODBUS_MAX_READ_REGISTERS -3 is not a count of 1 to 125; using 125; "
         "MODBUS_MAX_READ_BITS 2001 is not a count of 1 to 2000; using 2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Settings);
        WriteSettings(std::string("[SETUP]\nCOMDEV=???\n") + c.Settings);
        TForm1& form = Start();
        for (TModBusDriver* driver : {static_cast<TModBusDriver*>(&form.RtuDriver()),
                                      static_cast<TModBusDriver*>(&form.TcpDriver())}) {
            EXPECT_EQ(driver->MaxReadRegisters(), c.Registers);
            EXPECT_EQ(driver->MaxReadBits(), c.Bits);
        }
        EXPECT_EQ(Text("StatusPanel0").toStdString(), c.Status);
        FForm.reset();
    }
}

// A serial line takes stations 1 to 247 only. However the serial device is switched on with
// another, the operator is told, and nothing of the page's reaches the line: its writes are
// refused.
TEST_F(MainWindowTest, AStationTheSerialLineDoesNotTakeIsRefusedHoweverTheDeviceIsSwitchedOn) {
    const auto settings = [](const std::string& Port) {
        return "[SETUP]\nCOMPORT=" + Port + "\nMODBUS_ID=250\n";
    };
    using TSwitchOn = std::function<void(const std::string& Port)>;
    const std::vector<std::pair<std::string, TSwitchOn>> ways{
        {"at start",
         [&](const std::string& Port) {
             WriteSettings(settings(Port) + "COMDEV=RTU\n");
             StartShown();
         }},
        {"by the page",
         [&](const std::string& Port) {
             WriteSettings(settings(Port) + "COMDEV=???\n");
             StartShown();
             Message("write_var", {"COMDEV", "RTU"});
         }},
        {"in the dialog",
         [&](const std::string& Port) {
             WriteSettings("[SETUP]\nCOMDEV=???\n");
             StartShown();
             AnswerDialog([Port](TSelectComDevice& Dialog) {
                 Dialog.SetComDev("RTU");
                 Dialog.SetComPort(Port);
                 Dialog.SetModbusID(250);
                 Dialog.accept();
             });
             Message("write_var", {"SELECT_COM_DEV", ""});
             ASSERT_TRUE(PumpUntil([this] { return FForm->GetComDev() == "RTU"; }));
         }},
    };
    for (const auto& [way, switchOn] : ways) {
        SCOPED_TRACE(way);
        // A line of its own: closing the port hangs the last one up.
        test::TPtyPair line;
        test::TPeerEnd device(line.PeerEnd());
        switchOn(line.PortEnd());
        ASSERT_EQ(FForm->GetComDev(), "RTU");
        EXPECT_EQ(FForm->ModbusID(), 250);
        EXPECT_EQ(Text("StatusPanel0").toStdString(),
                  "Station 250 is not taken on a serial line (1 to 247); its reads and writes "
                  "are refused");
        Message("activate_mbregs", {"10"});
        TakeScripts();
        Message("write_mbreg", {"10", "5"});
        Pump();
        EXPECT_EQ(TakeScripts(), std::vector<std::string>{OptionalPageCall(
                                     "updateMBWrite", {"10", "5", "refused request"})});
        EXPECT_TRUE(Text("paLastError").endsWith(" Write 10 = 5: refused request"))
            << Text("paLastError").toStdString();
        EXPECT_EQ(FForm->DynamicMBRegs().LocateMBRegByAddr(10)->Value(), 0.0);
        EXPECT_TRUE(device.Receive(1, 300ms).empty()) << "a request reached the line";
        FForm.reset();
    }
}

TEST_F(MainWindowTest, PollModeAppliesToBothDriversAndAnUnknownTextPollsContinuously) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases{
        {"", true, ""},
        {"MODBUS_POLL=PERIOD\n", false, ""},
        {"modbus_poll=continuous\n", true, ""},
        {"MODBUS_POLL=sometimes\n", true,
         "MODBUS_POLL sometimes is neither CONTINUOUS nor PERIOD; polling continuously"},
    };
    for (const auto& [line, continuous, status] : cases) {
        SCOPED_TRACE(line);
        WriteSettings("[SETUP]\nCOMDEV=???\n" + line);
        TForm1& form = Start();
        EXPECT_EQ(form.RtuDriver().ReadSomethingAlways(), continuous);
        EXPECT_EQ(form.TcpDriver().ReadSomethingAlways(), continuous);
        EXPECT_EQ(Text("StatusPanel0").toStdString(), status);
        FForm.reset();
    }
}

TEST_F(MainWindowTest, WriteFunctionIsSixteenOrSixAndAnythingElseKeepsSixteenAndSaysSo) {
    const struct {
        const char* Setting;
        int32_t Function;
        const char* Status;
    } cases[] = {
        {"", 16, ""},
        {"MODBUS_WRITE_FUNCTION=6\n", 6, ""},
        {"MODBUS_WRITE_FUNCTION=16\n", 16, ""},
        {"MODBUS_WRITE_FUNCTION=5\n", 16, "MODBUS_WRITE_FUNCTION 5 is neither 16 nor 6; using 16"},
    };
    for (const auto& c : cases) {
        WriteSettings(std::string("[SETUP]\nCOMDEV=???\n") + c.Setting);
        TForm1& form = Start();
        EXPECT_EQ(form.StaticMBRegs().MemWriteFunction(), c.Function) << c.Setting;
        EXPECT_EQ(form.DynamicMBRegs().MemWriteFunction(), c.Function) << c.Setting;
        EXPECT_EQ(Text("StatusPanel0"), c.Status) << c.Setting;
        FForm.reset();
    }
}

TEST_F(MainWindowTest, SettingsThePortsRefuseKeepTheDefaultsAndAreAllShown) {
    WriteSettings("[SETUP]\nCOMDEV=???\nMODBUS_IP_ADDR=plc 7\nCOMPORT=XYZ\n");
    TForm1& form = Start();
    EXPECT_EQ(form.TcpPort().Host(), "192.168.0.1");
    EXPECT_EQ(form.SerialPort().COMPort(), "COM1");
    EXPECT_EQ(Text("StatusPanel0"),
              "COMPORT \"XYZ\" is not a serial port name; using COM1; "
              "MODBUS_IP_ADDR \"plc 7\" is not a host name or IPv4 address; using 192.168.0.1");
}

TEST_F(MainWindowTest, AHostNameIsTakenAsTheTcpDevicesAddress) {
    WriteSettings("[SETUP]\nCOMDEV=???\nMODBUS_IP_ADDR=plc-7.plant.local\n");
    TForm1& form = Start();
    EXPECT_EQ(form.TcpPort().Host(), "plc-7.plant.local");
    EXPECT_EQ(Text("StatusPanel0"), "");
}

TEST_F(MainWindowTest, TcpDeviceIsSwitchedOnAndShown) {
    test::TTcpPeer device;
    const std::string port = std::to_string(device.Port());
    WriteSettings("[SETUP]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" + port +
                  "\nMODBUS_ID=5\n");
    TForm1& form = Start();
    EXPECT_EQ(form.GetComDev(), "TCP");
    EXPECT_EQ(Text("paComDevInfo").toStdString(), "TCP: 127.0.0.1:" + port + " / ID: 5");
    EXPECT_EQ(form.CurrModbusDriver(), form.DynamicMBRegs().ProtocolDriver());
    EXPECT_EQ(form.CurrModbusDriver(), form.StaticMBRegs().ProtocolDriver());
    EXPECT_EQ(form.StaticMBRegs().PLCStation(), 5);
    EXPECT_TRUE(PumpUntil([this] { return LinkColour() == 0x00FF00u; })) << "link indicator";
}

TEST_F(MainWindowTest, ClosingWaitsForTheBrowserAndWritesTheWindowAndDeviceKeys) {
    WriteSettings("[SETUP]\nCOMDEV=???\nHTML=page.html\n");
    TForm1& form = StartShown();
    bool closed = false;
    QObject::connect(&form, &TForm1::Closed, [&closed] { closed = true; });

    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(closed);
    form.close();  // a second request in between starts nothing new
    EXPECT_EQ(FBrowser->CloseCalls, 1);
    EXPECT_EQ(ReadSettings(), "[SETUP]\nCOMDEV=???\nHTML=page.html\n");

    ASSERT_TRUE(PumpUntil([&closed] { return closed; }));
    EXPECT_EQ(ReadSettings(),
              "[SETUP]\nCOMDEV=???\nHTML=page.html\nCOMPORT=COM1\nMODBUS_IP_ADDR=192.168.0.1\n"
              "MODBUS_IP_PORT=502\nPOS_TOP=260\nPOS_LEFT=807\nPOS_HEIGHT=622\nPOS_WIDTH=554\n");
}

// A place saved on a larger screen, or on a monitor that is gone: the window comes up on this
// 1920 x 1080 screen, and its place there is what the file gets back.
TEST_F(MainWindowTest, ASavedPlaceOffTheScreenIsFittedAndWrittenBackAsItWas) {
    WriteSettings(
        "[SETUP]\nCOMDEV=???\nHTML=page.html\nPOS_TOP=900\nPOS_LEFT=2500\nPOS_HEIGHT=1200\n"
        "POS_WIDTH=554\n");
    TForm1& form = StartShown();
    EXPECT_EQ(std::tuple(form.x(), form.y(), form.width(), form.height()),
              std::tuple(1366, 0, 554, 1080));
    bool closed = false;
    QObject::connect(&form, &TForm1::Closed, [&closed] { closed = true; });
    form.close();
    ASSERT_TRUE(PumpUntil([&closed] { return closed; }));
    const std::string written = ReadSettings();
    EXPECT_NE(written.find("POS_TOP=0\nPOS_LEFT=1366\nPOS_HEIGHT=1080\nPOS_WIDTH=554\n"),
              std::string::npos)
        << written;
}

TEST_F(MainWindowTest, BrowserCreationIsRetriedEverySecondUntilItStarts) {
    const std::string page = ExistingPage();
    WriteSettings("[SETUP]\nCOMDEV=???\nHTML=" + page + "\n");
    Start();
    FBrowser->RefuseCreation = true;
    FForm->show();
    ASSERT_TRUE(PumpUntil([this] { return FBrowser->CreateCalls >= 2; }));
    FBrowser->RefuseCreation = false;
    ASSERT_TRUE(PumpUntil([this] { return !FBrowser->URLs.empty(); }));
    EXPECT_EQ(FBrowser->URLs[0].toStdString(), "file:///" + page);
}

TEST_F(MainWindowTest, ContextMenuOffersDevToolsAndLeavesTheCommandUnhandled) {
    WriteSettings("[SETUP]\nCOMDEV=???\n");
    StartShown();
    TMenu menu;
    FBrowser->Events.BeforeContextMenu(menu, QPoint(3, 4));
    EXPECT_EQ(menu.Items, (std::vector<std::string>{"-", "26503 Show DevTools"}));
    EXPECT_FALSE(FBrowser->Events.ContextMenuCommand(26503, QPoint(30, 40)));
    EXPECT_FALSE(FBrowser->Events.ContextMenuCommand(7, QPoint(1, 1)));
    EXPECT_EQ(FBrowser->DevToolsAt, std::vector<QPoint>{QPoint(30, 40)});
}

TEST_F(MainWindowTest, IncCounterCallsUpdateTxt) {
    WriteSettings("[SETUP]\nCOMDEV=???\nDEV=1\n");
    StartShown();
    TakeScripts();
    auto* button = FForm->findChild<QPushButton*>("Button2");
    for (int i = 0; i < 3; ++i) button->click();
    EXPECT_EQ(TakeScripts(),
              (std::vector<std::string>{R"(updateTxt("Hello 1");)", R"(updateTxt("Hello 2");)",
                                        R"(updateTxt("Hello 3");)"}));
}

// Named devices in the strip: up to eight each have a field; beyond, seven and a summary of the
// rest, with every device in the tooltip. The Test button lists every device with its line.
TEST_F(MainWindowTest, TheStripAndTheTestButtonShowEveryNamedDevice) {
    for (const int count : {2, 9}) {
        std::string settings = "[SETUP]\nCOMDEV=???\nDEV=1\n";
        std::vector<std::string> ports;
        for (int i = 1; i <= count; ++i) {
            ports.push_back(std::to_string(test::UnusedPort()));
            settings += "[DEVICE d" + std::to_string(i) +
                        "]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" + ports.back() +
                        "\nMODBUS_ID=" + std::to_string(i) + "\n";
        }
        WriteSettings(settings);
        Start();
        const auto* strip = FForm->findChild<QWidget*>("paDevices");
        ASSERT_NE(strip, nullptr);
        const auto fields = strip->findChildren<QLabel*>();
        EXPECT_EQ(fields.size(), std::min(count, 8)) << count << " devices";
        const QLabel* rest = strip->findChild<QLabel*>("paDevicesRest");
        if (count > 8) {
            ASSERT_NE(rest, nullptr);
            EXPECT_EQ(rest->text(), "+2 (2 down)");
        } else {
            EXPECT_EQ(rest, nullptr);
        }
        EXPECT_EQ(strip->toolTip().count('\n'), count - 1);
        EXPECT_TRUE(strip->toolTip().startsWith("d1: DOWN\nd2: DOWN"));

        FForm->findChild<QPushButton*>("Button3")->click();
        const QString memo = FForm->findChild<QPlainTextEdit*>("Memo1")->toPlainText();
        EXPECT_TRUE(memo.contains("(default): none, NONE")) << memo.toStdString();
        EXPECT_TRUE(memo.contains(
            QString::fromStdString("d2: TCP 127.0.0.1:" + ports[1] + ", station 2, DOWN")))
            << memo.toStdString();
        FForm.reset();
    }
}

// The error line cuts a long error rather than widen the window, whose width is saved at close.
TEST_F(MainWindowTest, ALongErrorDoesNotWidenTheWindow) {
    WriteSettings("[SETUP]\nCOMDEV=???\nPOS_WIDTH=554\n");
    Start();
    FForm->InformError("write_mbreg: value \"" + std::string(400, 'x') + "\" is not a number");
    FForm->show();
    QApplication::processEvents();
    EXPECT_EQ(FForm->width(), 554);
}

// Panel 0 shows what a page gave as it was given: a tag in it is text, never a picture or markup
// (its width is that of the whole text).
TEST_F(MainWindowTest, StatusPanelShowsPageTextAsPlainText) {
    WriteSettings("[SETUP]\nCOMDEV=???\nDEV=1\n");
    StartShown();
    const std::string reg = "<img src=x><b>bold</b>";
    Message("write_mbreg", {reg, "1"});
    auto* panel = FForm->findChild<QLabel*>("StatusPanel0");
    ASSERT_TRUE(panel->text().contains(QString::fromStdString(reg)))
        << Text("StatusPanel0").toStdString();
    EXPECT_GE(panel->sizeHint().width(), panel->fontMetrics().horizontalAdvance(panel->text()));
}

// The operator's own pages are the page HTML names, the files in its folder or below, and the
// program's built-in pages; files count by where their symbolic links lead.
class OwnPagesTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        namespace fs = std::filesystem;
        for (const char* folder : {"pages/sub", "pages-other", "other"}) {
            fs::create_directories(FFolder / folder);
        }
        for (const char* file : {"pages/page.html", "pages/sub/deeper.html",
                                 "pages-other/page.html", "other/page.html"}) {
            std::ofstream(FFolder / file) << "<html></html>";
        }
        fs::create_directory_symlink(FFolder / "other", FFolder / "pages/link");
        fs::create_symlink(FFolder / "other/page.html", FFolder / "pages/linked.html");
        WriteSettings("[SETUP]\nCOMDEV=???\nHTML=" + (FFolder / "pages/page.html").string() + "\n");
        StartShown();
        TakeScripts();
    }

    QUrl File(const std::string& Path) const {
        return QUrl::fromLocalFile(QString::fromStdString((FFolder / Path).string()));
    }
    std::string FileText(const std::string& Path) const {
        return File(Path).toString().toStdString();
    }
    QUrl Page() const { return File("pages/page.html"); }
};

TEST_F(OwnPagesTest, OnlyOwnPagesAndTheirOwnFramesDriveTheDevice) {
    struct TCase {
        const char* What;
        QUrl Shown;
        std::string Frame;  // empty: the page itself sends
        bool Own;
    };
    const std::vector<TCase> cases = {
        {"the page", Page(), "", true},
        {"the page as the window names it", QUrl("file:///" + Page().toLocalFile()), "", true},
        {"a page below its folder", File("pages/sub/deeper.html"), "", true},
        {"a built-in page", QUrl("qrc:/qorvil/"), "", true},
        {"a file in another folder", File("other/page.html"), "", false},
        {"a folder whose name starts like the page's", File("pages-other/page.html"), "", false},
        {"a way out of the folder by ..", File("pages/../other/page.html"), "", false},
        {"a folder linked from the page's", File("pages/link/page.html"), "", false},
        {"a file linked from the page's folder", File("pages/linked.html"), "", false},
        {"a file that is not there", File("pages/missing.html"), "", false},
        {"a web page", QUrl("http://127.0.0.1/"), "", false},
        {"a frame beside the page", Page(), FileText("pages/sub/deeper.html"), true},
        {"a frame of another folder", Page(), FileText("other/page.html"), false},
        {"a frame through a linked folder", Page(), FileText("pages/link/page.html"), false},
        {"a web frame", Page(), "http://127.0.0.1/", false},
        {"a frame of the page in a foreign page", File("other/page.html"),
         FileText("pages/page.html"), false},
    };
    for (const TCase& c : cases) {
        FBrowser->Shown = Page();
        Message("activate_mbregs", {""});
        FBrowser->Shown = c.Shown;
        Message("activate_mbregs", {"5"}, c.Frame);
        EXPECT_EQ(FForm->DynamicMBRegs().Count(), c.Own ? 1 : 0) << c.What;
    }
}

// The page calls leave for the own page only: a link followed since the page asked is told
// nothing.
TEST_F(OwnPagesTest, NoPageCallReachesAForeignPage) {
    Message("activate_mbregs", {"5"});
    TakeScripts();
    double value = 0;
    for (const QUrl& shown : {File("other/page.html"), Page()}) {
        FBrowser->Shown = shown;
        FForm->DynamicMBRegs().LocateMBRegByAddr(5)->SetValue(++value);
        Pump();
        FForm->HandleReadVar("COMDEV");
        FForm->findChild<QPushButton*>("Button2")->click();
        const std::vector<std::string> scripts = TakeScripts();
        if (shown == Page()) {
            EXPECT_EQ(scripts.size(), 3u) << "the own page is told";
        } else {
            EXPECT_EQ(scripts, std::vector<std::string>{}) << "a foreign page was told";
        }
    }
}

// Without a device the lists' tags hold their values in memory: a write comes back at once.
class PageMessageTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        WriteSettings("[SETUP]\nCOMDEV=???\n");
        StartShown();
        TakeScripts();
    }
};

TEST_F(PageMessageTest, WriteOfAFollowedRegisterReachesItsTagAndThePage) {
    EXPECT_TRUE(Message("activate_mbregs", {"10|11"}));
    EXPECT_TRUE(Message("write_mbreg", {"10", "123"}));
    Pump();
    EXPECT_EQ(FForm->DynamicMBRegs().LocateMBRegByAddr(10)->Value(), 123.0);
    // Without a device the tag keeps the value in memory; the page learns there was no device.
    EXPECT_EQ(TakeScripts(),
              (std::vector<std::string>{
                  R"(if(typeof updateMBWrite==="function")updateMBWrite("10","123","no device");)",
                  R"(updateMBReg("10","123");)"}));
}

// The demo page's pump shown ON while it is off: a write of a typed register that cannot reach
// the device leaves the register as the device last gave it. A plain register keeps the value
// in memory as it always has. Both are failed writes in the status strip.
TEST_F(PageMessageTest, AWriteThatCannotReachTheDeviceLeavesATypedRegisterAsItWas) {
    const std::vector<std::pair<std::string, std::function<void()>>> devices{
        {"no device chosen", [] {}},
        {"its port not open",
         [this] {
             FForm->TcpPort().SetHost("127.0.0.1");
             FForm->TcpPort().SetPort(test::UnusedPort());
             // One refused connection, told before the writes; no retry within the test.
             FForm->TcpPort().SetReconnectInterval(60000);
             Message("write_var", {"COMDEV", "TCP"});
             ASSERT_TRUE(
                 PumpUntil([this] { return Text("paLastError").contains("no connection"); }));
         }},
    };
    const struct {
        const char* Reg;
        const char* Value;
        double Kept;
        const char* Shown;  // the updateMBReg that follows the result; none when empty
    } writes[] = {
        {"hr:10:i16", "-5", 0, ""},
        {"co:3", "1", 0, ""},
        {"11", "7", 7, R"(updateMBReg("11","7");)"},
    };
    for (const auto& [device, switchOn] : devices) {
        SCOPED_TRACE(device);
        switchOn();
        Message("activate_mbregs", {"hr:10:i16|co:3|11"});
        Pump();
        TakeScripts();
        for (const auto& w : writes) {
            SCOPED_TRACE(w.Reg);
            Message("write_mbreg", {w.Reg, w.Value});
            Pump();
            std::vector<std::string> expected{
                OptionalPageCall("updateMBWrite", {w.Reg, w.Value, "no device"})};
            if (*w.Shown != 0) expected.emplace_back(w.Shown);
            EXPECT_EQ(TakeScripts(), expected);
            const std::optional<TRegisterAddress> address = ParseRegisterAddress(w.Reg);
            EXPECT_EQ(FForm->LocateMBReg(*address)->Value(), w.Kept);
            EXPECT_TRUE(Text("paLastError")
                            .endsWith(QString::fromStdString(std::string(" Write ") + w.Reg +
                                                             " = " + w.Value + ": no device")))
                << Text("paLastError").toStdString();
        }
    }
}

// A write the device does not answer says as much about the link as a read: it is down at once,
// not after the next read of a followed register fails.
TEST_F(PageMessageTest, AWriteThatTimesOutTakesTheLinkDown) {
    test::TTcpPeer silent;
    FForm->TcpPort().SetHost("127.0.0.1");
    FForm->TcpPort().SetPort(silent.Port());
    FForm->TcpPort().SetTimeout(5000);  // no read of the silent device fails meanwhile
    Message("write_var", {"COMDEV", "TCP"});
    ASSERT_TRUE(PumpUntil([this] { return FForm->LinkState() == TLinkState::UP; }));
    Message("activate_mbregs", {"10"});
    Message("read_var", {"LINK"});
    TakeScripts();
    Message("write_mbreg", {"10", "5"});
    // The driver's answer to the write, as the scan thread hands it to the tag.
    TPLCTagNumber* tag = FForm->DynamicMBRegs().LocateMBRegByAddr(10);
    tag->OnCommandResult(tag, TTagCommand::tcScanWrite, TProtocolIOResult::ioTimeOut);
    EXPECT_EQ(FForm->LinkState(), TLinkState::DOWN);
    EXPECT_EQ(TakeScripts(), (std::vector<std::string>{
                                 OptionalPageCall("updateVar", {"LINK", "DOWN"}),
                                 OptionalPageCall("updateMBWrite", {"10", "5", "time-out"})}));
    EXPECT_TRUE(Text("paLastError").endsWith(" Write 10 = 5: time-out"))
        << Text("paLastError").toStdString();
}

// A value read just before the line was lost may be delivered after it: the link stays down
// until the line is back.
TEST_F(PageMessageTest, AValueDeliveredAfterTheLineWasLostLeavesTheLinkDown) {
    test::TPtyPair line;
    FForm->SerialPort().SetCOMPort(line.PortEnd());
    Message("write_var", {"COMDEV", "RTU"});
    Message("activate_mbregs", {"10"});
    Message("read_var", {"LINK"});
    ASSERT_EQ(FForm->LinkState(), TLinkState::UP);
    line.Unplug();
    ASSERT_TRUE(PumpUntil([this] { return FForm->LinkState() == TLinkState::DOWN; }));
    TakeScripts();
    TPLCTagNumber* tag = FForm->DynamicMBRegs().LocateMBRegByAddr(10);
    tag->OnUpdate(tag);
    Pump();
    EXPECT_EQ(FForm->LinkState(), TLinkState::DOWN);
    EXPECT_EQ(LinkColour(), 0x808080u);
    EXPECT_TRUE(TakeScripts().empty());
}

TEST_F(PageMessageTest, ReadAnswersFromTheTagRoundingHalfToEven) {
    Message("activate_mbregs", {"10|11"});
    FForm->DynamicMBRegs().LocateMBRegByAddr(10)->SetValue(41.5);
    FForm->DynamicMBRegs().LocateMBRegByAddr(11)->SetValue(42.5);
    Pump();
    TakeScripts();
    EXPECT_TRUE(Message("read_mbreg", {"10"}));
    EXPECT_TRUE(Message("read_mbreg", {"11"}));
    EXPECT_FALSE(Message("read_mbreg", {"12"}));
    EXPECT_EQ(TakeScripts(), (std::vector<std::string>{R"(updateMBReg("10","42");)",
                                                       R"(updateMBReg("11","42");)"}));
}

TEST_F(PageMessageTest, ActivateReplacesTheFollowedSet) {
    Message("activate_mbregs", {"1|2|3"});
    Message("activate_mbregs", {"7"});
    ASSERT_EQ(FForm->DynamicMBRegs().Count(), 1);
    EXPECT_NE(FForm->DynamicMBRegs().LocateMBRegByAddr(7), nullptr);
}

TEST_F(PageMessageTest, RefusedMessagesChangeNothingAndAreReported) {
    Message("activate_mbregs", {"10"});
    struct TCase {
        TProcessMessage Message;
        std::string Status;
        std::string WriteResult;  // what updateMBWrite is told; none for other messages
    };
    const std::vector<TCase> cases = {
        {{"write_mbreg", {"99", "1"}}, "Unknown modbus register", "unknown register"},
        {{"write_mbreg", {"abc", "1"}},
         R"(write_mbreg: register "abc" is not an integer)",
         "refused"},
        {{"write_mbreg", {"10", "1.5"}},
         R"(write_mbreg: value "1.5" is not an integer)",
         "refused"},
        {{"write_mbreg", {"70000", "1"}},
         R"(write_mbreg: register "70000" is outside 0 to 65535)",
         "refused"},
        {{"write_mbreg", {"hr:10:f16", "1"}},
         R"(write_mbreg: register "hr:10:f16" is not a register address)",
         "refused"},
        {{"write_mbreg", {"ir:10", "1"}},
         R"(write_mbreg: register "ir:10" is read-only)",
         "refused"},
        {{"write_mbreg", {"hr:10", "65536"}},
         R"(write_mbreg: value "65536" is out of range)",
         "refused"},
        {{"write_mbreg", {"hr:10:i16", "-32769"}},
         R"(write_mbreg: value "-32769" is out of range)",
         "refused"},
        {{"write_mbreg", {"hr:10:f32", "1e39"}},
         R"(write_mbreg: value "1e39" is out of range)",
         "refused"},
        {{"read_mbreg", {""}}, R"(read_mbreg: register "" is not an integer)", ""},
        {{"read_mbreg", {"hr:-1"}},
         R"(read_mbreg: register "hr:-1" is not a register address)",
         ""},
        {{"activate_mbregs", {"10|x"}}, R"(Invalid register list: "x")", ""},
        {{"activate_mbregs", {"10|70000"}}, R"(Invalid register list: "70000")", ""},
        {{"activate_mbregs", {"10|hr:65535:f32"}}, R"(Invalid register list: "hr:65535:f32")", ""},
    };
    std::vector<std::string> writeResults;
    for (const TCase& c : cases) {
        EXPECT_TRUE(FForm->Chromium1ProcessMessageReceived(c.Message)) << c.Status;
        EXPECT_EQ(Text("StatusPanel0").toStdString(), c.Status);
        // The operator sees it in the status strip too, with the time it happened.
        EXPECT_TRUE(Text("paLastError").endsWith(QString::fromStdString(" " + c.Status)))
            << Text("paLastError").toStdString();
        if (!c.WriteResult.empty()) {
            writeResults.push_back(OptionalPageCall(
                "updateMBWrite", {c.Message.Arguments[0], c.Message.Arguments[1], c.WriteResult}));
        }
    }
    Pump();
    ASSERT_EQ(FForm->DynamicMBRegs().Count(), 1);
    EXPECT_EQ(FForm->DynamicMBRegs().LocateMBRegByAddr(10)->Value(), 0.0);
    EXPECT_EQ(TakeScripts(), writeResults) << "only the write results reach the page";
    EXPECT_FALSE(Message("no_such_message", {}));
}

TEST_F(PageMessageTest, VariablesAnswerThroughUpdateVar) {
    EXPECT_TRUE(Message("read_var", {"COMDEV"}));
    EXPECT_TRUE(Message("read_var", {"comdev"}));
    EXPECT_TRUE(Message("read_var", {"COMDEV_LIST"}));
    const std::vector<std::string> scripts = TakeScripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], R"(updateVar("COMDEV","???");)");
    EXPECT_EQ(scripts[1].rfind(R"(updateVar("COMDEV_LIST","TCP)", 0), 0u) << scripts[1];
}

// LINK is answered when read and pushed on every change from then on; the indicator follows it,
// and a late event of a port switched off since changes neither.
TEST_F(PageMessageTest, LinkStateFollowsTheDeviceOnceThePageHasReadIt) {
    const auto pushed = [](const char* State) {
        return OptionalPageCall("updateVar", {"LINK", State});
    };
    test::TTcpPeer device;
    FForm->TcpPort().SetHost("127.0.0.1");
    FForm->TcpPort().SetPort(device.Port());
    EXPECT_TRUE(Message("write_var", {"COMDEV", "TCP"}));
    ASSERT_TRUE(PumpUntil([this] { return FForm->LinkState() == TLinkState::UP; }));
    EXPECT_TRUE(TakeScripts().empty()) << "pushed before the page read it";

    EXPECT_TRUE(Message("read_var", {"LINK"}));
    EXPECT_EQ(TakeScripts(), std::vector<std::string>{R"(updateVar("LINK","UP");)"});
    EXPECT_EQ(LinkColour(), 0x00FF00u);

    Message("write_var", {"COMDEV", "???"});
    EXPECT_EQ(FForm->LinkState(), TLinkState::NONE);
    EXPECT_EQ(LinkColour(), 0x808080u);
    FForm->TcpPort().OnCommPortOpened(&FForm->TcpPort());
    Pump();
    EXPECT_EQ(FForm->LinkState(), TLinkState::NONE) << "a late event of the closed port";
    EXPECT_EQ(LinkColour(), 0x808080u);
    EXPECT_EQ(TakeScripts(), std::vector<std::string>{pushed("NONE")});

    // A device that is not there: DOWN, and the operator is told why.
    FForm->TcpPort().SetPort(test::UnusedPort());
    Message("write_var", {"COMDEV", "TCP"});
    ASSERT_TRUE(PumpUntil([this] { return !Text("paLastError").isEmpty(); }));
    EXPECT_EQ(FForm->LinkState(), TLinkState::DOWN);
    EXPECT_TRUE(Text("paLastError").contains("Modbus TCP: no connection to 127.0.0.1"))
        << Text("paLastError").toStdString();
    EXPECT_EQ(TakeScripts(), std::vector<std::string>{pushed("DOWN")});
}

// The device never answers: a write still under way when its register leaves the followed set
// is ended for the page then, and never again.
TEST_F(PageMessageTest, AWriteWhoseRegisterIsReplacedEndsAsNotFollowed) {
    test::TTcpPeer silent;
    FForm->TcpPort().SetHost("127.0.0.1");
    FForm->TcpPort().SetPort(silent.Port());
    FForm->TcpPort().SetTimeout(100);  // each unanswered exchange holds the replacement up
    Message("write_var", {"COMDEV", "TCP"});
    ASSERT_TRUE(PumpUntil([this] { return FForm->LinkState() == TLinkState::UP; }));
    Message("activate_mbregs", {"10"});
    TakeScripts();
    Message("write_mbreg", {"10", "5"});
    Message("activate_mbregs", {"11"});
    const std::string ended = OptionalPageCall("updateMBWrite", {"10", "5", "not followed"});
    EXPECT_EQ(TakeScripts(), std::vector<std::string>{ended});
    Pump();
    for (const std::string& script : TakeScripts()) {
        EXPECT_EQ(script.find("updateMBWrite"), std::string::npos) << script;
    }
}

// The serial line opens inside the switch, and its opened event comes with it: the link is up as
// soon as the switch is over, and stays so.
TEST_F(PageMessageTest, ASerialLineIsUpOnceItOpens) {
    test::TPtyPair line;
    FForm->SerialPort().SetCOMPort(line.PortEnd());
    Message("read_var", {"LINK"});
    TakeScripts();
    EXPECT_TRUE(Message("write_var", {"COMDEV", "RTU"}));
    Pump();
    EXPECT_EQ(FForm->LinkState(), TLinkState::UP);
    EXPECT_EQ(LinkColour(), 0x00FF00u);
    EXPECT_EQ(TakeScripts(),
              std::vector<std::string>{OptionalPageCall("updateVar", {"LINK", "UP"})});
}

// The devices never answer: a write still under way when the device is switched (its tag leaves
// the driver, which drops the answer) is ended for the page then, and the next write of the same
// register gets a result of its own, not the one before.
TEST_F(PageMessageTest, AWriteUnderWayWhenTheDeviceIsSwitchedEndsAsDeviceChanged) {
    test::TTcpPeer silent;
    test::TPtyPair line;
    FForm->TcpPort().SetHost("127.0.0.1");
    FForm->TcpPort().SetPort(silent.Port());
    FForm->TcpPort().SetTimeout(100);
    FForm->SerialPort().SetCOMPort(line.PortEnd());
    Message("write_var", {"COMDEV", "TCP"});
    ASSERT_TRUE(PumpUntil([this] { return FForm->LinkState() == TLinkState::UP; }));
    Message("activate_mbregs", {"10"});
    TakeScripts();
    Message("write_mbreg", {"10", "5"});
    Message("write_var", {"COMDEV", "RTU"});
    const std::string first = OptionalPageCall("updateMBWrite", {"10", "5", "device changed"});
    std::vector<std::string> scripts = TakeScripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), first), 1);

    Message("write_mbreg", {"10", "6"});
    const auto answersSecond = [](const std::string& Script) {
        return Script.find(R"(updateMBWrite("10","6",)") != std::string::npos;
    };
    scripts.clear();
    ASSERT_TRUE(PumpUntil([&] {
        for (std::string& script : TakeScripts()) scripts.push_back(std::move(script));
        return std::any_of(scripts.begin(), scripts.end(), answersSecond);
    }));
    for (const std::string& script : scripts) {
        EXPECT_EQ(script.find(R"(updateMBWrite("10","5",)"), std::string::npos) << script;
    }
}

TEST_F(PageMessageTest, WritingComdevSwitchesTheDeviceButNotItsText) {
    FForm->TcpPort().SetHost("127.0.0.1");
    EXPECT_TRUE(Message("write_var", {"COMDEV", "TCP"}));
    EXPECT_EQ(FForm->GetComDev(), "TCP");
    EXPECT_EQ(FForm->DynamicMBRegs().ProtocolDriver(), FForm->CurrModbusDriver());
    EXPECT_EQ(Text("paComDevInfo"), "???");
    Message("read_var", {"COMDEV"});
    EXPECT_EQ(TakeScripts(), std::vector<std::string>{R"(updateVar("COMDEV","TCP");)"});
}

TEST(SelectComDeviceTest, PresetsAreKeptInsideTheControlsRanges) {
    TSelectComDevice dialog;
    struct TCase {
        std::string Device;
        int32_t Station;
        int32_t Port;
        std::string ShownDevice;
        int32_t ShownStation;
        int32_t ShownPort;
    };
    for (const TCase& c : std::vector<TCase>{{"TCP", 247, 502, "TCP", 247, 502},
                                             {"???", 0, -1, "RTU", 1, 0},
                                             {"RTU", 300, 70000, "RTU", 255, 65535},
                                             {"COM7", 5, 1502, "RTU", 5, 1502}}) {
        dialog.SetComDev(c.Device);
        dialog.SetModbusID(c.Station);
        dialog.SetIPPort(c.Port);
        EXPECT_EQ(dialog.GetComDev(), c.ShownDevice) << c.Device;
        EXPECT_EQ(dialog.GetModbusID(), c.ShownStation) << c.Station;
        EXPECT_EQ(dialog.GetIPPort(), c.ShownPort) << c.Port;
    }
    dialog.SetComPort("ttyUSB9");  // need not be one of the listed ports
    EXPECT_EQ(dialog.GetComPort(), "ttyUSB9");
}

class DeviceDialogTest : public PageMessageTest {};

TEST_F(DeviceDialogTest, ConfirmedTcpChoiceIsApplied) {
    Message("activate_mbregs", {"10"});
    AnswerDialog([](TSelectComDevice& Dialog) {
        EXPECT_EQ(Dialog.GetComDev(), "RTU");  // no port open: the dialog shows RTU
        EXPECT_EQ(Dialog.GetModbusID(), 247);
        Dialog.SetComDev("TCP");
        Dialog.SetIPAddr("127.0.0.1");
        Dialog.SetIPPort(1502);
        Dialog.SetModbusID(5);
        Dialog.accept();
    });
    EXPECT_TRUE(Message("write_var", {"SELECT_COM_DEV", ""}));
    ASSERT_TRUE(PumpUntil([this] { return FForm->GetComDev() == "TCP"; }));
    EXPECT_EQ(Text("paComDevInfo"), "TCP: 127.0.0.1:1502 / ID: 5");
    TPLCTagNumber* tag = FForm->DynamicMBRegs().LocateMBRegByAddr(10);
    EXPECT_EQ(tag->PLCStation(), 5u);
    EXPECT_EQ(tag->ProtocolDriver(), FForm->CurrModbusDriver());
}

TEST_F(DeviceDialogTest, CancelChangesNothing) {
    bool answered = false;
    AnswerDialog([&answered](TSelectComDevice& Dialog) {
        Dialog.SetComDev("TCP");
        Dialog.SetModbusID(5);
        Dialog.reject();
        answered = true;
    });
    Message("write_var", {"SELECT_COM_DEV", ""});
    ASSERT_TRUE(PumpUntil([&answered] { return answered; }));
    Pump();
    EXPECT_EQ(FForm->GetComDev(), "???");
    EXPECT_EQ(FForm->ModbusID(), 247);
}

TEST_F(DeviceDialogTest, RefusedPortNumberIsReportedWithBothPortsClosed) {
    FForm->TcpPort().SetHost("127.0.0.1");
    Message("write_var", {"COMDEV", "TCP"});
    FForm->UpdateComDevInfo();
    ASSERT_NE(Text("paComDevInfo"), "???");
    AnswerDialog([](TSelectComDevice& Dialog) {
        Dialog.SetComDev("TCP");
        Dialog.SetIPPort(0);
        Dialog.accept();
    });
    Message("write_var", {"SELECT_COM_DEV", ""});
    ASSERT_TRUE(PumpUntil([this] { return !Text("StatusPanel0").isEmpty(); }));
    EXPECT_EQ(Text("StatusPanel0"), "The port value must be between 1 and 65535!");
    EXPECT_EQ(FForm->GetComDev(), "???");
    EXPECT_EQ(Text("paComDevInfo"), "???") << "the strip still shows the device before";
    EXPECT_EQ(FForm->LinkState(), TLinkState::NONE);
}

}  // namespace
}  // namespace qorvil

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" QORVIL_OFFSCREEN_SCREENS);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
