/*
 * Implements the value processors, their queue items and the queue that chains them. Each
 * processor keeps a list of the items that refer to it, and each item keeps a pointer to its
 * processor; the two are kept in step from both sides. An item adds itself when given a processor
 * and removes itself when it changes processor or is destroyed. A processor that goes away clears
 * every item's pointer. A queue passes a value through its items' processors, forward when reading
 * and backward when writing.
 */
#include "scada/tags/valueprocessor.h"

#include <algorithm>

#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "scada/tags/messages.h"

namespace qorvil {

namespace {
constexpr const char* SEmptyQueueItem = "Empty";
}  // namespace

// --- processor -----------------------------------------------------------------------------

TScaleProcessor::TScaleProcessor(TComponent* AOwner)
    : TComponent(AOwner), FProperts(PropertyCount, 0.0) {}

// Items only clear their pointer here and do not call DelQueueItem, so FQueueItems is not changed
// while this loop runs over it.
TScaleProcessor::~TScaleProcessor() {
    for (TScaleQueueItem* item : FQueueItems) item->RemoveScaleProcessor();
}

double TScaleProcessor::SetInGetOut(TComponent* /*Sender*/, double Input) { return Input; }

double TScaleProcessor::SetOutGetIn(TComponent* /*Sender*/, double Output) { return Output; }

// Valid indexes are 0 .. FProperts.size() - 1; with the base's 8 properties, index 8 or -1 raises.
void TScaleProcessor::DoExceptionIndexOut(int32_t Index) const {
    if (Index < 0 || Index >= static_cast<int32_t>(FProperts.size())) {
        throw ERangeError(SOutOfBounds);
    }
}

double TScaleProcessor::GetProperty(int32_t Index) const {
    DoExceptionIndexOut(Index);
    return FProperts[static_cast<size_t>(Index)];
}

void TScaleProcessor::SetProperty(int32_t Index, double Value) {
    DoExceptionIndexOut(Index);
    FProperts[static_cast<size_t>(Index)] = Value;
}

void TScaleProcessor::AddQueueItem(TObject* QueueItem) {
    auto* item = dynamic_cast<TScaleQueueItem*>(QueueItem);
    if (item == nullptr) throw Exception(SInvalidType);
    // The find keeps each item in the list only once, so adding the same item twice leaves one
    // entry.
    if (std::ranges::find(FQueueItems, item) == FQueueItems.end()) FQueueItems.push_back(item);
}

void TScaleProcessor::DelQueueItem(const TScaleQueueItem* QueueItem) {
    auto it = std::ranges::find(FQueueItems, QueueItem);
    // An item that is not in the list is ignored; otherwise the last entry fills its place, since
    // the order of the list does not matter.
    if (it == FQueueItems.end()) return;
    *it = FQueueItems.back();
    FQueueItems.pop_back();
}

// --- queue item ----------------------------------------------------------------------------

TScaleQueueItem::~TScaleQueueItem() {
    if (SProcessor != nullptr) SProcessor->DelQueueItem(this);
}

void TScaleQueueItem::SetScaleProcessor(TScaleProcessor* SP) {
    // This is checked before the equality test below, so the owning processor is refused even when
    // it is already set.
    if (SP != nullptr && FCollection != nullptr && SP == FCollection->Owner()) {
        throw Exception(SQueueAsOwnItem);
    }
    // Returning early here avoids deleting and re-adding the item for the same processor.
    if (SP == SProcessor) return;
    if (SProcessor != nullptr) SProcessor->DelQueueItem(this);
    if (SP != nullptr) SP->AddQueueItem(this);
    SProcessor = SP;
}

std::string TScaleQueueItem::DisplayName() const {
    return SProcessor != nullptr ? SProcessor->Name() : SEmptyQueueItem;
}

// --- queue ---------------------------------------------------------------------------------

TScaleQueueItem* TScaleQueue::Add() {
    FItems.push_back(std::make_unique<TScaleQueueItem>(this));
    return FItems.back().get();
}

TScaleQueueItem* TScaleQueue::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw ERangeError(SOutOfBounds);
    return FItems[static_cast<size_t>(Index)].get();
}

double TScaleQueue::SetInGetOut(TComponent* Sender, double Input) const {
    double value = Input;
    for (const auto& item : FItems) {
        if (TScaleProcessor* p = item->ScaleProcessor()) value = p->SetInGetOut(Sender, value);
    }
    return value;
}

double TScaleQueue::SetOutGetIn(TComponent* Sender, double Output) const {
    double value = Output;
    // Running the queue last to first undoes reading: with items A then B, reading gives B(A(x)),
    // and writing y gives A's inverse of B's inverse of y.
    for (auto item = FItems.rbegin(); item != FItems.rend(); ++item) {
        if (TScaleProcessor* p = (*item)->ScaleProcessor()) value = p->SetOutGetIn(Sender, value);
    }
    return value;
}

double TScalesQueue::SetInGetOut(TComponent* Sender, double Input) {
    return FScaleQueue.SetInGetOut(Sender, Input);
}

double TScalesQueue::SetOutGetIn(TComponent* Sender, double Output) {
    return FScaleQueue.SetOutGetIn(Sender, Output);
}

}  // namespace qorvil
