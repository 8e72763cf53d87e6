#include "app/modbusreglist.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app/devicename.h"
#include "app/messages.h"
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

struct TParsedRegister {
    std::string_view Text;
    std::string_view Device;  // as written; empty for the default device
    TRegisterAddress Register;
};

// Every part of Cfg as a register; raises on the first part that is none.
std::vector<TParsedRegister> ParseRegisterList(std::string_view Cfg) {
    std::vector<TParsedRegister> registers;
    for (std::string_view part : SubStrParts(Cfg, "|")) {
        const std::optional<TDeviceRegisterText> text = SplitDeviceRegister(part);
        const std::optional<TRegisterAddress> address =
            text ? ParseRegisterAddress(text->Register) : std::nullopt;
        if (!address) throw Exception(FillMessage(SInvalidRegisterList, {part}));
        registers.push_back({part, text->Device, *address});
    }
    return registers;
}

// A plain number is named by its value, as the page has always been answered ("010" is register
// "10", "pump/010" is "pump/10"); a typed register as the page wrote it.
std::string NameOf(const TParsedRegister& Parsed) {
    if (!Parsed.Register.Plain) return std::string(Parsed.Text);
    const std::string number = std::to_string(Parsed.Register.Address);
    return Parsed.Device.empty() ? number : std::string(Parsed.Device) + "/" + number;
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

void TMBRegList::SetOnCommandResult(const TTagCommandResultEvent& Value) {
    FOnCommandResult = Value;
    for (TPLCTag* item : FItems) {
        if (auto* tag = dynamic_cast<TPLCTagNumber*>(item)) tag->OnCommandResult = Value;
    }
}

// The list keeps the signed values it was given; the tags hold the same bits unsigned.
void TMBRegList::SetPLCStation(int32_t Value) {
    FPLCStation = Value;
    ForEachNumberTag([&](TPLCTagNumber& Tag) { Tag.SetPLCStation(static_cast<uint32_t>(Value)); });
}

void TMBRegList::SetMemReadFunction(int32_t Value) {
    FMemReadFunction = Value;
    ForEachNumberTag([&](TPLCTagNumber& Tag) { Tag.SetMemReadFunction(ReadFunctionFor(Tag)); });
}

void TMBRegList::SetMemWriteFunction(int32_t Value) {
    FMemWriteFunction = Value;
    ForEachNumberTag([&](TPLCTagNumber& Tag) { Tag.SetMemWriteFunction(WriteFunctionFor(Tag)); });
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
        tag->OnCommandResult = FOnCommandResult;
        tag->SetPLCStation(static_cast<uint32_t>(FPLCStation));
        tag->SetMemReadFunction(ReadFunctionFor(*tag));
        tag->SetMemWriteFunction(WriteFunctionFor(*tag));
        tag->SetProtocolDriver(FProtocolDriver);
    }
    return Count() - 1;
}

// The item leaves the list before its tag goes, so nothing the tag's release calls finds it.
void TMBRegList::Delete(int32_t Index) {
    TPLCTag* tag = Items(Index);
    FItems.erase(FItems.begin() + Index);
    FRegisters.erase(tag);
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
        FRegisters.clear();
        return;
    }
    while (!FItems.empty()) Delete(0);
}

void TMBRegList::StartReadMBRegs(std::string_view Cfg, TComponent* Owner, bool Append) {
    const std::vector<TParsedRegister> registers = ParseRegisterList(Cfg);
    TBulkUpdate bracket;
    OpenBulkUpdate(bracket, FProtocolDriver);
    if (!Append) ClearInBracket();
    for (const TParsedRegister& parsed : registers) {
        // Owned here until the list holds it, so a failing setter leaves no stray tag.
        auto tag = std::make_unique<TPLCTagNumber>(Owner);
        ConfigureRegisterTag(*tag, parsed.Register);
        FRegisters[tag.get()] = {NameOf(parsed), parsed.Register};
        try {
            Add(tag.get());
        } catch (...) {
            FRegisters.erase(tag.get());
            throw;
        }
        tag.release();
    }
}

void TMBRegList::CheckRegisterList(std::string_view Cfg) { ParseRegisterList(Cfg); }

TPLCTagNumber* TMBRegList::LocateMBRegByAddr(int32_t Addr) const {
    if (Addr < 0) return nullptr;
    for (TPLCTag* item : FItems) {
        auto* tag = dynamic_cast<TPLCTagNumber*>(item);
        if (tag != nullptr && tag->MemAddress() == static_cast<uint32_t>(Addr)) return tag;
    }
    return nullptr;
}

TPLCTagNumber* TMBRegList::LocateMBReg(const TRegisterAddress& Register) const {
    for (TPLCTag* item : FItems) {
        auto* tag = dynamic_cast<TPLCTagNumber*>(item);
        // A MemAddress beyond the address space is no register a page can name.
        if (tag != nullptr && tag->MemAddress() <= 0xFFFF &&
            RegisterOf(*tag).SameRegister(Register)) {
            return tag;
        }
    }
    return nullptr;
}

bool TMBRegList::Contains(const TPLCTag* Tag) const {
    return std::find(FItems.begin(), FItems.end(), Tag) != FItems.end();
}

const TMBRegList::TRegisterEntry* TMBRegList::EntryOf(const TPLCTag& Tag) const {
    const auto found = FRegisters.find(&Tag);
    return found == FRegisters.end() ? nullptr : &found->second;
}

TRegisterAddress TMBRegList::RegisterOf(const TPLCTagNumber& Tag) const {
    if (const TRegisterEntry* entry = EntryOf(Tag)) return entry->Register;
    TRegisterAddress plain;
    plain.Address = static_cast<uint16_t>(Tag.MemAddress());
    return plain;
}

std::string TMBRegList::RegisterTextOf(const TPLCTagNumber& Tag) const {
    const TRegisterEntry* entry = EntryOf(Tag);
    return entry != nullptr ? entry->Text : std::to_string(Tag.MemAddress());
}

uint32_t TMBRegList::ReadFunctionFor(const TPLCTag& Tag) const {
    const TRegisterEntry* entry = EntryOf(Tag);
    if (entry == nullptr || entry->Register.Plain) return static_cast<uint32_t>(FMemReadFunction);
    return ReadFunctionOf(entry->Register.Area);
}

uint32_t TMBRegList::WriteFunctionFor(const TPLCTag& Tag) const {
    const TRegisterEntry* entry = EntryOf(Tag);
    const auto listFunction = static_cast<uint32_t>(FMemWriteFunction);
    if (entry == nullptr || entry->Register.Plain) return listFunction;
    switch (entry->Register.Area) {
        case TRegisterArea::hr:
            return WordCount(entry->Register.Type) == 1 ? listFunction : 16;
        case TRegisterArea::co:
            return 5;
        case TRegisterArea::ir:
        case TRegisterArea::di:
            // Never written: a request with no write function is refused before it is sent.
            return 0;
    }
    return listFunction;
}

}  // namespace qorvil
