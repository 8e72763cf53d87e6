/*
 * Carries the page's messages to Modbus register lists and sends register values, write results,
 * link states and history answers back to the page as page calls. Receive dispatches by message
 * name; a register text may start with a device name, which routes it to that named device's lists
 * made by AddDevice, while one without a name goes to the default device's static and dynamic
 * lists. Each write waits in FPendingWrites under its tag until a command result, a refusal or
 * AbandonPendingWrites ends it, which reports to the page and the history. Tag events arrive
 * through the callbacks SetUpList installs; recorded lists feed only the history.
 */
#include "app/pagebridge.h"

#include <algorithm>
#include <ctime>
#include <tuple>

#include "app/devicename.h"
#include "app/pagescript.h"
#include "app/registeraddress.h"
#include "app/substrutils.h"
#include "common/debugout.h"
#include "common/exceptions.h"
#include "scada/driver/protocoldriver.h"
#include "scada/ports/commport.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {

namespace {

constexpr const char* WRITE_MBREG_MESSAGE_NAME = "write_mbreg";
constexpr const char* READ_MBREG_MESSAGE_NAME = "read_mbreg";
constexpr const char* ACTIVATE_MBREGS_MESSAGE_NAME = "activate_mbregs";
constexpr const char* WRITE_VAR_MESSAGE_NAME = "write_var";
constexpr const char* READ_VAR_MESSAGE_NAME = "read_var";
constexpr const char* READ_HISTORY_MESSAGE_NAME = "read_history";
constexpr const char* READ_EVENTS_MESSAGE_NAME = "read_events";

// A missing argument reads as an empty text, so the parsers below refuse it instead of indexing
// past the end.
const std::string& Entry(const TProcessMessage& Message, size_t Index) {
    static const std::string none;
    return Index < Message.Arguments.size() ? Message.Arguments[Index] : none;
}

// A register or value text the program refuses: the message is ignored and the operator told
// why (the reason follows the text).
class ERefusedText : public Exception {
public:
    // E.g. write_mbreg: value "abc" is not an integer.
    ERefusedText(const std::string& Message, const char* What, const std::string& Text,
                 const std::string& Reason)
        : Exception(Message + ": " + What + " \"" + Text + "\" " + Reason) {}
};

int32_t IntegerEntry(const TProcessMessage& Message, size_t Index, const char* What) {
    const std::string& text = Entry(Message, Index);
    const std::optional<int32_t> value = ParseInt32(text);
    if (!value) throw ERefusedText(Message.Name, What, text, "is not an integer");
    return *value;
}

// A register text, perhaps after a device name and a slash.
std::pair<std::string_view, TRegisterAddress> RegisterEntry(const TProcessMessage& Message,
                                                            size_t Index) {
    const std::string& text = Entry(Message, Index);
    std::string refusal = "is not a register address";
    // When the split fails, address stays empty and the default refusal text is used;
    // ParseRegisterAddress may replace that text with its own reason.
    const std::optional<TDeviceRegisterText> split = SplitDeviceRegister(text);
    const std::optional<TRegisterAddress> address =
        split ? ParseRegisterAddress(split->Register, &refusal) : std::nullopt;
    if (!address) throw ERefusedText(Message.Name, "register", text, refusal);
    return {split->Device, *address};
}

int64_t Int64Entry(const TProcessMessage& Message, size_t Index, const char* What) {
    const std::string& text = Entry(Message, Index);
    const std::optional<int64_t> value = ParseInt64(text);
    if (!value) throw ERefusedText(Message.Name, What, text, "is not an integer");
    return *value;
}

int32_t CountEntry(const TProcessMessage& Message, size_t Index, const char* What) {
    const int32_t count = IntegerEntry(Message, Index, What);
    // Zero and negatives are refused, e.g. points "0" is not positive.
    if (count < 1) throw ERefusedText(Message.Name, What, Entry(Message, Index), "is not positive");
    return count;
}

// The texts at From and From + 1 as the question's time range, from and to.
void ReadTimeRange(const TProcessMessage& Message, size_t From, THistoryQuestion& Question) {
    // The raw texts are kept so that the answer echoes exactly what the page sent.
    Question.FromText = Entry(Message, From);
    Question.ToText = Entry(Message, From + 1);
    Question.From = Int64Entry(Message, From, "from");
    Question.To = Int64Entry(Message, From + 1, "to");
}

// What the operator is told of a register text naming a device no section defines.
std::string UnknownDevice(const std::string& MessageName, std::string_view Device) {
    return MessageName + ": unknown device \"" + std::string(Device) + "\"";
}

}  // namespace

