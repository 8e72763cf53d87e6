#pragma once
// What the end-to-end benchmarks measure of processes: the CPU time the program and everything
// beneath it use, from /proc (the engine's helpers run beneath the program for as long as it
// runs, so getrusage, which counts only children that ended and were waited for, misses them),
// and a display for the program when there is none.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

namespace qorvil::e2e {

// Every process's parent and the CPU time it has used so far (user and system, all its threads),
// at one moment.
class TProcessSnapshot {
public:
    TProcessSnapshot();

    // Root and every process beneath it that is still there.
    std::set<pid_t> Tree(pid_t Root) const;

    // The Xvfb server that xvfb-run started beside Pid, when it did: the program's drawing
    // costs there too.
    std::set<pid_t> XServerBeside(pid_t Pid) const;

    // The share of one core that Processes used since Earlier: a process started in between
    // counts from its start; one that ended in between is no longer seen.
    double CoreShare(const TProcessSnapshot& Earlier, const std::set<pid_t>& Processes) const;

private:
    struct TProcess {
        std::string Name;
        pid_t Parent = 0;
        long long Ticks = 0;
    };

    long long Ticks(pid_t Pid) const;

    // /proc/<pid>/stat: "pid (name) state ppid ... utime stime ..."; the name may hold blanks
    // and parentheses, so the fields are counted from the last ')'.
    void ReadProcess(pid_t Pid);

    std::chrono::steady_clock::time_point FTaken;
    std::map<pid_t, TProcess> FProcesses;
};

// From minus the processes of Taken.
std::set<pid_t> Without(std::set<pid_t> From, const std::set<pid_t>& Taken);

// The program needs a display: without one a benchmark runs itself again inside xvfb-run (this
// returns only when that cannot be started).
int RunUnderXvfb(int argc, char** argv);

}  // namespace qorvil::e2e
