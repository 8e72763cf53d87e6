/*
 * Implements the tag base's notifications and the process-wide tag manager. Result counters grow
 * without wrapping and, when the added amount is not 0, run the matching handler list and then the
 * user event. A change runs OnValueChangeFirst, the change handlers and OnValueChangeLast, then
 * queues a delayed delivery under the tag's own key. The destructor drops that tag's undelivered
 * calls after telling the removal handlers. The manager holds unowned tag pointers, makes a tag
 * with a clashing GUID rebuild it, is created on first use and can only be freed once it is empty.
 */
#include "tag.h"

#include <algorithm>
#include <limits>

#include "common/exceptions.h"
#include "common/guid.h"
#include "common/mainthread.h"
#include "scada/driver/messages.h"

namespace qorvil {

namespace {

// Counters stop at their largest value instead of wrapping to a small, misleading count.
void AddSaturated(uint32_t& Counter, uint32_t Value) {
    // For example, Counter 4294967290 and Value 10 give room 5, so Counter ends at 4294967295.
    const uint32_t room = std::numeric_limits<uint32_t>::max() - Counter;
    Counter += std::min(Value, room);
}

}  // namespace

TTag::TTag(TComponent* AOwner) : TComponent(AOwner) {
    // A tag built from a stored form receives its stored GUID instead.
    if (!IsLoading()) PGUID = CreateGUIDText();
}

TTag::~TTag() {
    // The removal handlers run while the tag is already marked as destroying. They run over a
    // copy, so a handler may call RemoveAllHandlersFromObject during the loop.
    Destroying();
    const TTagNotificationList removal = FTagRemovalNotificationList;
    for (const TNotifyEvent& handler : removal) handler(this);
    FReadOkNotificationList.clear();
    FReadFaultNotificationList.clear();
    FWriteOkNotificationList.clear();
    FWriteFaultNotificationList.clear();
    FChangeNotificationList.clear();
    FTagRemovalNotificationList.clear();
    // Drops the queued AsyncMethod calls that capture this tag; if one ran later, it would reach a
    // freed tag.
    RemoveAsyncCalls(this);
}

void TTag::Notify(const TTagNotificationList& List, const TNotifyEvent& UserEvent, TTag* Sender) {
    // A handler may add or remove handlers; iterate over the list as it was when notified.
    const TTagNotificationList handlers = List;
    for (const TNotifyEvent& handler : handlers) handler(Sender);
    if (UserEvent) UserEvent(Sender);
}

void TTag::NotifyReadOk() { Notify(FReadOkNotificationList, OnReadOK, this); }
void TTag::NotifyReadFault() { Notify(FReadFaultNotificationList, OnReadFail, this); }
void TTag::NotifyWriteOk() { Notify(FWriteOkNotificationList, OnWriteOK, this); }
void TTag::NotifyWriteFault() { Notify(FWriteFaultNotificationList, OnWriteFail, this); }

void TTag::NotifyChange() {
    // The order is fixed: first event, then the handler list, then the last event, and only then
    // the delayed delivery.
    if (OnValueChangeFirst) OnValueChangeFirst(this);
    Notify(FChangeNotificationList, OnValueChangeLast, this);
    // No snapshot is taken when nothing would receive it or the program is ending.
    if (!HasAsyncChangeHandler() || ShuttingDown()) return;
    // The snapshot is taken now, so the delayed delivery sees the value as it was at notification.
    // The shared_ptr keeps it alive until the queued call runs; the base returns none, so
    // AsyncMethod then receives null.
    std::shared_ptr<const TValueChangeData> snapshot = GetValueChangeData();
    // Queued under this tag, so that the tag's destructor can drop what has not run yet.
    QueueAsyncCall([this, snapshot] { AsyncMethod(snapshot.get()); }, this);
}

void TTag::NotifyUpdate() {
    if (OnUpdate) OnUpdate(this);
}

void TTag::IncCommReadOK(uint32_t Value) {
    AddSaturated(PCommReadOK, Value);
    // Adding 0 changes nothing and notifies no one.
    if (Value != 0) NotifyReadOk();
}

void TTag::IncCommReadFaults(uint32_t Value) {
    AddSaturated(PCommReadErrors, Value);
    if (Value != 0) NotifyReadFault();
}

void TTag::IncCommWriteOK(uint32_t Value) {
    AddSaturated(PCommWriteOK, Value);
    if (Value != 0) NotifyWriteOk();
}

void TTag::IncCommWriteFaults(uint32_t Value) {
    AddSaturated(PCommWriteErrors, Value);
    if (Value != 0) NotifyWriteFault();
}

void TTag::AsyncMethod(const TValueChangeData* Data) { AsyncNotifyChange(Data); }

void TTag::AsyncNotifyChange(const TValueChangeData* /*Data*/) {}

std::unique_ptr<TValueChangeData> TTag::GetValueChangeData() { return nullptr; }

bool TTag::HasAsyncChangeHandler() const { return static_cast<bool>(OnAsyncValueChange); }

void TTag::AddReadOkHandler(const TNotifyEvent& ACallback) {
    FReadOkNotificationList.push_back(ACallback);
}
void TTag::AddReadFaultHandler(const TNotifyEvent& ACallback) {
    FReadFaultNotificationList.push_back(ACallback);
}
void TTag::AddWriteOkHandler(const TNotifyEvent& ACallback) {
    FWriteOkNotificationList.push_back(ACallback);
}
void TTag::AddWriteFaultHandler(const TNotifyEvent& ACallback) {
    FWriteFaultNotificationList.push_back(ACallback);
}
void TTag::AddTagChangeHandler(const TNotifyEvent& ACallback) {
    FChangeNotificationList.push_back(ACallback);
}
void TTag::AddRemoveTagHandler(const TNotifyEvent& ACallback) {
    FTagRemovalNotificationList.push_back(ACallback);
}

void TTag::RemoveAllHandlersFromObject(const void* AObject) {
    // Order of the remaining handlers is kept.
    const auto boundTo = [AObject](const TNotifyEvent& e) { return e.Data() == AObject; };
    for (TTagNotificationList* list :
         {&FReadOkNotificationList, &FReadFaultNotificationList, &FWriteOkNotificationList,
          &FWriteFaultNotificationList, &FChangeNotificationList, &FTagRemovalNotificationList}) {
        std::erase_if(*list, boundTo);
    }
}

int32_t TTag::CountObjectsLinkedWithTagChangeHandler() const {
    return static_cast<int32_t>(FChangeNotificationList.size());
}

const void* TTag::GetObjectLinkedWithTagChangeHandler(int32_t Index) const {
    // at() raises std::out_of_range for an Index outside 0 .. Count-1. A negative Index becomes a
    // huge size_t and raises too.
    return FChangeNotificationList.at(static_cast<size_t>(Index)).Data();
}

// --- tag manager -------------------------------------------------------------------------------

void TTagMananger::AddTag(TTag* Tag) {
    for (TTag* registered : FTags) {
        // Registering the same tag twice is ignored.
        if (registered == Tag) return;
        if (registered->TagGUID() != Tag->TagGUID()) continue;
        auto* managed = dynamic_cast<IManagedTagInterface*>(Tag);
        // A tag that cannot rebuild its GUID raises and is not added.
        if (managed == nullptr) throw Exception(SCannotRebuildTagID);
        // After the rebuild, the loop goes on comparing the new GUID with the tags that follow.
        managed->RebuildTagGUID();
    }
    FTags.push_back(Tag);
}

void TTagMananger::RemoveTag(TTag* Tag) {
    auto it = std::find(FTags.begin(), FTags.end(), Tag);
    // Removing a tag that is not registered does nothing.
    if (it == FTags.end()) return;
    *it = FTags.back();
    FTags.pop_back();
}

namespace {
std::unique_ptr<TTagMananger>& TagManagerInstance() {
    static std::unique_ptr<TTagMananger> instance;
    return instance;
}
}  // namespace

TTagMananger& GetTagManager() {
    auto& instance = TagManagerInstance();
    // There is no locking; the manager is used from the main thread only.
    if (!instance) instance = std::make_unique<TTagMananger>();
    return *instance;
}

void FreeTagManager() {
    auto& instance = TagManagerInstance();
    // While tags remain registered, this raises and the instance stays as it is.
    if (instance && !instance->Tags().empty()) throw Exception(STagManagerInUse);
    instance.reset();
}

}  // namespace qorvil
