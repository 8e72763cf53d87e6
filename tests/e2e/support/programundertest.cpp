/*
 * Starts the program as a child process with a fresh temporary folder and keeps it under control
 * until the test ends. Either constructor writes the settings file named after the executable,
 * reserves a free loopback port for remote debugging and spawns the program in its own process
 * group, with its logs in the folder. Browser and Page connect a TDevToolsClient to that port on
 * first use. Running, Close and the destructor reap the child through waitpid and cache its
 * status.
 */
#include "programundertest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qorvil::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path MakeFolder() {
    std::string pattern = (fs::temp_directory_path() / "qorvil-e2e-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the folder, so afterwards the string holds
    // the final path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
    return pattern;
}

// The test's environment with the engine's remote debugging on Port, and the engine's profile
// and cache in Folder, so programs started side by side never share them.
std::vector<std::string> ProgramEnvironment(int Port, const fs::path& Folder) {
    const std::string data = (Folder / "xdg").string();
    const std::vector<std::pair<std::string, std::string>> own{
        {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(Port)},
        {"XDG_CONFIG_HOME", data},
        {"XDG_CACHE_HOME", data},
        {"XDG_DATA_HOME", data}};
    std::vector<std::string> variables;
    // Inherited variables named like one of the four own ones are dropped, so each of those
    // appears exactly once, with the test's value.
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string variable = *v;
        const std::string name = variable.substr(0, variable.find('='));
        const bool replaced =
            std::any_of(own.begin(), own.end(), [&](const auto& O) { return O.first == name; });
        if (!replaced) variables.push_back(variable);
    }
    for (const auto& [name, value] : own) variables.push_back(name + "=" + value);
    return variables;
}

// As a shell reports it: the exit code, or 128 + the signal that ended the process.
int ExitCode(int Status) {
    // A normal exit(3) gives 3, while a process ended by SIGKILL (9) gives 137.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

}  // namespace

int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // Port 0 stays in the zeroed address, so bind lets the system choose a free port, which
    // getsockname then reads back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("no free loopback port");
    }
    // The socket is closed before returning so the engine can bind the same port itself.
    close(s);
    return ntohs(address.sin_port);
}

TTemporaryFolder::TTemporaryFolder() : Path(MakeFolder()) {}

TTemporaryFolder::~TTemporaryFolder() {
    std::error_code ignored;
    // Removal errors go into the error_code, so the destructor does not throw.
    fs::remove_all(Path, ignored);
}

TProgramUnderTest::TProgramUnderTest(const TSettings& Settings, const fs::path& Page,
                                     TSections Sections)
    : FExecutable(FFolder.Path / "qorvilscada"), FGiven(Settings), FSections(std::move(Sections)) {
    fs::copy_file(QORVIL_E2E_PROGRAM, FExecutable);
    fs::copy_file(Page, FFolder.Path / Page.filename());
    const bool pageNamed = std::any_of(Settings.begin(), Settings.end(),
                                       [](const TSetting& S) { return S.first == "HTML"; });
    if (!pageNamed) FGiven.emplace_back("HTML", (FFolder.Path / Page.filename()).string());
    // Settings are written before Start because the program reads its settings file when it
    // starts. The port is chosen before Start because the environment carries it.
    WriteSettings();
    FDebugPort = FreeLoopbackPort();
    Start();
}

TProgramUnderTest::TProgramUnderTest(const fs::path& Executable, const TSettings& Settings)
    : FExecutable(Executable), FGiven(Settings) {
    WriteSettings();
    FDebugPort = FreeLoopbackPort();
    Start();
}

TProgramUnderTest TProgramUnderTest::Installed(const fs::path& Executable,
                                               const TSettings& Settings) {
    // The returned prvalue is built in place (guaranteed elision), so the deleted copy constructor
    // is never needed.
    return TProgramUnderTest(Executable, Settings);
}

TProgramUnderTest::~TProgramUnderTest() {
    // Close returns nothing only when it had to kill the program.
    if (Running() && !Close())
        std::cerr << "qorvilscada did not end after SIGTERM and was killed\n";
}

