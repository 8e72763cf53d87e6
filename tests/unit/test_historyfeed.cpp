// The program's side of the history without a window: which keys it takes, what it refuses, and
// that the page's questions are answered through the main thread from a real SQLite file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/historyfeed.h"
#include "app/pagescript.h"
#include "history/historyrows.h"
#include "mainthreadpump.h"
#include "quietpage.h"
#include "tempfolder.h"

namespace qorvil {
namespace {

class TRecordingHost final : public IHistoryHost, public ISettingsHost {
public:
    void RunPageCall(const std::string& Script) override { Calls.push_back(Script); }
    std::string DefaultDeviceName() const override { return "TCP: 127.0.0.1:502 / ID: 1"; }
    void RecordingChanged(bool Recording, const std::string&) override {
        States.push_back(Recording);
    }
    void InformSettingRefused(const std::string& Text) override { Refusals.push_back(Text); }
    void InformError(const std::string& Text) override { Refusals.push_back(Text); }

    std::vector<std::string> Calls;
    std::vector<bool> States;
    std::vector<std::string> Refusals;
};

class HistoryFeed : public testing::Test {
protected:
    ~HistoryFeed() override {
        Feed.reset();
        Tags.DestroyComponents();
        test::DrainMainThread();
    }

    void Start(std::vector<std::pair<std::string, std::string>> Keys) {
        Feed = std::make_unique<THistoryFeed>(TSettingsSection("SETUP", std::move(Keys)),
                                              Folder.Path().string(), Host, Host);
        Feed->Follow(Bridge);
    }

    test::TTempFolder Folder{"qorvil-historyfeed-"};
    TRecordingHost Host;
    test::TQuietPage Page;
    TComponent Tags{nullptr};
    TPageBridge Bridge{Page, Tags};
    std::unique_ptr<THistoryFeed> Feed;
};

TEST_F(HistoryFeed, ARefusedRegisterIsLeftOutAndTheRestRecorded) {
    Start({{"HISTORY", "hr:1~0.5|hr:x|7~-1|ghost/3"}});
    EXPECT_TRUE(Feed->Recording());
    ASSERT_EQ(Host.Refusals.size(), 2u);
    EXPECT_EQ(Host.Refusals[0], "HISTORY: \"hr:x\" is not a register address; it is not recorded");
    EXPECT_TRUE(Host.Refusals[1].starts_with("HISTORY: \"7~-1\" ")) << Host.Refusals[1];
    EXPECT_TRUE(test::PumpMainThreadUntil([&] {
        return std::filesystem::exists(Folder.Path() / "qorvilscada.db");
    })) << "the default database lies beside the settings file";
}

TEST_F(HistoryFeed, APasswordInTheAddressIsRefusedWithoutShowingIt) {
    Start({{"HISTORY_DB", "postgresql://scada:s3cret@historian/plant"}});
    EXPECT_FALSE(Feed->Recording());
    ASSERT_EQ(Host.Refusals.size(), 1u);
    EXPECT_EQ(Host.Refusals[0].find("s3cret"), std::string::npos) << Host.Refusals[0];
}

// A value read well comes back in the trend; a register not in HISTORY has none.
TEST_F(HistoryFeed, TheTrendOfARecordedRegisterComesBackThroughTheMainThread) {
    Start({{"HISTORY", "hr:1"}, {"HISTORY_DB", "trend.db"}});
    const int64_t from = HistoryNow() - 1000;
    Feed->RegisterRead("", "hr:1", TProtocolIOResult::ioOk, 42);
    Feed->ReadHistory({"hr:2", "0", "1", "hr:2", 0, 1, 5});
    EXPECT_EQ(
        Host.Calls,
        (std::vector<std::string>{OptionalPageCall("updateHistory", {"hr:2", "0", "1", "[]"})}));

    // Rows are committed within a second: the question is asked again until they are.
    const std::string fromText = std::to_string(from);
    const std::string toText = std::to_string(from + 60000);
    bool recorded = false;
    for (int attempt = 0; attempt < 100 && !recorded; ++attempt) {
        Host.Calls.clear();
        Feed->ReadHistory({"1", fromText, toText, "hr:1", from, from + 60000, 1});
        ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !Host.Calls.empty(); }));
        recorded = Host.Calls[0].find(",42,42,42,") != std::string::npos;
        if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(recorded) << Host.Calls[0];
    EXPECT_TRUE(Host.Calls[0].find("updateHistory(\"1\",\"" + fromText + "\",\"" + toText +
                                   "\",") != std::string::npos)
        << Host.Calls[0];
}

// A closed program reads no value: the trend after the close carries none.
TEST_F(HistoryFeed, ClosingEndsTheValueCarriedIntoLaterBuckets) {
    Start({{"HISTORY", "hr:1"}, {"HISTORY_DB", "closing.db"}});
    Feed->RegisterRead("", "hr:1", TProtocolIOResult::ioOk, 42);
    // Rows of one millisecond have no order between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Feed->Closing();
    const int64_t from = HistoryNow() + 1;
    const std::string fromText = std::to_string(from);
    const std::string toText = std::to_string(from + 1000);
    const std::string ended = "[[" + fromText + ",null,null,null,0]]";
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer.find(ended) == std::string::npos; ++attempt) {
        Host.Calls.clear();
        Feed->ReadHistory({"1", fromText, toText, "hr:1", from, from + 1000, 1});
        ASSERT_TRUE(test::PumpMainThreadUntil([&] { return !Host.Calls.empty(); }));
        answer = Host.Calls[0];
        if (answer.find(ended) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_NE(answer.find(ended), std::string::npos) << answer;
}

}  // namespace
}  // namespace qorvil
