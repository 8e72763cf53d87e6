/*
 * Reads /proc into a snapshot: the constructor records each numbered process's name, parent and
 * user-plus-system ticks, together with the moment it was taken. Every later query works only on
 * that stored map. Tree and XServerBeside pick process sets out of one snapshot, and CoreShare
 * compares two snapshots' ticks over the time between them. RunUnderXvfb restarts the whole
 * command line under xvfb-run.
 */
#include "processtimes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qorvil::e2e {

TProcessSnapshot::TProcessSnapshot() : FTaken(std::chrono::steady_clock::now()) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) throw std::runtime_error("cannot read /proc");
    while (const dirent* entry = readdir(proc)) {
        // Entries that are not numbers, such as "self", parse to 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0) ReadProcess(pid);
    }
    closedir(proc);
}

std::set<pid_t> TProcessSnapshot::Tree(pid_t Root) const {
    std::set<pid_t> tree{Root};
    // A parent may have a higher pid than its child (pids wrap): grow until nothing joins.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, process] : FProcesses) {
            if (tree.contains(process.Parent) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

std::set<pid_t> TProcessSnapshot::XServerBeside(pid_t Pid) const {
    std::set<pid_t> server;
    const auto self = FProcesses.find(Pid);
    if (self == FProcesses.end()) return server;
    for (const auto& [pid, process] : FProcesses) {
        // Siblings are processes with the same parent as Pid; the set stays empty when Pid was not
        // in the snapshot.
        if (process.Parent == self->second.Parent && process.Name == "Xvfb") server.insert(pid);
    }
    return server;
}

double TProcessSnapshot::CoreShare(const TProcessSnapshot& Earlier,
                                   const std::set<pid_t>& Processes) const {
    long long ticks = 0;
    // A pid absent from Earlier counts as 0 ticks there, so all of its ticks are counted.
    for (const pid_t pid : Processes) ticks += Ticks(pid) - Earlier.Ticks(pid);
    const double seconds = std::chrono::duration<double>(FTaken - Earlier.FTaken).count();
    // Ticks divided by ticks per second give CPU seconds, which are divided by wall seconds. For
    // example, 250 ticks at 100 per second over 5s gives 50, that is, half a core.
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

long long TProcessSnapshot::Ticks(pid_t Pid) const {
    const auto found = FProcesses.find(Pid);
    return found == FProcesses.end() ? 0 : found->second.Ticks;
}

// /proc/<pid>/stat: "pid (name) state ppid ... utime stime ..."; the name may hold blanks
// and parentheses, so the fields are counted from the last ')'.
void TProcessSnapshot::ReadProcess(pid_t Pid) {
    std::ifstream file("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return;  // ended meanwhile
    const auto nameBegin = line.find('(');
    const auto nameEnd = line.rfind(')');
    if (nameBegin == std::string::npos || nameEnd == std::string::npos) return;
    TProcess process;
    process.Name = line.substr(nameBegin + 1, nameEnd - nameBegin - 1);
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state;
    fields >> state >> process.Parent;
    std::string skipped;
    // After the ')' the stream starts at field 3 (state) and ppid is field 4. The nine reads for
    // fields 5 to 13 leave utime and stime, fields 14 and 15, next.
    for (int field = 5; field < 14; ++field) fields >> skipped;  // pgrp .. cmajflt
    long long user = 0;
    long long system = 0;
    // A process whose line ends before stime is not recorded at all.
    if (fields >> user >> system) {
        process.Ticks = user + system;
        FProcesses[Pid] = process;
    }
}

std::set<pid_t> Without(std::set<pid_t> From, const std::set<pid_t>& Taken) {
    for (const pid_t pid : Taken) From.erase(pid);
    return From;
}

int RunUnderXvfb(int argc, char** argv) {
    std::vector<const char*> command{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
    // argv[0] is appended too, so the same program runs again as xvfb-run's command with all its
    // arguments.
    command.insert(command.end(), argv, argv + argc);
    command.push_back(nullptr);
    execvp(command[0], const_cast<char* const*>(command.data()));
    std::perror("no display and no xvfb-run (package xvfb)");
    // Reached only when execvp failed, since a successful exec never returns.
    return 1;
}

}  // namespace qorvil::e2e