const char* LinkStateText(TLinkState State) {
    switch (State) {
        case TLinkState::NONE:
            return "NONE";
        case TLinkState::DOWN:
            return "DOWN";
        case TLinkState::UP:
            return "UP";
    }
    // Values outside the enumerators also read NONE.
    return "NONE";
}

std::string DTString() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the local tm without using a static buffer.
    localtime_r(&now, &local);
    char text[128];
    // strftime returns 0 when the text does not fit, giving an empty string.
    const size_t length = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, length);
}

// The lists start without a driver, reading with function 3 and writing with 16, station 0,
// until the device's settings are applied. The dynamic lists release the tags they drop.
TPageBridge::TPageBridge(IPageHost& Host, TComponent& TagOwner) : FHost(Host), FTagOwner(TagOwner) {
    SetUpList(FStaticMBRegs, false);
    // Set after SetUpList, which turns FreeOnDelete on for every list.
    FStaticMBRegs.FreeOnDelete = false;
    SetUpList(FDynamicMBRegs, false);
    SetUpList(FRecordedMBRegs, true);
}

void TPageBridge::SetUpList(TMBRegList& List, bool ForHistory) {
    // Recorded lists hear only command results, handled by RecordedTagResult; the others hear
    // asynchronous value changes, changes, updates and command results.
    if (ForHistory) {
        List.SetOnCommandResult(TTagCommandResultEvent(this, &TPageBridge::RecordedTagResult));
    } else {
        List.SetOnAsyncValueChange(
            TASyncValueChangeNotify(this, &TPageBridge::PLCTagNumberAsyncValueChange));
        List.SetOnValueChange(TNotifyEvent(this, &TPageBridge::PLCTagNumberValueChange));
        List.SetOnUpdate(TNotifyEvent(this, &TPageBridge::PLCTagNumberUpdate));
        List.SetOnCommandResult(
            TTagCommandResultEvent(this, &TPageBridge::PLCTagNumberCommandResult));
    }
    List.FreeOnDelete = true;
    List.SetProtocolDriver(nullptr);
    List.SetMemReadFunction(3);
    List.SetMemWriteFunction(16);
    List.SetPLCStation(0);
}

// The tags leave the old driver, which drops their answers: their writes end here.
void TPageBridge::UseDriver(TProtocolDriver* Driver) {
    // Only a real change of driver abandons writes; setting the same driver again leaves them
    // waiting for their answers.
    if (Driver != FDynamicMBRegs.ProtocolDriver()) {
        AbandonPendingWrites(FStaticMBRegs, "device changed");
        AbandonPendingWrites(FDynamicMBRegs, "device changed");
    }
    // The recorded list follows the same driver but never holds writes.
    for (TMBRegList* list : {&FStaticMBRegs, &FDynamicMBRegs, &FRecordedMBRegs}) {
        list->SetProtocolDriver(Driver);
    }
}

// Only the default device's lists; a named device's lists keep the station AddDevice gave them.
void TPageBridge::SetPLCStation(int32_t Station) {
    for (TMBRegList* list : {&FStaticMBRegs, &FDynamicMBRegs, &FRecordedMBRegs}) {
        list->SetPLCStation(Station);
    }
}

// Recorded lists are never written, so their write function is left as it is.
void TPageBridge::SetMemWriteFunction(int32_t Function) {
    FStaticMBRegs.SetMemWriteFunction(Function);
    FDynamicMBRegs.SetMemWriteFunction(Function);
}

