// The main window's side of the page bridge: the page's messages carried out, and the page calls
// that bring register values and variables back.

#include <vector>

#include "app/comportlist.h"
#include "app/mainwindow.h"
#include "app/pagescript.h"
#include "common/debugout.h"
#include "common/exceptions.h"
#include "scada/plctagnumber.h"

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

// A number the page sent that is not one: the message is ignored and the operator told.
class EPageArgument : public Exception {
public:
    EPageArgument(const std::string& Message, const char* What, const std::string& Text)
        : Exception(Message + ": " + What + " \"" + Text + "\" is not an integer") {}
};

int32_t IntegerEntry(const TProcessMessage& Message, size_t Index, const char* What) {
    const std::string& text = Entry(Message, Index);
    const std::optional<int32_t> value = ParseInt32(text);
    if (!value) throw EPageArgument(Message.Name, What, text);
    return *value;
}

}  // namespace

// Messages are carried out on the window's thread, in the order the page sent them. Nothing a
// page sends may escape into the browser's event handling: a refused message is reported on the
// status bar and changes nothing.
bool TForm1::Chromium1ProcessMessageReceived(const TProcessMessage& Message) {
    const std::string& name = Message.Name;
    try {
        if (name == WRITE_MBREG_MESSAGE_NAME) {
            const int32_t address = IntegerEntry(Message, 0, "register");
            const int32_t value = IntegerEntry(Message, 1, "value");
            OutputDebugString("(" + DTString() + "): Write MBReg: " + std::to_string(address) +
                              ":" + std::to_string(value));
            TPLCTagNumber* tag = LocateMBReg(address);
            if (tag != nullptr) {
                tag->SetValue(value);
            } else {
                InformError("Unknown modbus register");
            }
            return true;
        }
        if (name == READ_MBREG_MESSAGE_NAME) {
            TPLCTagNumber* tag = LocateMBReg(IntegerEntry(Message, 0, "register"));
            if (tag == nullptr) return false;
            JSUpdateMBReg(static_cast<int32_t>(tag->MemAddress()), RoundHalfEven(tag->Value()));
            return true;
        }
        if (name == ACTIVATE_MBREGS_MESSAGE_NAME) {
            FDynamicMBRegs.StartReadMBRegs(Entry(Message, 0), &FComponents, false);
            return true;
        }
        if (name == WRITE_VAR_MESSAGE_NAME) {
            HandleWriteVar(Entry(Message, 0), Entry(Message, 1));
            return true;
        }
        if (name == READ_VAR_MESSAGE_NAME) {
            HandleReadVar(Entry(Message, 0));
            return true;
        }
    } catch (const std::exception& E) {
        InformError(E.what());
        return true;
    }
    return false;
}

TPLCTagNumber* TForm1::LocateMBReg(int32_t Address) const {
    TPLCTagNumber* tag = FStaticMBRegs.LocateMBRegByAddr(Address);
    return tag != nullptr ? tag : FDynamicMBRegs.LocateMBRegByAddr(Address);
}

void TForm1::HandleWriteVar(const std::string& V, const std::string& X) {
    if (V == "COMDEV") SetComDev(X);
    if (V == "SELECT_COM_DEV") PostMessage(WM_SELECT_COM_DEV);
}

void TForm1::HandleReadVar(const std::string& V) {
    if (V == "COMDEV") {
        RunPageCall(PageCall("updateVar", {V, GetComDev()}));
    } else if (V == "COMDEV_LIST") {
        std::vector<std::string> ports;
        LoadSerialPorts(ports);
        std::string devices = "TCP";
        for (const std::string& port : ports) devices += "|" + port;
        RunPageCall(PageCall("updateVar", {V, devices}));
    }
}

void TForm1::JSUpdateMBReg(int32_t Addr, int32_t Value) {
    RunPageCall(PageCall("updateMBReg", {std::to_string(Addr), std::to_string(Value)}));
}

void TForm1::RunPageCall(const std::string& Script) {
    FChromium1->ExecuteJavaScript(QString::fromStdString(Script), "about:blank", 0);
}

void TForm1::PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (tag == nullptr) return;
    ReportTagValue(*tag, "PLC Tag: Async Value Change: ");
    // A notification without a value has nothing to tell the page.
    if (!Value.empty()) {
        JSUpdateMBReg(static_cast<int32_t>(tag->MemAddress()), RoundHalfEven(Value.front()));
    }
}

void TForm1::PLCTagNumberValueChange(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender)) {
        ReportTagValue(*tag, "PLC Tag: Value Change: ");
    }
}

void TForm1::PLCTagNumberUpdate(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender)) ReportTagValue(*tag, "PLC Tag: Update: ");
}

void TForm1::ReportTagValue(TPLCTagNumber& Tag, const char* What) {
    OutputDebugString("(" + DTString() + "): " + What + std::to_string(Tag.MemAddress()) + ":" +
                      std::to_string(RoundHalfEven(Tag.Value())));
}

}  // namespace qorvil
