#pragma once
// A register list: the numeric tags that stand for the Modbus registers the page works with, and
// the settings they all share (station, read and write function, protocol driver and the
// notification handlers). The list pushes each setting into every numeric tag it holds, when a
// tag is added and whenever the setting changes.
//
// The list never owns its tags as a component owner: the tags it creates belong to the owner
// given to StartReadMBRegs (the main window), which releases whatever is left of them. Delete,
// and Clear with FreeOnDelete, release tags; a tag released in another way must not stay in a
// list. Used from the main thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/registeraddress.h"
#include "common/component.h"
#include "scada/driver/protocoldriver.h"
#include "scada/driver/tag.h"
#include "scada/tags/plctag.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {

class TMBRegList {
public:
    TMBRegList() = default;
    // Forgets the tags without touching them: they may be gone already (released with their
    // owner), and those still alive are released by their owner.
    ~TMBRegList() = default;
    TMBRegList(const TMBRegList&) = delete;
    TMBRegList& operator=(const TMBRegList&) = delete;

    // When true, Clear releases the tags.
    bool FreeOnDelete = false;

    // --- settings shared by the tags; each setter pushes the value into every numeric tag ---
    // Handlers are written directly into the tags' events OnAsyncValueChange,
    // OnValueChangeLast (the value-change event) and OnUpdate.
    const TASyncValueChangeNotify& OnAsyncValueChange() const { return FOnAsyncValueChange; }
    void SetOnAsyncValueChange(const TASyncValueChangeNotify& Value);
    const TNotifyEvent& OnValueChange() const { return FOnValueChange; }
    void SetOnValueChange(const TNotifyEvent& Value);
    const TNotifyEvent& OnUpdate() const { return FOnUpdate; }
    void SetOnUpdate(const TNotifyEvent& Value);
    // Written into the tags' OnCommandResult: how each read and write ended.
    const TTagCommandResultEvent& OnCommandResult() const { return FOnCommandResult; }
    void SetOnCommandResult(const TTagCommandResultEvent& Value);
    // Through the tags' own setters, which re-register them with their driver.
    int32_t PLCStation() const { return FPLCStation; }
    void SetPLCStation(int32_t Value);
    int32_t MemReadFunction() const { return FMemReadFunction; }
    void SetMemReadFunction(int32_t Value);
    int32_t MemWriteFunction() const { return FMemWriteFunction; }
    void SetMemWriteFunction(int32_t Value);
    // Not owned. The tags leave their old driver and register with the new one.
    TProtocolDriver* ProtocolDriver() const { return FProtocolDriver; }
    void SetProtocolDriver(TProtocolDriver* Value);

    // --- the items ---
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // Raises ERangeError "Out of bounds!" outside 0 .. Count-1.
    TPLCTag* Items(int32_t Index) const;
    // Appends Tag and answers its index. A numeric tag then gets, in this order: the
    // asynchronous value-change handler, the value-change handler, the update handler, the
    // command-result handler, PLCStation, MemReadFunction, MemWriteFunction and, last,
    // ProtocolDriver.
    int32_t Add(TPLCTag* Tag);
    // Removes the item at Index and releases its tag, whatever FreeOnDelete says. Raises
    // ERangeError "Out of bounds!" outside 0 .. Count-1.
    void Delete(int32_t Index);
    // With FreeOnDelete releases the tags, first to last; otherwise only empties the list.
    void Clear();

    // Follows the registers of Cfg, register texts separated by "|" ("10|11|12", "hr:0:f32|co:3";
    // a trailing "|" adds nothing), each perhaps after a device name and a slash ("pump/10"; the
    // list does not look at the name, its caller has chosen the list by it): unless Append, the
    // list is cleared first; then one numeric tag per part, in order, with owner Owner, is added. A
    // plain number becomes the MemAddress of a tag as the list configures it; a typed address
    // (registeraddress.h) also sets the tag's type, word order and its area's functions. A part
    // that is not a register text (a plain number outside 0 .. 65535 included) raises
    // qorvil::Exception "Invalid register list: " followed by the part in double quotes before
    // anything changes. Tags are released and registered inside one bulk bracket of the driver.
    void StartReadMBRegs(std::string_view Cfg, TComponent* Owner, bool Append);
    // Raises what StartReadMBRegs would raise for Cfg, and changes nothing.
    static void CheckRegisterList(std::string_view Cfg);

    // The first numeric tag, in list order, whose MemAddress is Addr; none when there is no
    // such tag or Addr is negative.
    TPLCTagNumber* LocateMBRegByAddr(int32_t Addr) const;
    // The first numeric tag, in list order, that stands for the same device value as Register
    // (a plain number and "hr:N" or "hr:N:u16" are the same); none when there is no such tag.
    TPLCTagNumber* LocateMBReg(const TRegisterAddress& Register) const;
    bool Contains(const TPLCTag* Tag) const;
    // The register Tag stands for as the page named it; a tag added without a register text is
    // a plain holding register at its MemAddress (within 0 .. 65535).
    TRegisterAddress RegisterOf(const TPLCTagNumber& Tag) const;
    // The page's text for Tag's register; the MemAddress in decimal for a tag added without one.
    std::string RegisterTextOf(const TPLCTagNumber& Tag) const;

private:
    struct TRegisterEntry {
        std::string Text;
        TRegisterAddress Register;
    };
    // The functions a tag gets: the list's for plain registers, its area's for typed ones (a
    // value of more than one register is always written with function 16).
    uint32_t ReadFunctionFor(const TPLCTag& Tag) const;
    uint32_t WriteFunctionFor(const TPLCTag& Tag) const;
    const TRegisterEntry* EntryOf(const TPLCTag& Tag) const;

    // Clear for a caller that holds the driver's bulk bracket already (the bracket does not nest).
    void ClearInBracket();
    // Applies Set to every numeric tag, inside the driver's bulk bracket.
    template <class F>
    void ForEachNumberTag(F Set);

    TASyncValueChangeNotify FOnAsyncValueChange;
    TNotifyEvent FOnValueChange;
    TNotifyEvent FOnUpdate;
    TTagCommandResultEvent FOnCommandResult;
    int32_t FPLCStation = 247;
    int32_t FMemReadFunction = 3;
    int32_t FMemWriteFunction = 16;
    TProtocolDriver* FProtocolDriver = nullptr;
    std::vector<TPLCTag*> FItems;  // not owned
    // The register texts of the tags StartReadMBRegs made, while they are in the list.
    std::unordered_map<const TPLCTag*, TRegisterEntry> FRegisters;
};

}  // namespace qorvil