// Messages are carried out on the main thread, in the order the page sent them. Nothing a page
// sends may escape into the browser's event handling: a refused message is reported on the
// status bar and changes nothing.
bool TPageBridge::Receive(const TProcessMessage& Message) {
    const std::string& name = Message.Name;
    try {
        if (name == WRITE_MBREG_MESSAGE_NAME) {
            HandleWriteMBReg(Entry(Message, 0), Entry(Message, 1));
            return true;
        }
        // The result is ReadMBReg's: false when nothing was answered.
        if (name == READ_MBREG_MESSAGE_NAME) return ReadMBReg(Message);
        if (name == ACTIVATE_MBREGS_MESSAGE_NAME) {
            ActivateMBRegs(Entry(Message, 0));
            return true;
        }
        if (name == READ_HISTORY_MESSAGE_NAME) {
            ReadHistory(Message);
            return true;
        }
        if (name == READ_EVENTS_MESSAGE_NAME) {
            ReadEvents(Message);
            return true;
        }
        if (name == WRITE_VAR_MESSAGE_NAME) {
            HandleWriteVar(Entry(Message, 0), Entry(Message, 1));
            return true;
        }
        if (name == READ_VAR_MESSAGE_NAME) {
            ReadVar(Entry(Message, 0));
            return true;
        }
    } catch (const std::exception& E) {
        // Every refusal the handlers throw ends here: reported to the operator and counted as
        // handled.
        FHost.InformError(E.what());
        return true;
    }
    // A message name not listed here is not handled.
    return false;
}

// A register of a device no section defines is followed but has no tag: nothing to answer.
bool TPageBridge::ReadMBReg(const TProcessMessage& Message) {
    // An empty device means the default device, whose register is looked up in the static list
    // first, then the dynamic one.
    const auto [device, address] = RegisterEntry(Message, 0);
    if (device.empty()) {
        TPLCTagNumber* tag = LocateMBReg(address);
        if (tag == nullptr) return false;
        JSUpdateMBReg(*tag, tag->Value());
        return true;
    }
    if (TMBRegList* list = ListFor(device)) {
        TPLCTagNumber* tag = list->LocateMBReg(address);
        if (tag == nullptr) return false;
        JSUpdateMBReg(*tag, tag->Value());
        return true;
    }
    // A register of an unknown device that activate_mbregs named is answered with an error; any
    // other register is left unanswered (false).
    if (!FollowsUnknown(device, address)) return false;
    FHost.InformError(UnknownDevice(Message.Name, device));
    return true;
}

// Checks the whole list first (CheckRegisterList may throw), then sorts its "|"-separated parts:
// those without a device into OwnParts, those of a known device into its slot in DeviceParts,
// aligned with FDevices, and those of an unknown device into Unknown, each unknown name listed
// once in any letter case. E.g. "40001|boiler/40002|x/40003" gives OwnParts "40001|", boiler's
// part "boiler/40002|", and x unknown.
TPageBridge::TListByDevice TPageBridge::SplitByDevice(std::string_view Cfg) const {
    TMBRegList::CheckRegisterList(Cfg);
    TListByDevice split;
    split.DeviceParts.resize(FDevices.size());
    for (const std::string_view part : SubStrParts(Cfg, "|")) {
        // Every part passed CheckRegisterList above, so the split and the parse are taken as
        // present.
        const TDeviceRegisterText text = *SplitDeviceRegister(part);
        std::string* parts = &split.OwnParts;
        if (!text.Device.empty()) {
            const auto found =
                std::find_if(FDevices.begin(), FDevices.end(), [&](const auto& Regs) {
                    return SameDeviceName(Regs->Device->Name(), text.Device);
                });
            if (found == FDevices.end()) {
                split.Unknown.emplace_back(text.Device, *ParseRegisterAddress(text.Register));
                const auto named = [&](std::string_view Name) {
                    return SameDeviceName(Name, text.Device);
                };
                if (std::none_of(split.UnknownNames.begin(), split.UnknownNames.end(), named)) {
                    split.UnknownNames.push_back(text.Device);
                }
                continue;
            }
            // The position in FDevices is the position in DeviceParts.
            parts = &split.DeviceParts[static_cast<size_t>(found - FDevices.begin())];
        }
        // Each part keeps its full text and is followed by "|", giving lists like "40001|40002|".
        parts->append(part).append("|");
    }
    return split;
}

void TPageBridge::ActivateMBRegs(const std::string& Cfg) {
    TListByDevice split = SplitByDevice(Cfg);
    // Each list's waiting writes end as "not followed" before the list is replaced, since the new
    // list may drop their tags.
    AbandonPendingWrites(FDynamicMBRegs, "not followed");
    FDynamicMBRegs.StartReadMBRegs(split.OwnParts, &FTagOwner, false);
    for (size_t i = 0; i < FDevices.size(); ++i) {
        AbandonPendingWrites(FDevices[i]->List, "not followed");
        FDevices[i]->List.StartReadMBRegs(split.DeviceParts[i], &FTagOwner, false);
    }
    // Kept so that a later read_mbreg of one of these registers can tell the operator the device
    // is unknown.
    FUnknownDeviceRegs = std::move(split.Unknown);
    for (const std::string_view name : split.UnknownNames) {
        // Each unknown name is reported once per activation.
        FHost.InformError(UnknownDevice(ACTIVATE_MBREGS_MESSAGE_NAME, name) +
                          ": its registers are not read");
    }
}

