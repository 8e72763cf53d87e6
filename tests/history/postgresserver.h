#pragma once
// A PostgreSQL server of the machine's own packages, made for a test in a temporary folder and
// removed with it: its data folder, its log, and its Unix socket (no TCP port at all). The server
// refuses to run as root, so a test run as root runs it as the unprivileged user "nobody", who is
// given the folder. Stop and Start end and restart the same server, with its data.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qorvil::test {

class TPostgreSQLServer {
public:
    // Makes the database cluster (initdb) and starts the server. Throws std::runtime_error with
    // the server's log when it does not come up.
    TPostgreSQLServer();
    // Stops the server and removes the folder.
    ~TPostgreSQLServer();
    TPostgreSQLServer(const TPostgreSQLServer&) = delete;
    TPostgreSQLServer& operator=(const TPostgreSQLServer&) = delete;

    // Ends the server (a fast shutdown: connections are closed) and waits for it.
    void Stop();
    // Starts it again and waits until it takes connections.
    void Start();

    // The URI of its database "postgres" for its superuser, with no password (trust).
    std::string Uri() const;

private:
    // Runs Program with Arguments as the server's user; returns its pid. Output goes to the log.
    pid_t Spawn(const std::string& Program, const std::vector<std::string>& Arguments);
    void WaitUntilReady();
    std::string Log() const;

    std::filesystem::path FFolder;
    uid_t FUser = 0;
    gid_t FGroup = 0;
    bool FSwitchUser = false;
    pid_t FServer = -1;
};

}  // namespace qorvil::test
