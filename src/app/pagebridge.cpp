#include "app/pagebridge.h"

#include <ctime>

#include "app/pagescript.h"
#include "app/registeraddress.h"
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

const std::string& Entry(const TProcessMessage& Message, size_t Index) {
    static const std::string none;
    return Index < Message.Arguments.size() ? Message.Arguments[Index] : none;
}

// A register or value text the program refuses: the message is ignored and the operator told
// why (the reason follows the text).
class ERefusedText : public Exception {
public:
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

TRegisterAddress RegisterEntry(const TProcessMessage& Message, size_t Index) {
    const std::string& text = Entry(Message, Index);
    std::string refusal;
    const std::optional<TRegisterAddress> address = ParseRegisterAddress(text, &refusal);
    if (!address) throw ERefusedText(Message.Name, "register", text, refusal);
    return *address;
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
    return "NONE";
}

std::string DTString() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    const size_t length = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, length);
}

// Both lists start without a driver, reading with function 3 and writing with 16, station 0,
// until the device's settings are applied. The dynamic list releases the tags it drops.
TPageBridge::TPageBridge(IPageHost& Host, TComponent& TagOwner) : FHost(Host), FTagOwner(TagOwner) {
    for (TMBRegList* list : {&FStaticMBRegs, &FDynamicMBRegs}) {
        list->SetOnAsyncValueChange(
            TASyncValueChangeNotify(this, &TPageBridge::PLCTagNumberAsyncValueChange));
        list->SetOnValueChange(TNotifyEvent(this, &TPageBridge::PLCTagNumberValueChange));
        list->SetOnUpdate(TNotifyEvent(this, &TPageBridge::PLCTagNumberUpdate));
        list->SetOnCommandResult(
            TTagCommandResultEvent(this, &TPageBridge::PLCTagNumberCommandResult));
        list->FreeOnDelete = list == &FDynamicMBRegs;
        list->SetProtocolDriver(nullptr);
        list->SetMemReadFunction(3);
        list->SetMemWriteFunction(16);
        list->SetPLCStation(0);
    }
}

// The tags leave the old driver, which drops their answers: their writes end here.
void TPageBridge::UseDriver(TProtocolDriver* Driver) {
    if (Driver != FDynamicMBRegs.ProtocolDriver()) AbandonPendingWrites(nullptr, "device changed");
    FStaticMBRegs.SetProtocolDriver(Driver);
    FDynamicMBRegs.SetProtocolDriver(Driver);
}

void TPageBridge::SetPLCStation(int32_t Station) {
    FStaticMBRegs.SetPLCStation(Station);
    FDynamicMBRegs.SetPLCStation(Station);
}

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
        if (name == READ_MBREG_MESSAGE_NAME) {
            const TRegisterAddress address = RegisterEntry(Message, 0);
            TPLCTagNumber* tag = LocateMBReg(address);
            if (tag == nullptr) return false;
            JSUpdateMBReg(*tag, tag->Value());
            return true;
        }
        if (name == ACTIVATE_MBREGS_MESSAGE_NAME) {
            const std::string& list = Entry(Message, 0);
            TMBRegList::CheckRegisterList(list);
            AbandonPendingWrites(&FDynamicMBRegs, "not followed");
            FDynamicMBRegs.StartReadMBRegs(list, &FTagOwner, false);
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
        FHost.InformError(E.what());
        return true;
    }
    return false;
}

TPLCTagNumber* TPageBridge::LocateMBReg(const TRegisterAddress& Register) const {
    TPLCTagNumber* tag = FStaticMBRegs.LocateMBReg(Register);
    return tag != nullptr ? tag : FDynamicMBRegs.LocateMBReg(Register);
}

const TMBRegList* TPageBridge::ListOf(const TPLCTagNumber& Tag) const {
    if (FStaticMBRegs.Contains(&Tag)) return &FStaticMBRegs;
    if (FDynamicMBRegs.Contains(&Tag)) return &FDynamicMBRegs;
    return nullptr;
}

// Every write ends with updateMBWrite, whether refused here, never answered or answered by the
// device. A plain register and value keep the checks and the debug line they always had.
void TPageBridge::HandleWriteMBReg(const std::string& Reg, const std::string& Value) {
    const TProcessMessage message{WRITE_MBREG_MESSAGE_NAME, {Reg, Value}};
    std::optional<TRegisterAddress> address;
    double tagValue = 0;
    try {
        address = RegisterEntry(message, 0);
        if (address->Plain) {
            const int32_t value = IntegerEntry(message, 1, "value");
            OutputDebugString("(" + DTString() + "): Write MBReg: " +
                              std::to_string(address->Address) + ":" + std::to_string(value));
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
        JSUpdateMBWrite(Reg, Value, "refused");
        return;
    }
    TPLCTagNumber* tag = LocateMBReg(*address);
    if (tag == nullptr) {
        FHost.InformError("Unknown modbus register");
        JSUpdateMBWrite(Reg, Value, "unknown register");
        return;
    }
    using IO = TProtocolIOResult;
    if (FHost.StationRefused()) {
        EndWrite({Reg, Value}, IO::ioIllegalRequest);
        return;
    }
    // A plain register without a device keeps the value in memory, as the page has always had
    // it; a typed one keeps the value the device last gave, and is shown no other.
    if (!address->Plain && !ReachesDevice(*tag)) {
        EndWrite({Reg, Value}, IO::ioNullDriver);
        return;
    }
    WriteTag(*tag, Reg, Value, tagValue);
}

// The driver sends nothing without a port that is open; it answers "no device" then.
bool TPageBridge::ReachesDevice(const TPLCTagNumber& Tag) {
    const TProtocolDriver* driver = Tag.ProtocolDriver();
    TCommPortDriver* port = driver != nullptr ? driver->CommunicationPort() : nullptr;
    return port != nullptr && port->ReallyActive();
}

// The pending entry comes first: a tag without a driver answers inside SetValue.
void TPageBridge::WriteTag(TPLCTagNumber& Tag, const std::string& Reg, const std::string& Value,
                           double TagValue) {
    std::deque<TPendingWrite>& pending = FPendingWrites[&Tag];
    pending.push_back({Reg, Value});
    try {
        Tag.SetValue(TagValue);
    } catch (const std::exception& E) {
        // Refused before anything was sent (limits, a value the conversion cannot take).
        FPendingWrites[&Tag].pop_back();
        FHost.InformError(E.what());
        JSUpdateMBWrite(Reg, Value, "refused");
    }
}

void TPageBridge::FinishWrite(const TPLCTagNumber& Tag, TProtocolIOResult Result) {
    const auto found = FPendingWrites.find(&Tag);
    if (found == FPendingWrites.end() || found->second.empty()) return;
    const TPendingWrite write = std::move(found->second.front());
    found->second.pop_front();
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
        if (IsLinkFailure(Result) && Result != IO::ioNullDriver &&
            FHost.LinkState() == TLinkState::UP) {
            FHost.ShowLinkFailure(failure);
        } else {
            FHost.ShowOperatorError(failure);
        }
    }
    JSUpdateMBWrite(Write.Reg, Write.Value, result);
}