bool TPageBridge::FollowsUnknown(std::string_view DeviceName,
                                 const TRegisterAddress& Register) const {
    return std::any_of(FUnknownDeviceRegs.begin(), FUnknownDeviceRegs.end(), [&](const auto& Reg) {
        return SameDeviceName(Reg.first, DeviceName) && Reg.second.SameRegister(Register);
    });
}

TPLCTagNumber* TPageBridge::LocateMBReg(const TRegisterAddress& Register) const {
    // The static list wins when both lists hold the register.
    TPLCTagNumber* tag = FStaticMBRegs.LocateMBReg(Register);
    return tag != nullptr ? tag : FDynamicMBRegs.LocateMBReg(Register);
}

TPageBridge::TTagPlace TPageBridge::PlaceOf(const TPLCTagNumber& Tag) const {
    // Tags of the default device's lists belong to FDefaultDevice; a tag in no list gives an empty
    // place, whose List callers test for null.
    if (FStaticMBRegs.Contains(&Tag)) return {&FStaticMBRegs, &FDefaultDevice};
    if (FDynamicMBRegs.Contains(&Tag)) return {&FDynamicMBRegs, &FDefaultDevice};
    for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
        if (regs->List.Contains(&Tag)) return {&regs->List, regs->Device};
    }
    return {};
}

void TPageBridge::AddDevice(IPageDevice& Device, TProtocolDriver* Driver, int32_t Station,
                            int32_t WriteFunction) {
    // A named device gets a followed list and a recorded list, both bound to its driver, station
    // and write function; FDevices' order is the order DEVICES reports and SplitByDevice uses.
    auto regs = std::make_unique<TDeviceRegs>();
    regs->Device = &Device;
    SetUpList(regs->List, false);
    SetUpList(regs->Recorded, true);
    for (TMBRegList* list : {&regs->List, &regs->Recorded}) {
        list->SetMemWriteFunction(WriteFunction);
        list->SetPLCStation(Station);
        list->SetProtocolDriver(Driver);
    }
    FDevices.push_back(std::move(regs));
}

// Matches by object identity, not by name.
TMBRegList* TPageBridge::DeviceMBRegs(const IPageDevice& Device) {
    for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
        if (regs->Device == &Device) return &regs->List;
    }
    return nullptr;
}

TPageBridge::TDeviceRegs* TPageBridge::FindDevice(std::string_view Name) const {
    for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
        if (SameDeviceName(regs->Device->Name(), Name)) return regs.get();
    }
    return nullptr;
}

TMBRegList* TPageBridge::ListFor(std::string_view DeviceName) {
    // A register without a device uses the dynamic list here; callers that must also search the
    // static list use LocateMBReg instead.
    if (DeviceName.empty()) return &FDynamicMBRegs;
    TDeviceRegs* regs = FindDevice(DeviceName);
    return regs != nullptr ? &regs->List : nullptr;
}

IPageDevice* TPageBridge::DeviceFor(std::string_view DeviceName) {
    if (DeviceName.empty()) return &FDefaultDevice;
    TDeviceRegs* regs = FindDevice(DeviceName);
    return regs != nullptr ? regs->Device : nullptr;
}

