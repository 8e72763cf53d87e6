#include "app/modbusreglist.h"

#include <memory>
#include <optional>
#include <string>

#include "app/pagescript.h"
#include "app/substrutils.h"
#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "common/hsutils.h"

namespace qorvil {

namespace {

using TBulkUpdate = std::optional<TProtocolDriver::TMultipleTagsUpdate>;

// Opens the driver's bulk bracket when there is a driver.
void OpenBulkUpdate(TBulkUpdate& Bracket, TProtocolDriver* Driver) {
    if (Driver != nullptr) Bracket.emplace(*Driver);
}

// Every part of Cfg as a register number; raises on the first part that is none.
std::vector<uint32_t> ParseRegisterList(std::string_view Cfg) {
    std::vector<uint32_t> registers;
    for (std::string_view part : SubStrParts(Cfg, "|")) {
        const std::optional<int32_t> number = ParseInt32(part);
        if (!number || *number < 0) throw Exception(FillMessage(SInvalidRegisterList, {part}));
        registers.push_back(static_cast<uint32_t>(*number));
    }
    return registers;
}

}  // namespace

template <class F>
void TMBRegList::ForEachNumberTag(F Set) {
    TBulkUpdate bracket;
    OpenBulkUpdate(bracket, FProtocolDriver);
    for (TPLCTag* item : FItems) {
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(item)) Set(*tag);
    }
}

void TMBRegList::SetOnAsyncValueChange(const TASyncValueChangeNotify& Value) {
    FOnAsyncValueChange = Value;
    for (TPLCTag* item : FItems) {
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(item)) tag->OnAsyncValueChange = Value;
    }
}

void TMBRegList::SetOnValueChange(const TNotifyEvent& Value) {
    FOnValueChange = Value;
    for (TPLCTag* item : FItems) {
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(item)) tag->OnValueChangeLast = Value;
    }
}

void TMBRegList::SetOnUpdate(const TNotifyEvent& Value) {
    FOnUpdate = Value;
    for (TPLCTag* item : FItems) {
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(item)) tag->OnUpdate = Value;
    }
}

// The list keeps the signed values it was given; the tags hold the same bits unsigned.
void TMBRegList::SetPLCStation(int32_t Value) {
    FPLCStation = Value;
    ForEachNumberTag([&](TPLCTagNumber& Tag) { Tag.SetPLCStation(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetMemReadFunction(int32_t Value) {
    FMemReadFunction = Value;
    ForEachNumberTag(
        [&](TPLCTagNumber& Tag) { Tag.SetMemReadFunction(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetMemWriteFunction(int32_t Value) {
    FMemWriteFunction = Value;
    ForEachNumberTag(
        [&](TPLCTagNumber& Tag) { Tag.SetMemWriteFunction(static_cast<uint32_t>(Value)); });
}

// Both drivers are bracketed, so switching the device waits for at most one exchange of each
// instead of one per tag.
void TMBRegList::SetProtocolDriver(TProtocolDriver* Value) {
    TBulkUpdate oldDriverBracket;
    if (Value != FProtocolDriver) OpenBulkUpdate(oldDriverBracket, FProtocolDriver);
    FProtocolDriver = Value;
    ForEachNumberTag([&](TPLCTagNumber& Tag) { Tag.SetProtocolDriver(Value); });
}

TPLCTag* TMBRegList::Items(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw ERangeError(SOutOfBounds);
    return FItems[static_cast<size_t>(Index)];
}

int32_t TMBRegList::Add(TPLCTag* Tag) {
    FItems.push_back(Tag);
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Tag)) {
        tag->OnAsyncValueChange = FOnAsyncValueChange;
        tag->OnValueChangeLast = FOnValueChange;
        tag->OnUpdate = FOnUpdate;
        tag->SetPLCStation(static_cast<uint32_t>(FPLCStation));
        tag->SetMemReadFunction(static_cast<uint32_t>(FMemReadFunction));
        tag->SetMemWriteFunction(static_cast<uint32_t>(FMemWriteFunction));
        tag->SetProtocolDriver(FProtocolDriver);
    }
    return Count() - 1;
}

// The item leaves the list before its tag goes, so nothing the tag's release calls finds it.
void TMBRegList::Delete(int32_t Index) {
    TPLCTag* tag = Items(Index);
    FItems.erase(FItems.begin() + Index);
    delete tag;
}

// Only releasing tags talks to the driver, so only then is its bracket taken.
void TMBRegList::Clear() {
    TBulkUpdate bracket;
    if (FreeOnDelete) OpenBulkUpdate(bracket, FProtocolDriver);
    ClearInBracket();
}

void TMBRegList::ClearInBracket() {
    if (!FreeOnDelete) {
        FItems.clear();
        return;
    }
    while (!FItems.empty()) Delete(0);
}

void TMBRegList::StartReadMBRegs(std::string_view Cfg, TComponent* Owner, bool Append) {
    const std::vector<uint32_t> registers = ParseRegisterList(Cfg);
    TBulkUpdate bracket;
    OpenBulkUpdate(bracket, FProtocolDriver);
    if (!Append) ClearInBracket();
    for (uint32_t address : registers) {
        // Owned here until the list holds it, so a failing setter leaves no stray tag.
        auto tag = std::make_unique<TPLCTagNumber>(Owner);
        tag->SetMemAddress(address);
        Add(tag.release());
    }
}

TPLCTagNumber* TMBRegList::LocateMBRegByAddr(int32_t Addr) const {
    if (Addr < 0) return nullptr;
    for (TPLCTag* item : FItems) {
        auto* tag = dynamic_cast<TPLCTagNumber*>(item);
        if (tag != nullptr && tag->MemAddress() == static_cast<uint32_t>(Addr)) return tag;
    }
    return nullptr;
}

}  // namespace qorvil
