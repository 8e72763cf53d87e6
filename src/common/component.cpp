/*
 * Keeps the ownership tree of components and the two-way free-notification links between them. A
 * new component joins its owner's list, taking on the owner's loading state first, and the owner
 * is then told with opInsert. On destruction a component marks itself destroying, unlinks and
 * tells each partner, deletes its owned children newest first, and last leaves its owner's list.
 * The state flags live in one atomic word, changed by compare-and-swap, so other threads can read
 * them.
 */
#include "component.h"

#include <algorithm>
#include <utility>

namespace qorvil {

namespace {

// Removes only the first match; FreeNotification never adds a duplicate, so one removal clears a
// link.
void EraseOne(std::vector<TComponent*>& List, TComponent* Item) {
    auto it = std::find(List.begin(), List.end(), Item);
    if (it != List.end()) List.erase(it);
}

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner != nullptr) {
        // The flags are set before the owner is told, so the owner's Notification already sees the
        // child loading.
        if (FOwner->IsLoading()) BeginLoading();
        FOwner->FComponents.push_back(this);
        FOwner->Notification(this, TOperation::opInsert);
    }
}

TComponent::~TComponent() {
    // Partners told below, and the owner, see this component as destroying from here on.
    Destroying();
    // Partners may remove themselves from our list while told, so work on a copy.
    const std::vector<TComponent*> partners = std::exchange(FFreeNotifies, {});
    for (TComponent* partner : partners) {
        // The link is dropped on the partner's side before it is told, so the partner cannot reach
        // back into this list.
        EraseOne(partner->FFreeNotifies, this);
        partner->Notification(this, TOperation::opRemove);
    }
    // Children go before this component leaves its owner, while it is still fully linked.
    DestroyComponents();
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::ChangeState(TComponentState Add, TComponentState Remove) {
    uint32_t bits = FStateBits.load();
    // On failure compare_exchange_weak reloads bits and the loop retries. Add is applied before
    // Remove, so an item in both ends up cleared: loading and reading with Remove {csLoading,
    // csReading} gives 0.
    while (!FStateBits.compare_exchange_weak(bits, (bits | Add.Bits()) & ~Remove.Bits())) {
    }
}

void TComponent::BeginLoading() {
    ChangeState({TComponentStateItem::csLoading, TComponentStateItem::csReading}, {});
}

void TComponent::Loaded() {
    ChangeState({}, {TComponentStateItem::csLoading, TComponentStateItem::csReading});
}

void TComponent::FreeNotification(TComponent* AComponent) {
    // Null and self are ignored, so a component never watches itself.
    if (AComponent == nullptr || AComponent == this) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
        FFreeNotifies.push_back(AComponent);
    }
    auto& theirs = AComponent->FFreeNotifies;
    if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr) return;
    EraseOne(FFreeNotifies, AComponent);
    EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::DestroyComponents() {
    while (!FComponents.empty()) {
        // The child's destructor unlinks it from this owner.
        delete FComponents.back();
    }
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    // A watched component that is freed is dropped here so that it is never told again; opInsert
    // changes nothing.
    if (Operation == TOperation::opRemove) EraseOne(FFreeNotifies, AComponent);
}

void TComponent::Destroying() { ChangeState({TComponentStateItem::csDestroying}, {}); }

// Called from the child's destructor. The owner is told opRemove last, after the child is out of
// the list.
void TComponent::RemoveComponent(TComponent* AComponent) {
    EraseOne(FComponents, AComponent);
    AComponent->FOwner = nullptr;
    Notification(AComponent, TOperation::opRemove);
}

}  // namespace qorvil