// Every write ends with updateMBWrite, whether refused here, never answered or answered by the
// device. A plain register and value keep the checks and the debug line they always had.
void TPageBridge::HandleWriteMBReg(const std::string& Reg, const std::string& Value) {
    // Wrapped as a message so the entry parsers name write_mbreg in their refusals.
    const TProcessMessage message{WRITE_MBREG_MESSAGE_NAME, {Reg, Value}};
    TPendingWrite write;
    write.Reg = Reg;
    write.Value = Value;
    // Taken when the write starts, so the history records the page that asked even when the answer
    // comes later.
    write.Page = FHost.PageURL();
    std::string_view deviceName;
    std::optional<TRegisterAddress> address;
    double tagValue = 0;
    try {
        std::tie(deviceName, address) = RegisterEntry(message, 0);
        write.Device = DeviceFor(deviceName);
        // The device's own spelling when known, else the text as the page sent it.
        write.DeviceName = write.Device != nullptr ? write.Device->Name() : deviceName;
        if (write.Device == nullptr) {
            FHost.InformError(UnknownDevice(message.Name, deviceName));
            JSUpdateMBWrite(write, "unknown device");
            return;
        }
        // A plain register takes only integer values, e.g. "12"; "12.5" is refused.
        if (address->Plain) {
            const int32_t value = IntegerEntry(message, 1, "value");
            // The debug line shows the bare address for the default device, else the full register
            // text.
            OutputDebugString("(" + DTString() + "): Write MBReg: " +
                              (deviceName.empty() ? std::to_string(address->Address) : Reg) + ":" +
                              std::to_string(value));
            tagValue = value;
        } else {
            if (!IsWritable(address->Area)) {
                throw ERefusedText(message.Name, "register", Reg, "is read-only");
            }
            std::string refusal;
            const std::optional<double> value = ParseRegisterValue(*address, Value, &refusal);
            if (!value) throw ERefusedText(message.Name, "value", Value, refusal);
            OutputDebugString("(" + DTString() + "): Write MBReg: " + Reg + ":" + Value);
            tagValue = *value;
        }
    } catch (const std::exception& E) {
        FHost.InformError(E.what());
        JSUpdateMBWrite(write, "refused");
        return;
    }
    // With a device name, DeviceFor found the device above, so ListFor finds its list too.
    TPLCTagNumber* tag =
        deviceName.empty() ? LocateMBReg(*address) : ListFor(deviceName)->LocateMBReg(*address);
    if (tag == nullptr) {
        FHost.InformError("Unknown modbus register");
        JSUpdateMBWrite(write, "unknown register");
        return;
    }
    using IO = TProtocolIOResult;
    // When the host reports the station refused, a write to the default device ends at once as an
    // illegal request, the tag untouched.
    if (deviceName.empty() && FHost.StationRefused()) {
        EndWrite(write, IO::ioIllegalRequest);
        return;
    }
    // A plain register without a device keeps the value in memory, as the page has always had
    // it; a typed one keeps the value the device last gave, and is shown no other.
    if (!address->Plain && !ReachesDevice(*tag)) {
        EndWrite(write, IO::ioNullDriver);
        return;
    }
    WriteTag(*tag, write, tagValue);
}

// The driver sends nothing without a port that is open; it answers "no device" then.
bool TPageBridge::ReachesDevice(const TPLCTagNumber& Tag) {
    // No driver, or a driver without a port, counts as not reaching the device.
    const TProtocolDriver* driver = Tag.ProtocolDriver();
    TCommPortDriver* port = driver != nullptr ? driver->CommunicationPort() : nullptr;
    return port != nullptr && port->ReallyActive();
}

// The pending entry comes first: a tag without a driver answers inside SetValue.
void TPageBridge::WriteTag(TPLCTagNumber& Tag, const TPendingWrite& Write, double TagValue) {
    // operator[] creates the tag's queue on first use; writes to one tag wait in the order they
    // were sent.
    std::deque<TPendingWrite>& pending = FPendingWrites[&Tag];
    pending.push_back(Write);
    try {
        Tag.SetValue(TagValue);
    } catch (const std::exception& E) {
        // Refused before anything was sent (limits, a value the conversion cannot take).
        FPendingWrites[&Tag].pop_back();
        // The entry just queued was taken back, so only this refusal ends the write.
        FHost.InformError(E.what());
        JSUpdateMBWrite(Write, "refused");
    }
}

void TPageBridge::FinishWrite(const TPLCTagNumber& Tag, TProtocolIOResult Result) {
    const auto found = FPendingWrites.find(&Tag);
    // A result for a tag with no waiting write, e.g. after AbandonPendingWrites, is dropped.
    if (found == FPendingWrites.end() || found->second.empty()) return;
    // Oldest first: results pair with writes in queue order.
    const TPendingWrite write = std::move(found->second.front());
    found->second.pop_front();
    // An empty queue is erased so the map holds only tags with writes waiting.
    if (found->second.empty()) FPendingWrites.erase(found);
    EndWrite(write, Result);
}

