/*
 * Checks the tag base class and the tag manager. TSnapshotTag shows the two ways a change reaches
 * handlers: NotifyChange calls OnValueChangeFirst, the added change handlers and OnValueChangeLast
 * at once and, when OnAsyncValueChange is set, queues a copy of the value that the main-thread
 * pump delivers later. TJournal records each callback, so tests compare the order of calls. The
 * manager tests cover registration, removal order, GUID assignment while an owner loads, duplicate
 * GUIDs, and the refusal to free the global manager while a tag is still registered.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "probetag.h"
#include "scada/driver/tag.h"

namespace qorvil {
namespace {

using test::TProbeTag;

// A tag kind with a value snapshot, to show the delayed change delivery.
class TSnapshotTag : public TTag {
public:
    explicit TSnapshotTag(TComponent* AOwner = nullptr) : TTag(AOwner) {}
    double Value = 0.0;
    // Value is set before NotifyChange so that the copy made for a queued delivery holds the new
    // value.
    void Change(double V) {
        Value = V;
        NotifyChange();
    }
    using TTag::IncCommReadFaults;
    using TTag::IncCommReadOK;
    using TTag::IncCommWriteFaults;
    using TTag::IncCommWriteOK;

protected:
    struct TSnapshot : TValueChangeData {
        double Value;
    };
    // The copy keeps the value of the moment of the change, so later changes do not alter what a
    // queued delivery reports.
    std::unique_ptr<TValueChangeData> GetValueChangeData() override {
        auto data = std::make_unique<TSnapshot>();
        data->Value = Value;
        return data;
    }
    // Data is the snapshot made by GetValueChangeData, which is why the cast to TSnapshot matches.
    void AsyncNotifyChange(const TValueChangeData* Data) override {
        if (OnAsyncValueChange) {
            OnAsyncValueChange(this, {static_cast<const TSnapshot*>(Data)->Value});
        }
    }
};

// Notes every event it is told of, in order.
struct TJournal {
    std::vector<std::string> Lines;
    void First(TObject*) { Lines.push_back("first"); }
    void Handler(TObject*) { Lines.push_back("handler"); }
    void Last(TObject*) { Lines.push_back("last"); }
    void ReadOk(TObject*) { Lines.push_back("read ok"); }
    void ReadFail(TObject*) { Lines.push_back("read fail"); }
    void WriteOk(TObject*) { Lines.push_back("write ok"); }
    void WriteFail(TObject*) { Lines.push_back("write fail"); }
    void Removed(TObject*) { Lines.push_back("removed"); }
    // Records the first value delivered, as a whole number.
    void Async(TObject*, const TArrayOfDouble& v) {
        Lines.push_back("async " + std::to_string(static_cast<int>(v.at(0))));
    }
};

TEST(TagBase, ChangeNotificationRunsFirstHandlersLastInOrder) {
    TSnapshotTag tag;
    TJournal j;
    tag.OnValueChangeFirst = {&j, &TJournal::First};
    tag.AddTagChangeHandler({&j, &TJournal::Handler});
    // The same handler added twice is called twice.
    tag.AddTagChangeHandler({&j, &TJournal::Handler});
    tag.OnValueChangeLast = {&j, &TJournal::Last};
    tag.Change(1);
    EXPECT_EQ(j.Lines, (std::vector<std::string>{"first", "handler", "handler", "last"}));
}

TEST(TagBase, WithoutAsyncHandlerNothingIsQueued) {
    TSnapshotTag tag;
    TJournal j;
    tag.OnValueChangeLast = {&j, &TJournal::Last};
    tag.Change(1);
    // CheckSynchronize returns false because no call was queued.
    EXPECT_FALSE(CheckSynchronize());
    EXPECT_EQ(j.Lines, (std::vector<std::string>{"last"}));
}

TEST(TagBase, EachChangeIsDeliveredLaterWithItsOwnValueInOrder) {
    TSnapshotTag tag;
    TJournal j;
    tag.OnAsyncValueChange = {&j, &TJournal::Async};
    tag.Change(1);
    tag.Change(2);
    // Nothing arrives before the main thread's queue is drained, and each change then arrives with
    // its own value.
    EXPECT_TRUE(j.Lines.empty());
    test::DrainMainThread();
    EXPECT_EQ(j.Lines, (std::vector<std::string>{"async 1", "async 2"}));
}

TEST(TagBase, DestroyedTagsQueuedDeliveriesNeverRun) {
    TJournal j;
    {
        TSnapshotTag tag;
        tag.OnAsyncValueChange = {&j, &TJournal::Async};
        tag.AddRemoveTagHandler({&j, &TJournal::Removed});
        tag.Change(1);
    }
    // The tag was destroyed with its delivery still queued; draining afterwards runs nothing for
    // it, and only the remove handler fired.
    test::DrainMainThread();
    EXPECT_EQ(j.Lines, (std::vector<std::string>{"removed"}));
}

TEST(TagBase, CountersNotifyOnlyForNonZeroIncrementsAndSaturate) {
    TSnapshotTag tag;
    TJournal j;
    tag.OnReadOK = {&j, &TJournal::ReadOk};
    tag.AddReadFaultHandler({&j, &TJournal::ReadFail});
    tag.OnWriteOK = {&j, &TJournal::WriteOk};
    tag.OnWriteFail = {&j, &TJournal::WriteFail};
    // An increment of 0 changes nothing and calls no handler.
    tag.IncCommReadOK(0);
    tag.IncCommReadOK(2);
    tag.IncCommReadFaults(1);
    tag.IncCommWriteOK(1);
    tag.IncCommWriteFaults(1);
    EXPECT_EQ(tag.CommReadsOK(), 2U);
    EXPECT_EQ(j.Lines,
              (std::vector<std::string>{"read ok", "read fail", "write ok", "write fail"}));
    // 2 + 0xFFFFFFFF would wrap to 1 in 32 bits; the counter stays at its largest value instead.
    tag.IncCommReadOK(0xFFFFFFFFU);
    EXPECT_EQ(tag.CommReadsOK(), 0xFFFFFFFFU);
}

TEST(TagBase, RemovingAnObjectsHandlersLeavesOthers) {
    TSnapshotTag tag;
    TJournal mine;
    TJournal other;
    tag.AddTagChangeHandler({&mine, &TJournal::Handler});
    tag.AddTagChangeHandler({&other, &TJournal::Handler});
    tag.AddReadOkHandler({&mine, &TJournal::ReadOk});
    // Removes every handler bound to mine, the change and read-ok kinds alike, and keeps other's.
    tag.RemoveAllHandlersFromObject(&mine);
    ASSERT_EQ(tag.CountObjectsLinkedWithTagChangeHandler(), 1);
    EXPECT_EQ(tag.GetObjectLinkedWithTagChangeHandler(0), &other);
    // The read-ok handler of mine is gone, so its journal stays empty.
    tag.IncCommReadOK(1);
    EXPECT_TRUE(mine.Lines.empty());
}

TEST(TagBase, CodeCreatedTagGetsAFreshGuid) {
    TSnapshotTag a;
    TSnapshotTag b;
    // Upper-case hex in braces, with version digit 4 and a variant digit of 8, 9, A or B.
    const std::regex guid(
        R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    EXPECT_TRUE(std::regex_match(a.TagGUID(), guid)) << a.TagGUID();
    EXPECT_NE(a.TagGUID(), b.TagGUID());
}

// A tag created while its owner (a form) loads: it takes the stored GUID.
TProbeTag* LoadFormTag(TComponent& Form, const std::string& StoredGuid) {
    auto* tag = new TProbeTag(&Form);
    // The owner is still loading, so this assignment takes effect.
    tag->SetTagGUID(StoredGuid);
    return tag;
}

TEST(TagManager, LoadedTagKeepsItsStoredGuidAndLaterAssignmentsAreIgnored) {
    TComponent form(nullptr);
    form.BeginLoading();
    const std::string stored = "{0F865860-02C1-48F4-8403-26AA83EE8B35}";
    TProbeTag* tag = LoadFormTag(form, stored);
    // The tag finishes loading before its owner does.
    tag->Loaded();
    form.Loaded();
    EXPECT_EQ(tag->TagGUID(), stored);
    // Once loaded, a new GUID is ignored.
    tag->SetTagGUID("{00000000-0000-4000-8000-000000000000}");
    EXPECT_EQ(tag->TagGUID(), stored);
}

TEST(TagManager, DuplicateStoredGuidGivesTheSecondTagAFreshOneBothStayRegistered) {
    TComponent form(nullptr);
    form.BeginLoading();
    const std::string stored = "{0F865860-02C1-48F4-8403-26AA83EE8B35}";
    TProbeTag* first = LoadFormTag(form, stored);
    TProbeTag* second = LoadFormTag(form, stored);
    first->Loaded();
    // The second tag to finish loading finds the GUID taken and gets a new one.
    second->Loaded();
    EXPECT_EQ(first->TagGUID(), stored);
    EXPECT_NE(second->TagGUID(), stored);
    const auto& tags = GetTagManager().Tags();
    // Each tag appears exactly once in the global manager's list.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), first), 1);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), second), 1);
    // The form ends loading only after the checks.
    form.Loaded();
}

TEST(TagManager, RegistersOnceAndRemovingTheFirstKeepsTheOthers) {
    TTagMananger manager;
    TSnapshotTag a;
    TSnapshotTag b;
    TSnapshotTag c;
    manager.AddTag(&a);
    // Adding a tag already registered changes nothing.
    manager.AddTag(&a);
    manager.AddTag(&b);
    manager.AddTag(&c);
    EXPECT_EQ(manager.Tags().size(), 3U);
    manager.RemoveTag(&a);
    manager.RemoveTag(&a);  // not registered any more: nothing
    // Removing a from {a, b, c} moves the last entry, c, into its place, so the order becomes {c,
    // b}.
    EXPECT_EQ(manager.Tags(), (std::vector<TTag*>{&c, &b}));
}

// A tag that cannot make itself a new GUID.
class TFixedGuidTag : public TTag {
public:
    // PGUID is set directly rather than through SetTagGUID.
    explicit TFixedGuidTag(const std::string& Guid) : TTag(nullptr) { PGUID = Guid; }
};

TEST(TagManager, DuplicateGuidOfATagThatCannotRebuildIsRefused) {
    TTagMananger manager;
    TFixedGuidTag a("{A}");
    TFixedGuidTag b("{A}");
    manager.AddTag(&a);
    try {
        // This tag cannot take a new GUID, so AddTag throws and does not register b.
        manager.AddTag(&b);
        FAIL() << "registered a duplicate GUID";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot rebuild the tag identification (TagID).");
    }
    EXPECT_EQ(manager.Tags(), (std::vector<TTag*>{&a}));
}

TEST(TagManager, ProcessManagerRefusesToGoWhileTagsAreRegistered) {
    TProbeTag* tag = nullptr;
    {
        TComponent form(nullptr);
        form.BeginLoading();
        tag = new TProbeTag(&form);
        tag->Loaded();
        form.Loaded();
        try {
            // The tag registered while its form loaded keeps the global manager in use.
            FreeTagManager();
            FAIL() << "freed while in use";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "The tag manager cannot be destroyed while it's in use!");
        }
    }
    // Once the form's block has ended its tag is no longer registered, so the manager can be
    // freed.
    EXPECT_NO_THROW(FreeTagManager());
}

}  // namespace
}  // namespace qorvil
