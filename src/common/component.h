#pragma once
// The component base: objects with an owner that releases them, a name, a loading state and
// notification of freed components. Ports, drivers and tags are components; a window builds its
// components as a stored form: while the window is loading, each component it creates starts with
// the loading flags set, gets its stored properties assigned, and then has Loaded called on it,
// in creation order.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "enumset.h"
#include "methodref.h"

namespace qorvil {

// Root of the class tree; what an event's Sender is.
class TObject {
public:
    virtual ~TObject() = default;
};

// An event that only names who raised it.
using TNotifyEvent = TMethod<void(TObject* Sender)>;

enum class TComponentStateItem { csLoading, csReading, csDestroying };
using TComponentState = TEnumSet<TComponentStateItem>;

enum class TOperation { opInsert, opRemove };

class TComponent : public TObject {
public:
    // The owner, when given, releases the component when it is released itself. A component
    // created by an owner that is loading starts loading too.
    explicit TComponent(TComponent* AOwner);
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }

    // Safe to read from any thread: a driver's threads ask whether a tag or port is going away.
    TComponentState ComponentState() const { return TComponentState::FromBits(FStateBits.load()); }
    bool IsLoading() const { return ComponentState().Contains(TComponentStateItem::csLoading); }
    bool IsDestroying() const {
        return ComponentState().Contains(TComponentStateItem::csDestroying);
    }

    // Starts loading from a stored form: the loading and reading flags are set until Loaded.
    void BeginLoading();
    // Ends loading; overrides apply what they only remembered while loading, after calling this.
    virtual void Loaded();

    // Asks to be told (Notification with opRemove) when AComponent is freed, and tells
    // AComponent the same about this one, so that both can drop their references.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(Index); }

    // Releases every owned component, the newest first.
    void DestroyComponents();

protected:
    // Told when a component this one watches or owns is inserted or removed.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

    // Marks the component as being destroyed. The base destructor does it too, but a derived
    // destructor that must refuse work while it tears down calls it first.
    void Destroying();

private:
    void RemoveComponent(TComponent* AComponent);
    void ChangeState(TComponentState Add, TComponentState Remove);

    TComponent* FOwner;
    std::string FName;
    std::atomic<uint32_t> FStateBits{0};     // a TComponentState
    std::vector<TComponent*> FComponents;    // owned, in creation order
    std::vector<TComponent*> FFreeNotifies;  // told when this one is freed
};

}  // namespace qorvil
