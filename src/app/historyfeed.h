#pragma once
// The program's side of the history (src/history): the values of the registers HISTORY names,
// every page write with its result and the program's events handed to the recorder, and the
// page's questions (read_history, read_events) answered through the main thread. Nothing here
// waits for the database: the recorder and the queries have threads of their own. Main thread.
//
// Keys of [SETUP]: HISTORY (register texts separated by "|", each perhaps with "~deadband"),
// HISTORY_DB (historytarget.h), HISTORY_STATION (the host name by default), HISTORY_DAYS (30)
// and AUDIT_DAYS (365).

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/devicesettings.h"
#include "app/pagebridge.h"
#include "app/settingsfile.h"
#include "history/historyquery.h"
#include "history/historyrecorder.h"
#include "history/valuepolicy.h"

namespace qorvil {

// What the history needs of the program around it.
class IHistoryHost {
public:
    virtual void RunPageCall(const std::string& Script) = 0;
    // The default device as the status strip names it now.
    virtual std::string DefaultDeviceName() const = 0;
    // Recording stopped, Reason says why, or it goes on again (Reason empty).
    virtual void RecordingChanged(bool Recording, const std::string& Reason) = 0;

protected:
    ~IHistoryHost() = default;
};

class THistoryFeed final : public IHistorySink {
public:
    // Reads the history's keys of Section (a relative HISTORY_DB is in SettingsFolder) and starts
    // recording, unless HISTORY_DB is "none" or refused; Settings hears of refused values.
    THistoryFeed(const TSettingsSection& Section, const std::string& SettingsFolder,
                 IHistoryHost& Host, ISettingsHost& Settings);
    // Writes what waits (once), then ends the threads.
    ~THistoryFeed();
    THistoryFeed(const THistoryFeed&) = delete;
    THistoryFeed& operator=(const THistoryFeed&) = delete;

    bool Recording() const { return FRecorder != nullptr; }
    // Hands the HISTORY registers to Bridge to follow; a part that is no register text, or has a
    // deadband that is none, is left out and Settings hears why.
    void Follow(TPageBridge& Bridge);

    // The program closes: every register of HISTORY gets a "no device" row, so that a trend does
    // not carry its last value through the time the program is not running.
    void Closing();
    // An event of the program (historyrows.h names the kinds); Device empty for the default one.
    void Event(const std::string& Device, const char* Kind, const std::string& Text);
    // The default device was switched (from the page: Page is its URL; from the dialog) to
    // Requested, and is now Result ("TCP", "RTU", "???"): part of the audit trail.
    void DeviceChanged(const std::string& Requested, const std::string& Result,
                       const std::string& Page);

    void RegisterRead(const std::string& Device, const std::string& Register,
                      TProtocolIOResult Result, double Value) override;
    void WriteEnded(const std::string& Device, const std::string& Reg, const std::string& Value,
                    const std::string& Result, const std::string& Page) override;
    void ReadHistory(const THistoryQuestion& Question) override;
    void ReadEvents(const THistoryQuestion& Question) override;

private:
    // A named device by its name, the default device as the strip names it.
    std::string DeviceColumn(const std::string& Device) const;
    // Runs Script in the page from the main thread, unless the feed is gone by then.
    void AnswerPage(std::string Script);

    IHistoryHost& FHost;
    ISettingsHost& FSettings;
    const std::string FList;  // HISTORY as written
    const std::string FUser;
    // The registers of HISTORY by the text the history names them, each with its deadband.
    std::unordered_map<std::string, TValuePolicy> FPolicies;
    std::unique_ptr<THistoryRecorder> FRecorder;
    std::unique_ptr<THistoryQueries> FQueries;
};

}  // namespace qorvil