// A failed write is shown in the status strip; one the device did not answer also takes the link
// down, as a failed read does. "No device" says nothing new about the link: the ports' events
// tell that.
void TPageBridge::EndWrite(const TPendingWrite& Write, TProtocolIOResult Result) {
    using IO = TProtocolIOResult;
    const std::string result = ResultText(Result);
    if (Result != IO::ioOk) {
        const std::string failure = "Write " + Write.Reg + " = " + Write.Value + ": " + result;
        IPageDevice& device = *Write.Device;
        // Only a link failure while the link is UP takes it down; with the link already down, or
        // with no driver, the failure is shown as an operator error.
        if (IsLinkFailure(Result) && Result != IO::ioNullDriver &&
            device.LinkState() == TLinkState::UP) {
            device.ShowLinkFailure(failure);
        } else {
            device.ShowOperatorError(failure);
        }
    }
    // The page hears every end, success included.
    JSUpdateMBWrite(Write, result);
}

// The tags of List leave their driver, which drops their answers: the
// page hears the end of their writes now, with Result.
void TPageBridge::AbandonPendingWrites(const TMBRegList& List, const std::string& Result) {
    // erase returns the following entry, which keeps the walk going after a removal.
    for (auto entry = FPendingWrites.begin(); entry != FPendingWrites.end();) {
        if (!List.Contains(entry->first)) {
            ++entry;
            continue;
        }
        for (const TPendingWrite& write : entry->second) {
            JSUpdateMBWrite(write, Result);
        }
        entry = FPendingWrites.erase(entry);
    }
}

void TPageBridge::JSUpdateMBWrite(const TPendingWrite& Write, const std::string& Result) {
    // The history, when there is one, records each ended write with its device, result and page.
    FHost.RunPageCall(OptionalPageCall("updateMBWrite", {Write.Reg, Write.Value, Result}));
    if (FHistory != nullptr) {
        FHistory->WriteEnded(Write.DeviceName, Write.Reg, Write.Value, Result, Write.Page);
    }
}

void TPageBridge::HandleWriteVar(const std::string& Name, const std::string& Value) {
    FHost.WriteDeviceVar(Name, Value);
}

void TPageBridge::ReadVar(const std::string& Name) {
    // Reading LINK also subscribes: later changes are pushed by LinkChanged.
    if (Name == "LINK") {
        FLinkFollowed = true;
        FHost.RunPageCall(PageCall("updateVar", {Name, LinkStateText(FHost.LinkState())}));
        return;
    }
    if (Name == "DEVICES") {
        std::string names;
        for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
            // E.g. devices boiler and pump give "boiler|pump", in AddDevice order.
            names += (names.empty() ? "" : "|") + regs->Device->Name();
        }
        FHost.RunPageCall(PageCall("updateVar", {Name, names}));
        return;
    }
    // A name like "boiler/LINK" reads that device's link; 5 is the length of "/LINK". An unknown
    // device falls through to the host's variables.
    if (Name.ends_with("/LINK")) {
        if (TDeviceRegs* regs = FindDevice(std::string_view(Name).substr(0, Name.size() - 5))) {
            ReadDeviceLink(*regs, Name);
            return;
        }
    }
    // A name the host does not know gets no answer.
    if (const std::optional<std::string> value = FHost.ReadDeviceVar(Name)) {
        FHost.RunPageCall(PageCall("updateVar", {Name, *value}));
    }
}

void TPageBridge::LinkChanged(TLinkState State) {
    if (FLinkFollowed) {
        FHost.RunPageCall(OptionalPageCall("updateVar", {"LINK", LinkStateText(State)}));
    }
}

// Each change is pushed under the name the page read last.
void TPageBridge::ReadDeviceLink(TDeviceRegs& Regs, const std::string& Name) {
    // The name is kept as the page spelled it, e.g. "Boiler/LINK", so later pushes use the page's
    // own spelling.
    Regs.LinkRead = Name;
    FHost.RunPageCall(PageCall("updateVar", {Name, LinkStateText(Regs.Device->LinkState())}));
}

void TPageBridge::DeviceLinkChanged(const IPageDevice& Device, TLinkState State) {
    for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
        // Only devices whose link the page has read are told of changes.
        if (regs->Device == &Device && regs->LinkRead) {
            FHost.RunPageCall(
                OptionalPageCall("updateVar", {*regs->LinkRead, LinkStateText(State)}));
        }
    }
}

