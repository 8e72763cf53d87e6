/*
 * Builds the recorder and the query objects from the settings section, then turns the program's
 * activity into rows. Reads of followed registers pass each register's deadband policy before
 * becoming value rows, while writes, device switches and events become rows directly, and page
 * questions go to the query objects. Every recording call does nothing when HISTORY_DB named no
 * target. Callbacks from other threads are queued to the main thread keyed by this. Follow must
 * run before any read is recorded, since FPolicies stays empty until then.
 */
#include "app/historyfeed.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "app/devicename.h"
#include "app/pagescript.h"
#include "app/substrutils.h"
#include "common/mainthread.h"
#include "history/historyrows.h"
#include "history/historytarget.h"

namespace qorvil {

namespace {

constexpr int DefaultHistoryDays = 30;
constexpr int DefaultAuditDays = 365;

std::string HostName() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when a long name
    // is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// The operating-system user running the program.
std::string UserName() {
    // A failed lookup, or a record larger than this buffer, falls back to the numeric effective
    // user id.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(geteuid());
}

}  // namespace

THistoryFeed::THistoryFeed(const TSettingsSection& Section, const std::string& SettingsFolder,
                           IHistoryHost& Host, ISettingsHost& Settings)
    : FHost(Host),
      FSettings(Settings),
      FList(Section.ReadString("HISTORY", "")),
      FUser(UserName()) {
    std::string refusal;
    const std::optional<THistoryTarget> target =
        ParseHistoryDb(Section.ReadString("HISTORY_DB", ""), SettingsFolder, &refusal);
    // An unparsable HISTORY_DB leaves both recorder and queries null: nothing is recorded and page
    // questions get empty answers.
    if (!target) {
        Settings.InformSettingRefused("HISTORY_DB: " + refusal + "; nothing is recorded");
        return;
    }
    if (target->Kind == THistoryTarget::TKind::None) return;
    THistorySettings settings;
    settings.Station = Section.ReadString("HISTORY_STATION", "");
    if (settings.Station.empty()) settings.Station = HostName();
    settings.HistoryDays = Section.ReadInteger("HISTORY_DAYS", DefaultHistoryDays);
    settings.AuditDays = Section.ReadInteger("AUDIT_DAYS", DefaultAuditDays);
    // The state changes on the recorder's thread; the operator hears of it on the main thread.
    FRecorder =
        std::make_unique<THistoryRecorder>(*target, settings, [this](const THistoryState& State) {
            // State is copied into the queued call because this callback runs on the recorder's
            // thread; keying by this lets the destructor drop calls still pending.
            QueueAsyncCall([this, State] { FHost.RecordingChanged(State.Recording, State.Reason); },
                           this);
        });
    FQueries = std::make_unique<THistoryQueries>(*target, settings.Station);
    Event("", EventStart, "program started");
}

THistoryFeed::~THistoryFeed() {
    FQueries.reset();
    FRecorder.reset();
    // The queries and recorder are reset first so their threads end before the pending calls of
    // this feed are removed; otherwise a late callback could queue a call on a destroyed feed.
    RemoveAsyncCalls(this);
}

void THistoryFeed::Follow(TPageBridge& Bridge) {
    std::string followed;
    for (const std::string_view part : SubStrParts(FList, "|")) {
        // This text stands when the device part is no device name, since SplitDeviceRegister gives
        // no reason; ParseRegisterAddress replaces it with its own.
        std::string refusal = "is not a register text";
        const std::optional<THistoryRegister> entry = SplitDeadband(part, &refusal);
        const std::optional<TDeviceRegisterText> text =
            entry ? SplitDeviceRegister(entry->Register) : std::nullopt;
        const std::optional<TRegisterAddress> address =
            text ? ParseRegisterAddress(text->Register, &refusal) : std::nullopt;
        if (!address) {
            FSettings.InformSettingRefused("HISTORY: \"" + std::string(part) + "\" " + refusal +
                                           "; it is not recorded");
            continue;
        }
        // The key is the bridge's history text for device and address, the text RegisterRead must
        // receive for a read to be recorded; try_emplace keeps the first deadband when a register
        // is named twice.
        FPolicies.try_emplace(Bridge.HistoryRegisterText(text->Device, *address), entry->Deadband);
        followed += entry->Register + "|";
    }
    // Without a recorder nothing is followed, though the policies are still kept.
    if (FRecorder != nullptr) Bridge.FollowForHistory(followed);
}

// The device of a register is the part of its history text before the slash (register texts
// have none of their own).
void THistoryFeed::Closing() {
    if (FRecorder == nullptr) return;
    const int64_t now = HistoryNow();
    for (const auto& [name, policy] : FPolicies) {
        const size_t slash = name.find('/');
        // "boiler/hr:10:f32" gives device boiler; a name without a slash belongs to the default
        // device, which DeviceColumn names.
        const std::string device = slash == std::string::npos ? "" : name.substr(0, slash);
        // Value 0 with QualityNoDevice marks the gap while the program is not running.
        FRecorder->Record(TValueRow{now, DeviceColumn(device), name, 0, QualityNoDevice});
    }
}

void THistoryFeed::Event(const std::string& Device, const char* Kind, const std::string& Text) {
    if (FRecorder == nullptr) return;
    FRecorder->Record(TEventRow{HistoryNow(), DeviceColumn(Device), Kind, Text});
}

void THistoryFeed::DeviceChanged(const std::string& Requested, const std::string& Result,
                                 const std::string& Page) {
    if (FRecorder == nullptr) return;
    FRecorder->Record(
        TWriteRow{HistoryNow(), DeviceColumn(""), "COMDEV", Requested, Result, Page, FUser});
}

// The time is taken as the value reaches the main thread: the tags stamp theirs in local time,
// which the history never converts.
void THistoryFeed::RegisterRead(const std::string& Device, const std::string& Register,
                                TProtocolIOResult Result, double Value) {
    if (FRecorder == nullptr) return;
    const auto policy = FPolicies.find(Register);
    if (policy == FPolicies.end()) return;
    const std::string quality =
        Result == TProtocolIOResult::ioOk ? QualityGood : ResultText(Result);
    const int64_t now = HistoryNow();
    // The register's policy decides from time, value and quality whether this read is worth a row.
    if (!policy->second.Offer(now, Value, quality)) return;
    FRecorder->Record(TValueRow{now, DeviceColumn(Device), Register, Value, quality});
}

void THistoryFeed::WriteEnded(const std::string& Device, const std::string& Reg,
                              const std::string& Value, const std::string& Result,
                              const std::string& Page) {
    if (FRecorder == nullptr) return;
    FRecorder->Record(
        TWriteRow{HistoryNow(), DeviceColumn(Device), Reg, Value, Result, Page, FUser});
}

void THistoryFeed::ReadHistory(const THistoryQuestion& Question) {
    const auto answer = [Question](const std::string& Json) {
        return OptionalPageCall("updateHistory",
                                {Question.Reg, Question.FromText, Question.ToText, Json});
    };
    // Without queries, or for a register HISTORY does not name, the page is answered at once with
    // an empty list, already on the main thread.
    if (FQueries == nullptr || FPolicies.count(Question.Register) == 0) {
        FHost.RunPageCall(answer("[]"));
        return;
    }
    FQueries->ReadHistory(
        Question.Register, Question.From, Question.To, Question.Count,
        [this, answer](const THistoryAnswer& Answer) { AnswerPage(answer(Answer.Json)); });
}

void THistoryFeed::ReadEvents(const THistoryQuestion& Question) {
    const auto answer = [Question](const std::string& Json) {
        return OptionalPageCall("updateEvents", {Question.FromText, Question.ToText, Json});
    };
    if (FQueries == nullptr) {
        FHost.RunPageCall(answer("[]"));
        return;
    }
    FQueries->ReadEvents(
        Question.From, Question.To, Question.Count,
        [this, answer](const THistoryAnswer& Answer) { AnswerPage(answer(Answer.Json)); });
}

std::string THistoryFeed::DeviceColumn(const std::string& Device) const {
    // The default device's name is asked at each row, so a later rename in the strip shows in
    // later rows only.
    return Device.empty() ? FHost.DefaultDeviceName() : Device;
}

void THistoryFeed::AnswerPage(std::string Script) {
    QueueAsyncCall([this, Script = std::move(Script)] { FHost.RunPageCall(Script); }, this);
}

}  // namespace qorvil