// The tags of List (of both lists when none) leave their driver, which drops their answers: the
// page hears the end of their writes now, with Result.
void TPageBridge::AbandonPendingWrites(const TMBRegList* List, const std::string& Result) {
    for (auto entry = FPendingWrites.begin(); entry != FPendingWrites.end();) {
        if (List != nullptr && !List->Contains(entry->first)) {
            ++entry;
            continue;
        }
        for (const TPendingWrite& write : entry->second) {
            JSUpdateMBWrite(write.Reg, write.Value, Result);
        }
        entry = FPendingWrites.erase(entry);
    }
}

void TPageBridge::JSUpdateMBWrite(const std::string& Reg, const std::string& Value,
                                  const std::string& Result) {
    FHost.RunPageCall(OptionalPageCall("updateMBWrite", {Reg, Value, Result}));
}

void TPageBridge::HandleWriteVar(const std::string& Name, const std::string& Value) {
    FHost.WriteDeviceVar(Name, Value);
}

void TPageBridge::ReadVar(const std::string& Name) {
    if (Name == "LINK") {
        FLinkFollowed = true;
        FHost.RunPageCall(PageCall("updateVar", {Name, LinkStateText(FHost.LinkState())}));
        return;
    }
    if (const std::optional<std::string> value = FHost.ReadDeviceVar(Name)) {
        FHost.RunPageCall(PageCall("updateVar", {Name, *value}));
    }
}

void TPageBridge::LinkChanged(TLinkState State) {
    if (FLinkFollowed) {
        FHost.RunPageCall(OptionalPageCall("updateVar", {"LINK", LinkStateText(State)}));
    }
}

void TPageBridge::JSUpdateMBReg(int32_t Addr, int32_t Value) {
    FHost.RunPageCall(PageCall("updateMBReg", {std::to_string(Addr), std::to_string(Value)}));
}

// A plain register as the page has always had it (the address and the value rounded); a typed
// one under the page's own text, with the value in its type's text.
void TPageBridge::JSUpdateMBReg(const TPLCTagNumber& Tag, double Value) {
    const TMBRegList* list = ListOf(Tag);
    const TRegisterAddress address = list != nullptr ? list->RegisterOf(Tag) : TRegisterAddress{};
    if (list == nullptr || address.Plain) {
        JSUpdateMBReg(static_cast<int32_t>(Tag.MemAddress()), RoundHalfEven(Value));
        return;
    }
    FHost.RunPageCall(
        PageCall("updateMBReg", {list->RegisterTextOf(Tag), FormatRegisterValue(address, Value)}));
}

void TPageBridge::PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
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
        FHost.ValueReadWell();
    }
}

void TPageBridge::PLCTagNumberCommandResult(TObject* Sender, TTagCommand TagCommand,
                                            TProtocolIOResult Result) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (tag == nullptr) return;
    if (TagCommand == TTagCommand::tcScanWrite || TagCommand == TTagCommand::tcWrite) {
        FinishWrite(*tag, Result);
        return;
    }
    // Scan results come from the driver's image of the device: nothing read yet (ioNone) and no
    // port (ioNullDriver, told by the port's own events) say nothing new about the device.
    using IO = TProtocolIOResult;
    if (TagCommand != TTagCommand::tcScanRead || Result == IO::ioOk || Result == IO::ioNone ||
        Result == IO::ioNullDriver) {
        return;
    }
    const TMBRegList* list = ListOf(*tag);
    const std::string what = "Read " + (list != nullptr ? list->RegisterTextOf(*tag)
                                                        : std::to_string(tag->MemAddress()));
    if (!IsLinkFailure(Result)) {
        FHost.ShowOperatorError(what + ": " + ResultText(Result));  // the device answered, refusing
    } else if (FHost.LinkState() == TLinkState::UP) {
        FHost.ShowLinkFailure(what + ": " + ResultText(Result));
    }
}

void TPageBridge::ReportTagValue(TPLCTagNumber& Tag, const char* What) {
    OutputDebugString("(" + DTString() + "): " + What + std::to_string(Tag.MemAddress()) + ":" +
                      std::to_string(RoundHalfEven(Tag.Value())));
}

}  // namespace qorvil
