/*
 * Start spawns socat with its input from /dev/null and its error output into a pipe, from which
 * ReadPtyPaths takes the two pseudo-terminal names; PortEnd uses the first found, PeerEnd the
 * second. Unplug ends socat by its pid and reaps it, and Replug starts a fresh one with the same
 * link name.
 */
#include "ptypair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace qorvil::test {

TPtyPair::TPtyPair(std::string PortLink) : FPortLink(std::move(PortLink)) { Start(); }

void TPtyPair::Replug() {
    Unplug();
    ::close(FStderr);
    FStderr = -1;
    FPaths.clear();
    Start();
}

void TPtyPair::Start() {
    int pipeFds[2];
    // O_CLOEXEC keeps the read end out of socat; the write end reaches it as descriptor 2, which
    // dup2 leaves open across exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    const std::string portEnd =
        FPortLink.empty() ? "pty,raw,echo=0" : "pty,raw,echo=0,link=" + FPortLink;
    const char* argv[] = {"socat", "-d", "-d", portEnd.c_str(), "pty,raw,echo=0", nullptr};
    const int spawned =
        ::posix_spawnp(&FPid, "socat", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    FStderr = pipeFds[0];
    if (spawned != 0) {
        FPid = -1;
        ::close(FStderr);
        throw std::runtime_error("cannot start socat: " + std::string(std::strerror(spawned)));
    }
    try {
        ReadPtyPaths();
    } catch (...) {
        ::close(FStderr);
        throw;
    }
}

TPtyPair::~TPtyPair() {
    Unplug();
    ::close(FStderr);
}

void TPtyPair::Unplug() {
    // Never signals pid 0 or -1, which kill would take as a whole process group or every process.
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
}

// socat names each pseudo-terminal on its error output: "... N PTY is /dev/pts/7".
void TPtyPair::ReadPtyPaths() {
    using Clock = std::chrono::steady_clock;
    static const std::regex ptyLine(R"(PTY is (\S+))");
    std::string text;
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (FPaths.size() < 2 && Clock::now() < limit) {
        pollfd fd{FStderr, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(FStderr, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // The whole text is scanned again each time, so no name is counted twice.
        FPaths.clear();
        for (std::sregex_iterator it(text.begin(), text.end(), ptyLine), end; it != end; ++it) {
            FPaths.push_back((*it)[1]);
        }
    }
    if (FPaths.size() < 2) {
        Unplug();
        throw std::runtime_error("socat named no pty pair: " + text);
    }
}

}  // namespace qorvil::test