void TPageBridge::JSUpdateMBReg(int32_t Addr, int32_t Value) {
    FHost.RunPageCall(PageCall("updateMBReg", {std::to_string(Addr), std::to_string(Value)}));
}

// A plain register as the page has always had it (the address and the value rounded); a typed
// one under the page's own text, with the value in its type's text.
void TPageBridge::JSUpdateMBReg(const TPLCTagNumber& Tag, double Value) {
    const TTagPlace place = PlaceOf(Tag);
    const TMBRegList* list = place.List;
    const TRegisterAddress address = list != nullptr ? list->RegisterOf(Tag) : TRegisterAddress{};
    // Plain registers of the default device, and tags found in no list, go as address and rounded
    // value; e.g. 12.5 is sent as 12, rounding half to even.
    if (list == nullptr || (address.Plain && place.Device == &FDefaultDevice)) {
        JSUpdateMBReg(static_cast<int32_t>(Tag.MemAddress()), RoundHalfEven(Value));
        return;
    }
    // A plain register of a named device keeps its device-prefixed text with the rounded value.
    if (address.Plain) {
        FHost.RunPageCall(PageCall(
            "updateMBReg", {list->RegisterTextOf(Tag), std::to_string(RoundHalfEven(Value))}));
        return;
    }
    FHost.RunPageCall(
        PageCall("updateMBReg", {list->RegisterTextOf(Tag), FormatRegisterValue(address, Value)}));
}

void TPageBridge::PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    // Events from anything but a number tag are ignored.
    if (tag == nullptr) return;
    ReportTagValue(*tag, "PLC Tag: Async Value Change: ");
    // A notification without a value has nothing to tell the page.
    if (!Value.empty()) JSUpdateMBReg(*tag, Value.front());
}

void TPageBridge::PLCTagNumberValueChange(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender)) {
        ReportTagValue(*tag, "PLC Tag: Value Change: ");
    }
}

// A fresh value read well: the device answers (the host decides what that says of the link).
void TPageBridge::PLCTagNumberUpdate(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender)) {
        ReportTagValue(*tag, "PLC Tag: Update: ");
        // A good read counts for the device whose list holds the tag; a tag in no list counts for
        // none.
        if (IPageDevice* device = PlaceOf(*tag).Device) device->ValueReadWell();
    }
}

void TPageBridge::PLCTagNumberCommandResult(TObject* Sender, TTagCommand TagCommand,
                                            TProtocolIOResult Result) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (tag == nullptr) return;
    // Write results, scanned or direct, end the oldest waiting write on this tag.
    if (TagCommand == TTagCommand::tcScanWrite || TagCommand == TTagCommand::tcWrite) {
        FinishWrite(*tag, Result);
        return;
    }
    // Scan results come from the driver's image of the device: nothing read yet (ioNone) and no
    // port (ioNullDriver, told by the port's own events) say nothing new about the device.
    using IO = TProtocolIOResult;
    // Only failed scan reads go further.
    if (TagCommand != TTagCommand::tcScanRead || Result == IO::ioOk || Result == IO::ioNone ||
        Result == IO::ioNullDriver) {
        return;
    }
    const TTagPlace place = PlaceOf(*tag);
    // A tag in no list has no device to report against.
    if (place.List == nullptr) return;
    IPageDevice& device = *place.Device;
    const std::string what = "Read " + place.List->RegisterTextOf(*tag);
    // A refusal the device answered goes to the operator; a link failure is shown only while the
    // link is UP, so a link already down is not reported again at every scan.
    if (!IsLinkFailure(Result)) {
        device.ShowOperatorError(what + ": " +
                                 ResultText(Result));  // the device answered, refusing
    } else if (device.LinkState() == TLinkState::UP) {
        device.ShowLinkFailure(what + ": " + ResultText(Result));
    }
}

void TPageBridge::ReportTagValue(TPLCTagNumber& Tag, const char* What) {
    OutputDebugString("(" + DTString() + "): " + What + std::to_string(Tag.MemAddress()) + ":" +
                      std::to_string(RoundHalfEven(Tag.Value())));
}

// --- history -----------------------------------------------------------------------------------

