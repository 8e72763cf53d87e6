#pragma once
// The real program, started the way an integrator starts it: a copy of the executable in a folder
// of its own with its settings file beside it (the settings file is always the executable's path
// with ".ini", so every copy has its own), the page to show, and the engine's remote debugging on
// a free loopback port so the page can be driven and observed from outside.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devtoolsclient.h"

namespace qorvil::e2e {

// One "KEY=value" line of section SETUP.
using TSetting = std::pair<std::string, std::string>;
using TSettings = std::vector<TSetting>;

// A further section of the settings file, such as a named device's: its header without the
// brackets ("DEVICE boiler") and its lines.
struct TSection {
    std::string Header;
    TSettings Settings;
};
using TSections = std::vector<TSection>;

// A folder of its own under the system's temporary folder, removed with everything in it.
struct TTemporaryFolder {
    TTemporaryFolder();
    ~TTemporaryFolder();
    TTemporaryFolder(const TTemporaryFolder&) = delete;
    TTemporaryFolder& operator=(const TTemporaryFolder&) = delete;
    const std::filesystem::path Path;
};

class TProgramUnderTest {
public:
    // Writes Settings to the settings file as section SETUP (with HTML naming the copy of Page
    // unless Settings name a page themselves), then Sections in their order, and starts the
    // program.
    explicit TProgramUnderTest(const TSettings& Settings,
                               const std::filesystem::path& Page = QORVIL_E2E_TEST_PAGE,
                               TSections Sections = {});
    // An installed program, started where it was installed, with Settings beside it (HTML
    // included); only the engine's data and the logs go to a folder of the test's own.
    static TProgramUnderTest Installed(const std::filesystem::path& Executable,
                                       const TSettings& Settings);
    // Closes the program if the test has not; the folder goes with it.
    ~TProgramUnderTest();
    TProgramUnderTest(const TProgramUnderTest&) = delete;
    TProgramUnderTest& operator=(const TProgramUnderTest&) = delete;

    // The page, once it has loaded: its update functions and the extension object exist.
    // Connects on first use; throws EDevToolsError when the page does not come up.
    TDevToolsClient& Page();
    // Whatever the browser shows, without waiting for the test page. Connects on first use.
    TDevToolsClient& Browser();
    // The program's folder: its copy of the executable, the settings file and the page.
    const std::filesystem::path& Folder() const { return FFolder.Path; }

    bool Running();
    pid_t Pid() const { return FPid; }
    // The wall-clock time just before the program was started (for start-up figures, which the
    // page reports in wall-clock time too).
    std::chrono::system_clock::time_point StartedAt() const { return FStartedAt; }

    // Sends SIGTERM (the program closes exactly as by its title bar) and waits for it to end by
    // itself. Its exit code when it did (128 + signal when a signal ended it); nothing when it
    // had to be killed after the limit.
    std::optional<int> Close(std::chrono::milliseconds Limit = std::chrono::seconds(30));

    // What the program wrote to standard error so far (its debug lines).
    std::string StderrText() const;
    // Section SETUP as the program was started with it (HTML included).
    const TSettings& GivenSettings() const { return FGiven; }
    // Section SETUP of the settings file as it is now, in file order.
    TSettings ReadSettings() const;

private:
    TProgramUnderTest(const std::filesystem::path& Executable, const TSettings& Settings);
    void WriteSettings() const;
    void Start();

    TTemporaryFolder FFolder;
    std::filesystem::path FExecutable;
    TSettings FGiven;
    TSections FSections;
    int FDebugPort = 0;
    pid_t FPid = -1;
    std::chrono::system_clock::time_point FStartedAt;
    std::optional<int> FExitStatus;
    std::unique_ptr<TDevToolsClient> FPage;
    std::unique_ptr<TDevToolsClient> FBrowser;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace qorvil::e2e
