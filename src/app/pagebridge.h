#pragma once
// The page bridge: what the operator's page asks through `myextension` (register lists to follow,
// reads and writes of registers, variables) carried out on the field stack, and the page calls
// that bring values, write results and variables back. No Qt: the program around it (the window)
// shows the page and the status strip and owns the device, reached through IPageHost.

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/modbusreglist.h"
#include "app/pagemessage.h"
#include "app/registeraddress.h"
#include "common/component.h"
#include "scada/driver/protocoltypes.h"

namespace qorvil {

class TPLCTagNumber;
class TProtocolDriver;

// The link to the device as the page's LINK variable names it: no device chosen, chosen but not
// answering (port closed or lost, or exchanges failing), or answering.
enum class TLinkState { NONE, DOWN, UP };
const char* LinkStateText(TLinkState State);

// What the bridge needs of the program around it. Called on the main thread.
class IPageHost {
public:
    // Runs Script in the operator's own page; nothing while another page is shown.
    virtual void RunPageCall(const std::string& Script) = 0;
    // A refused message or value: the status bar and the operator's error line.
    virtual void InformError(const std::string& Text) = 0;
    // The operator's error line; a link failure also takes the link down.
    virtual void ShowOperatorError(const std::string& Text) = 0;
    virtual void ShowLinkFailure(const std::string& Text) = 0;
    virtual TLinkState LinkState() const = 0;
    // A value was read well: the device answers, and the link is up while its port is open.
    virtual void ValueReadWell() = 0;
    // Whether the device in use refuses the station, so that the lists have no driver.
    virtual bool StationRefused() const = 0;
    // The device's own page variables (COMDEV, COMDEV_LIST, SELECT_COM_DEV): a write carried out,
    // a read answered; none for a variable the device does not have.
    virtual void WriteDeviceVar(const std::string& Name, const std::string& Value) = 0;
    virtual std::optional<std::string> ReadDeviceVar(const std::string& Name) = 0;

protected:
    ~IPageHost() = default;
};

class TPageBridge {
public:
    // The tags of the lists are owned by TagOwner, which releases what is left of them.
    TPageBridge(IPageHost& Host, TComponent& TagOwner);
    TPageBridge(const TPageBridge&) = delete;
    TPageBridge& operator=(const TPageBridge&) = delete;

    // Carries out a message of the operator's page, in the order the page sent them. Nothing a
    // page sends escapes: a refused message is reported and changes nothing. False for a message
    // the bridge does not know, or a read of a register no list follows.
    bool Receive(const TProcessMessage& Message);
    // read_var: LINK (followed from then on), the device's variables.
    void ReadVar(const std::string& Name);

    // The lists: the static one, which the program fills, and the one the page's activate_mbregs
    // sets.
    TMBRegList& StaticMBRegs() { return FStaticMBRegs; }
    TMBRegList& DynamicMBRegs() { return FDynamicMBRegs; }
    // The register's tag in the static list, else in the dynamic list; none when neither has it.
    TPLCTagNumber* LocateMBReg(const TRegisterAddress& Register) const;

    // Settings of every tag of both lists. A new driver (none: the lists are left without one)
    // ends the writes still waiting for the old one with "device changed".
    void UseDriver(TProtocolDriver* Driver);
    void SetPLCStation(int32_t Station);
    void SetMemWriteFunction(int32_t Function);

    // The link changed: a page that has read LINK hears of it.
    void LinkChanged(TLinkState State);

private:
    // A page write waiting for its answer: register and value as the page sent them.
    struct TPendingWrite {
        std::string Reg;
        std::string Value;
    };
    void HandleWriteMBReg(const std::string& Reg, const std::string& Value);
    void HandleWriteVar(const std::string& Name, const std::string& Value);
    void WriteTag(TPLCTagNumber& Tag, const std::string& Reg, const std::string& Value,
                  double TagValue);
    void JSUpdateMBWrite(const std::string& Reg, const std::string& Value,
                         const std::string& Result);
    // A plain register's value as the page has always had it.
    void JSUpdateMBReg(int32_t Addr, int32_t Value);
    // Tag's register and Value, in the form the page named the register in.
    void JSUpdateMBReg(const TPLCTagNumber& Tag, double Value);
    void FinishWrite(const TPLCTagNumber& Tag, TProtocolIOResult Result);
    // Tells the page and the operator how the write ended.
    void EndWrite(const TPendingWrite& Write, TProtocolIOResult Result);
    // Whether a write of Tag can reach the device: through the tag's driver, to an open port.
    static bool ReachesDevice(const TPLCTagNumber& Tag);
    // Ends the pending writes whose answer will never come (their tags leave their driver).
    void AbandonPendingWrites(const TMBRegList* List, const std::string& Result);
    // The list that holds Tag (static first); none for a tag of neither.
    const TMBRegList* ListOf(const TPLCTagNumber& Tag) const;

    // Tag notifications of the lists.
    void PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value);
    void PLCTagNumberValueChange(TObject* Sender);
    void PLCTagNumberUpdate(TObject* Sender);
    void PLCTagNumberCommandResult(TObject* Sender, TTagCommand TagCommand,
                                   TProtocolIOResult Result);
    void ReportTagValue(TPLCTagNumber& Tag, const char* What);

    IPageHost& FHost;
    TComponent& FTagOwner;
    TMBRegList FStaticMBRegs;
    TMBRegList FDynamicMBRegs;
    // The page has read LINK: every change is pushed to it.
    bool FLinkFollowed = false;
    // Per tag, in the order the writes were made; the driver answers a tag's writes in order.
    std::unordered_map<const TPLCTagNumber*, std::deque<TPendingWrite>> FPendingWrites;
};

// Local date and time in the user's locale form (date, a blank, time), for the debug lines.
std::string DTString();

}  // namespace qorvil
