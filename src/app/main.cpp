// The program: one main window whose browser shows the operator's page, and the device selection
// dialog. The browser engine's helper executable plays the engine's sub-processes, so this
// process is always the main one.

#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/closesignals.h"
#include "app/mainwindow.h"
#include "app/selectcomdev.h"
#include "app/settingspath.h"
#include "app/webenginebrowser.h"
#include "common/debugout.h"
#include "common/mainthread.h"
#include "scada/driver/tag.h"

namespace {

// The engine refuses to start its sandbox as root (containers, kiosks); there it runs without.
void AllowRunningAsRoot() {
    if (geteuid() != 0) return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qorvil::OutputDebugString("Running as root: the browser engine's sandbox is switched off");
}

std::string EnvironmentText(const char* Name) {
    const char* value = std::getenv(Name);
    return value != nullptr ? value : "";
}

// Where the settings file lives (settingspath.h); the configuration folder is made when it is
// missing, so the settings can be written at close.
std::string SettingsFileOfThisProgram() {
    const std::filesystem::path path =
        qorvil::SettingsFilePath(QCoreApplication::applicationFilePath().toStdString(),
                                 {EnvironmentText("XDG_CONFIG_HOME"), EnvironmentText("HOME")});
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    return path.string();
}

// The engine's command line: the program's own arguments and the features it turns off.
std::vector<char*> EngineArguments(int argc, char** argv) {
    static char disableFeatures[] = "--disable-features=NetworkService,OutOfBlinkCors";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(disableFeatures);
    arguments.push_back(nullptr);
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qorvil;
    AllowRunningAsRoot();
    std::vector<char*> arguments = EngineArguments(argc, argv);
    int count = static_cast<int>(arguments.size()) - 1;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(count, arguments.data());
    // The loop ends when the main window has really closed, not when its last window hides.
    QApplication::setQuitOnLastWindowClosed(false);
    SetMainThreadWakeUpHook([&application] {
        QMetaObject::invokeMethod(
            &application, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    });

    int result = 0;
    {
        TForm1 form(std::make_unique<TWebEngineBrowser>(), SettingsFileOfThisProgram());
        TSelectComDevice dialog;
        form.SetDeviceDialog(&dialog);
        QObject::connect(&form, &TForm1::Closed, &application, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        TCloseOnSignals closeOnSignals(form);
        form.show();
        result = QApplication::exec();
    }
    // The window and everything it owns, its tags included, are gone: the manager is empty.
    FreeTagManager();
    SetMainThreadWakeUpHook(nullptr);
    return result;
}