void TProgramUnderTest::WriteSettings() const {
    // concat appends to the file name itself, so .../qorvilscada becomes .../qorvilscada.ini.
    std::ofstream file(fs::path(FExecutable).concat(".ini"));
    file << "[SETUP]\n";
    for (const auto& [key, value] : FGiven) file << key << '=' << value << '\n';
    for (const TSection& section : FSections) {
        file << '[' << section.Header << "]\n";
        for (const auto& [key, value] : section.Settings) file << key << '=' << value << '\n';
    }
}

void TProgramUnderTest::Start() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, and both logs are truncated at every start.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out = (FFolder.Path / "stdout.log").string();
    const std::string err = (FFolder.Path / "stderr.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A group of its own: should the program hang, it and its engine helpers can be ended
    // together by the program's id.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is what lets Close signal -FPid.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> environment = ProgramEnvironment(FDebugPort, FFolder.Path);
    std::vector<char*> envp;
    // These pointers point into environment's strings, which must stay alive until posix_spawn
    // below has returned.
    for (std::string& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = FExecutable.string();
    char* argv[] = {path.data(), nullptr};
    // Taken just before spawning, so start-up figures include the spawn itself.
    FStartedAt = std::chrono::system_clock::now();
    const int error = posix_spawn(&FPid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        FPid = -1;
        throw std::runtime_error("cannot start " + path);
    }
}

TDevToolsClient& TProgramUnderTest::Browser() {
    if (!FBrowser) {
        // Passing Running as KeepWaiting ends the search for a page target once the program has
        // exited, instead of waiting the full 60 seconds.
        FBrowser = std::make_unique<TDevToolsClient>(FDebugPort, 60s, [this] { return Running(); });
    }
    return *FBrowser;
}

TDevToolsClient& TProgramUnderTest::Page() {
    if (!FPage) {
        Browser();
        // The connection moves to FPage, so a later Browser() call opens a second, separate
        // connection.
        FPage = std::move(FBrowser);
        FBrowser.reset();
        // The expression holds only when the update function, the extension object and the calls
        // array all exist. A false result after 60 seconds puts the program's stderr into the
        // error.
        const bool loaded = FPage->WaitUntil(
            "typeof updateMBReg === 'function' && typeof myextension === 'object' && "
            "Array.isArray(window.calls)",
            60s);
        if (!loaded) throw EDevToolsError("the test page did not load:\n" + StderrText());
    }
    return *FPage;
}

bool TProgramUnderTest::Running() {
    if (FExitStatus) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Once it returns FPid the child is
    // reaped and cannot be waited for again, which is why the status is kept in FExitStatus.
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FExitStatus = status;
        return false;
    }
    return true;
}

std::optional<int> TProgramUnderTest::Close(std::chrono::milliseconds Limit) {
    // Both debugging connections are dropped before the program is asked to end.
    FPage.reset();
    FBrowser.reset();
    if (Running()) kill(FPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-FPid, SIGKILL);  // the program's own group: it and its engine helpers
            int status = 0;
            // A blocking wait after SIGKILL reaps the child, so FExitStatus is always set when
            // this returns.
            waitpid(FPid, &status, 0);
            FExitStatus = status;
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ExitCode(*FExitStatus);
}

std::string TProgramUnderTest::StderrText() const {
    std::ifstream file(FFolder.Path / "stderr.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TSettings TProgramUnderTest::ReadSettings() const {
    std::ifstream file(fs::path(FExecutable).concat(".ini"));
    TSettings settings;
    bool inSetup = false;
    for (std::string line; std::getline(file, line);) {
        // Drops a carriage return, so files with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Any header other than exactly [SETUP] ends the section, so the lines of further
            // sections are skipped.
            inSetup = line == "[SETUP]";
        } else if (const auto equals = line.find('='); inSetup && equals != std::string::npos) {
            settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return settings;
}

}  // namespace qorvil::e2e
