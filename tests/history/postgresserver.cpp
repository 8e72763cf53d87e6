/*
 * Runs a throwaway PostgreSQL server for tests in a fresh temporary folder. The constructor makes
 * the folder, hands it to "nobody" when the process is root, runs initdb into its data subfolder
 * and then calls Start. Spawn forks each program with its output appended to server.log in that
 * folder. Start launches postgres on a Unix socket there, and WaitUntilReady polls it with PQping;
 * Stop signals the server and reaps it. FServer, the running server's pid or -1, is the state that
 * Start, Stop and WaitUntilReady share.
 */
#include "postgresserver.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qorvil::test {
namespace {

constexpr const char* SuperUser = "qorvil";
constexpr const char* SocketPort = "5432";  // names the socket file in the folder only

// Joins the build's PostgreSQL binary folder with a program name, e.g. "initdb".
std::string Binary(const char* Name) { return std::string(QORVIL_POSTGRESQL_BIN) + "/" + Name; }

// Retries waitpid when a signal interrupts it, then maps the status shell-style: an exit code as
// it is, a death by signal as 128 plus its number, so SIGKILL gives 137.
int WaitForExit(pid_t Pid) {
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TPostgreSQLServer::TPostgreSQLServer() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = std::filesystem::temp_directory_path() / "qorvil-postgresql-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FFolder = pattern;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) throw std::runtime_error("no user \"nobody\" to run the server");
        FUser = nobody->pw_uid;
        FGroup = nobody->pw_gid;
        FSwitchUser = true;
        // Only the top folder is handed over; initdb, run as that user, makes the data folder
        // inside it.
        if (::chown(FFolder.c_str(), FUser, FGroup) != 0)
            throw std::runtime_error("cannot give the server's folder to nobody");
    }
    // Trust authentication lets Uri name the superuser without a password, and --no-sync skips
    // flushing to disk. A failure's message carries initdb's output from the log.
    const pid_t initdb =
        Spawn(Binary("initdb"), {"-D", (FFolder / "data").string(), "-U", SuperUser, "-A", "trust",
                                 "--no-locale", "-E", "UTF8", "--no-sync", "--no-instructions"});
    if (WaitForExit(initdb) != 0) throw std::runtime_error("initdb failed:\n" + Log());
    Start();
}

TPostgreSQLServer::~TPostgreSQLServer() {
    // Stop comes first so the server has ended before its folder is removed; remove_all takes an
    // error_code so the destructor does not throw.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

pid_t TPostgreSQLServer::Spawn(const std::string& Program,
                               const std::vector<std::string>& Arguments) {
    // argv and the log path are built before fork, so the child only opens a file, duplicates
    // descriptors, changes user and execs; execv wants char* entries ending in a null.
    std::vector<char*> argv{const_cast<char*>(Program.c_str())};
    for (const std::string& argument : Arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string log = (FFolder / "server.log").string();
    // Kept for the check below that the parent still lives.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // The child: only calls that are safe after fork, then exec.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Exit code 126 means the child failed before exec and 127 that exec failed; WaitForExit's
    // callers treat any nonzero code as a failure.
    if (output < 0) ::_exit(126);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::close(output);
    // Groups, then group, then user: once setuid has dropped root, the other two calls would be
    // refused.
    if (FSwitchUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(FGroup) != 0 || ::setuid(FUser) != 0))
        ::_exit(126);
    // A test that dies leaves no server behind (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent ended before prctl ran, no death signal will ever come, so the child stops
    // here rather than leave a server behind.
    if (::getppid() != parent) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

void TPostgreSQLServer::Start() {
    // A no-op while a server runs, so a second Start does not launch another server on the same
    // data folder.
    if (FServer > 0) return;
    // An empty listen_addresses opens no TCP port, -k puts the socket in the folder, and fsync=off
    // trades durability for speed.
    FServer =
        Spawn(Binary("postgres"), {"-D", (FFolder / "data").string(), "-k", FFolder.string(), "-p",
                                   SocketPort, "-c", "listen_addresses=", "-c", "fsync=off"});
    WaitUntilReady();
}

void TPostgreSQLServer::Stop() {
    // FServer is -1 when nothing runs, so calling Stop twice, or from the destructor after a
    // failed start, does nothing.
    if (FServer <= 0) return;
    ::kill(FServer, SIGINT);  // our own child: the fast shutdown
    // Waiting reaps the child, so a following Start does not meet the old server still holding the
    // data folder.
    WaitForExit(FServer);
    FServer = -1;
}

std::string TPostgreSQLServer::Uri() const {
    // The empty host before /postgres and host=FFolder make libpq connect through the Unix socket
    // in that folder.
    return std::string("postgresql://") + SuperUser + "@/postgres?host=" + FFolder.string() +
           "&port=" + SocketPort;
}

void TPostgreSQLServer::WaitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(Uri().c_str()) != PQPING_OK) {
        int status = 0;
        // A WNOHANG wait that returns the pid means the server has already ended and been reaped,
        // so FServer is reset and Stop will not signal it again.
        if (::waitpid(FServer, &status, WNOHANG) == FServer) {
            FServer = -1;
            throw std::runtime_error("the PostgreSQL server ended at start:\n" + Log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // On time-out the server is stopped before throwing, so no process is left behind.
            Stop();
            throw std::runtime_error("the PostgreSQL server did not come up:\n" + Log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string TPostgreSQLServer::Log() const {
    std::ifstream file(FFolder / "server.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace qorvil::test
