#pragma once
// Value processors sit between a numeric tag's raw value and the value the program sees: reading,
// the tag passes its raw value in and shows what comes out; writing, it passes the wanted value
// out-to-in and writes the raw value that results. The base processor passes values through
// unchanged. Processors can be chained in a queue, whose items keep the processor they refer to
// informed, so that a processor going away leaves no item pointing at it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/component.h"

namespace qorvil {

class TScaleQueueItem;

class TScaleProcessor : public TComponent {
public:
    explicit TScaleProcessor(TComponent* AOwner);
    // Lets every queue item that refers to this processor forget it; tags that use it learn of
    // its destruction through the free notification and drop it.
    ~TScaleProcessor() override;

    double Input() const { return FValueIn; }
    void SetInput(double Value) { FValueIn = Value; }
    // The output for the current input.
    double Output() { return SetInGetOut(this, FValueIn); }
    // Makes the input the one that gives Value as output.
    void SetOutput(double Value) { FValueIn = SetOutGetIn(this, Value); }

    // The output for an input; Sender is the component asking (a tag).
    virtual double SetInGetOut(TComponent* Sender, double Input);
    // The input that gives an output.
    virtual double SetOutGetIn(TComponent* Sender, double Output);

    // The parameters a processor's formula works with; the base keeps PropertyCount of them, all
    // 0 at first. An index outside them raises ERangeError "Out of bounds!".
    static constexpr int32_t PropertyCount = 8;
    double GetProperty(int32_t Index) const;
    void SetProperty(int32_t Index, double Value);

    // Remembers a queue item that refers to this processor, once. QueueItem must be a
    // TScaleQueueItem, otherwise "Invalid type!" is raised.
    void AddQueueItem(TObject* QueueItem);
    void DelQueueItem(const TScaleQueueItem* QueueItem);
    // The queue items that refer to this processor; not owned.
    const std::vector<TScaleQueueItem*>& QueueItems() const { return FQueueItems; }

private:
    void DoExceptionIndexOut(int32_t Index) const;

    double FValueIn = 0.0;
    std::vector<TScaleQueueItem*> FQueueItems;
    std::vector<double> FProperts;
};

class TScaleQueue;

// One place in a queue of processors, referring to a processor it does not own.
class TScaleQueueItem : public TObject {
public:
    explicit TScaleQueueItem(TScaleQueue* Collection) : FCollection(Collection) {}
    // Leaves its processor, which would otherwise keep pointing at a freed item.
    ~TScaleQueueItem() override;
    TScaleQueueItem(const TScaleQueueItem&) = delete;
    TScaleQueueItem& operator=(const TScaleQueueItem&) = delete;

    TScaleQueue* Collection() const { return FCollection; }
    TScaleProcessor* ScaleProcessor() const { return SProcessor; }
    // Raises "Impossible add the queue as a queue item!" when SP is the processor that owns this
    // item's queue: the queue would run through itself without end.
    void SetScaleProcessor(TScaleProcessor* SP);
    // The processor's component name, or "Empty" without a processor.
    std::string DisplayName() const;
    // Forgets the processor without telling it; called by the processor as it goes away.
    void RemoveScaleProcessor() { SProcessor = nullptr; }

private:
    TScaleQueue* FCollection;
    TScaleProcessor* SProcessor = nullptr;
};

// An ordered collection of queue items, owned by the component it belongs to (a TScalesQueue).
// Reading runs the items' processors first to last, writing runs the inverse last to first, so
// that writing a value and reading it back gives the value again. Items without a processor pass
// values through.
class TScaleQueue {
public:
    explicit TScaleQueue(TComponent* AOwner) : FOwner(AOwner) {}
    TScaleQueue(const TScaleQueue&) = delete;
    TScaleQueue& operator=(const TScaleQueue&) = delete;

    TComponent* Owner() const { return FOwner; }
    // A new, empty item at the end.
    TScaleQueueItem* Add();
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // Raises ERangeError "Out of bounds!" outside 0 .. Count - 1.
    TScaleQueueItem* Items(int32_t Index) const;

    double SetInGetOut(TComponent* Sender, double Input) const;
    double SetOutGetIn(TComponent* Sender, double Output) const;

private:
    TComponent* FOwner;
    std::vector<std::unique_ptr<TScaleQueueItem>> FItems;
};

// A processor made of a queue of processors.
class TScalesQueue : public TScaleProcessor {
public:
    explicit TScalesQueue(TComponent* AOwner) : TScaleProcessor(AOwner), FScaleQueue(this) {}

    TScaleQueue& ScaleQueue() { return FScaleQueue; }
    double SetInGetOut(TComponent* Sender, double Input) override;
    double SetOutGetIn(TComponent* Sender, double Output) override;

private:
    TScaleQueue FScaleQueue;
};

}  // namespace qorvil
