#pragma once
// A null-modem cable for the tests: two pseudo-terminals joined by a socat process that this
// object starts and ends (by its own pid, never by name).

#include <sys/types.h>

#include <string>
#include <vector>

namespace qorvil::test {

class TPtyPair {
public:
    // Starts socat and waits until it has named both ends.
    TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;
    ~TPtyPair();

    // Ends socat and waits for it: both pseudo-terminals lose their far ends.
    void Unplug();

    const std::string& PortEnd() const { return FPaths.at(0); }
    const std::string& PeerEnd() const { return FPaths.at(1); }

private:
    void ReadPtyPaths();

    pid_t FPid = -1;
    int FStderr = -1;
    std::vector<std::string> FPaths;
};

}  // namespace qorvil::test
