#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/component.h"

namespace qorvil {
namespace {

// Records what happens to it in a shared journal.
class TJournalComponent : public TComponent {
public:
    TJournalComponent(TComponent* AOwner, std::string AName, std::vector<std::string>& AJournal)
        : TComponent(AOwner), FJournal(AJournal) {
        SetName(AName);
    }
    ~TJournalComponent() override { FJournal.push_back("free " + Name()); }

    void Loaded() override {
        TComponent::Loaded();
        FJournal.push_back("loaded " + Name());
    }

    TComponent* Watched = nullptr;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        if (Operation == TOperation::opRemove && AComponent == Watched) {
            Watched = nullptr;
            FJournal.push_back(Name() + " told " + AComponent->Name() + " is gone");
        }
    }

private:
    std::vector<std::string>& FJournal;
};

TEST(Component, OwnerReleasesWhatItOwnsNewestFirst) {
    std::vector<std::string> journal;
    {
        TJournalComponent owner(nullptr, "owner", journal);
        new TJournalComponent(&owner, "a", journal);
        new TJournalComponent(&owner, "b", journal);
        auto* c = new TJournalComponent(&owner, "c", journal);
        EXPECT_EQ(owner.ComponentCount(), 3);
        EXPECT_EQ(c->Owner(), &owner);
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"free owner", "free c", "free b", "free a"}));
}

TEST(Component, FreedComponentLeavesItsOwnersList) {
    std::vector<std::string> journal;
    TJournalComponent owner(nullptr, "owner", journal);
    auto* child = new TJournalComponent(&owner, "child", journal);
    delete child;
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Component, FreeNotificationTellsTheWatcherOnce) {
    std::vector<std::string> journal;
    TJournalComponent watcher(nullptr, "watcher", journal);
    auto* watched = new TJournalComponent(nullptr, "watched", journal);
    watcher.Watched = watched;
    watcher.FreeNotification(watched);
    watcher.FreeNotification(watched);
    delete watched;
    EXPECT_EQ(watcher.Watched, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"free watched", "watcher told watched is gone"}));
}

TEST(Component, RemovedFreeNotificationTellsNothing) {
    std::vector<std::string> journal;
    TJournalComponent watcher(nullptr, "watcher", journal);
    auto* watched = new TJournalComponent(nullptr, "watched", journal);
    watcher.Watched = watched;
    watcher.FreeNotification(watched);
    watcher.RemoveFreeNotification(watched);
    delete watched;
    EXPECT_EQ(journal, (std::vector<std::string>{"free watched"}));
}

TEST(Component, StoredFormLoadingSetsFlagsUntilLoaded) {
    std::vector<std::string> journal;
    TJournalComponent owner(nullptr, "form", journal);
    owner.BeginLoading();
    // Created while their owner loads, so they start loading themselves.
    auto* a = new TJournalComponent(&owner, "a", journal);
    auto* b = new TJournalComponent(&owner, "b", journal);
    EXPECT_TRUE(a->IsLoading());
    EXPECT_TRUE(a->ComponentState().Contains(TComponentStateItem::csReading));
    a->Loaded();
    b->Loaded();
    EXPECT_FALSE(a->IsLoading());
    EXPECT_FALSE(b->ComponentState().Contains(TComponentStateItem::csReading));
    EXPECT_EQ(journal, (std::vector<std::string>{"loaded a", "loaded b"}));
    owner.Loaded();
    auto* later = new TJournalComponent(&owner, "later", journal);
    EXPECT_FALSE(later->IsLoading());
}

}  // namespace
}  // namespace qorvil