std::string TPageBridge::HistoryRegisterText(std::string_view DeviceName,
                                             const TRegisterAddress& Register) const {
    // The register part is canonical and the device part uses the device's defined spelling when
    // known, so "Boiler/..." and "boiler/..." record under one key.
    const std::string canonical = CanonicalRegisterText(Register);
    if (DeviceName.empty()) return canonical;
    const TDeviceRegs* regs = FindDevice(DeviceName);
    return (regs != nullptr ? regs->Device->Name() : std::string(DeviceName)) + "/" + canonical;
}

// Unlike ActivateMBRegs, no writes are abandoned: recorded lists never hold any.
void TPageBridge::FollowForHistory(std::string_view Cfg) {
    const TListByDevice split = SplitByDevice(Cfg);
    FRecordedMBRegs.StartReadMBRegs(split.OwnParts, &FTagOwner, false);
    for (size_t i = 0; i < FDevices.size(); ++i) {
        FDevices[i]->Recorded.StartReadMBRegs(split.DeviceParts[i], &FTagOwner, false);
    }
    for (const std::string_view name : split.UnknownNames) {
        FHost.InformError("HISTORY: unknown device \"" + std::string(name) +
                          "\": its registers are not recorded");
    }
}

template <class F>
void TPageBridge::ForEachRecordedList(F Visit) const {
    // The default device's recorded list comes first, with an empty device name.
    Visit(FRecordedMBRegs, std::string());
    for (const std::unique_ptr<TDeviceRegs>& regs : FDevices) {
        Visit(regs->Recorded, regs->Device->Name());
    }
}

// Scan results only: the history's registers are never written. Nothing read yet (ioNone) says
// nothing.
void TPageBridge::RecordedTagResult(TObject* Sender, TTagCommand TagCommand,
                                    TProtocolIOResult Result) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    // Only real scan read results of recorded tags, and only with a history to tell.
    if (tag == nullptr || FHistory == nullptr || TagCommand != TTagCommand::tcScanRead ||
        Result == TProtocolIOResult::ioNone) {
        return;
    }
    ForEachRecordedList([&](const TMBRegList& List, const std::string& Device) {
        // The history hears of the tag from every recorded list holding it, each under its own
        // device.
        if (!List.Contains(tag)) return;
        FHistory->RegisterRead(Device, HistoryRegisterText(Device, List.RegisterOf(*tag)), Result,
                               tag->Value());
    });
}

// Each recorded register whose tag's port is not open is recorded as having no device, with value
// 0.
void TPageBridge::ReportPortsDown() {
    if (FHistory == nullptr) return;
    ForEachRecordedList([&](const TMBRegList& List, const std::string& Device) {
        for (int32_t i = 0; i < List.Count(); ++i) {
            auto* tag = dynamic_cast<TPLCTagNumber*>(List.Items(i));
            if (tag == nullptr || ReachesDevice(*tag)) continue;
            FHistory->RegisterRead(Device, HistoryRegisterText(Device, List.RegisterOf(*tag)),
                                   TProtocolIOResult::ioNullDriver, 0);
        }
    });
}

void TPageBridge::ReadHistory(const TProcessMessage& Message) {
    THistoryQuestion question;
    question.Reg = Entry(Message, 0);
    const auto [device, address] = RegisterEntry(Message, 0);
    // Reg keeps the page's text for the answer; Register is the key the history uses.
    question.Register = HistoryRegisterText(device, address);
    // Arguments are register, from, to, points; read_events has from, to, limit.
    ReadTimeRange(Message, 1, question);
    question.Count = CountEntry(Message, 3, "points");
    if (FHistory != nullptr) {
        FHistory->ReadHistory(question);
        return;
    }
    // Without a history the page still gets an answer: an empty list "[]" with its own texts
    // echoed.
    FHost.RunPageCall(OptionalPageCall("updateHistory",
                                       {question.Reg, question.FromText, question.ToText, "[]"}));
}

void TPageBridge::ReadEvents(const TProcessMessage& Message) {
    THistoryQuestion question;
    ReadTimeRange(Message, 0, question);
    question.Count = CountEntry(Message, 2, "limit");
    if (FHistory != nullptr) {
        FHistory->ReadEvents(question);
        return;
    }
    // Without a history, read_events also answers at once with an empty list.
    FHost.RunPageCall(OptionalPageCall("updateEvents", {question.FromText, question.ToText, "[]"}));
}

}  // namespace qorvil
