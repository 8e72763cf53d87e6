#pragma once
// The page bridge: what the operator's page asks through `myextension` (register lists to follow,
// reads and writes of registers, variables) carried out on the field stack, and the page calls
// that bring values, write results and variables back. No Qt: the program around it (the window)
// shows the page and the status strip and owns the device, reached through IPageHost.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

// A device of a "[DEVICE name]" section as the page reaches it: its register texts begin with its
// name ("boiler/hr:10:f32"). Called on the main thread.
class IPageDevice {
public:
    // As its section header spells it.
    virtual const std::string& Name() const = 0;
    virtual TLinkState LinkState() const = 0;
    // A value was read well: the device answers, and the link is up while its port is open.
    virtual void ValueReadWell() = 0;
    // The operator's error line, naming the device; a link failure also takes its link down.
    virtual void ShowOperatorError(const std::string& Text) = 0;
    virtual void ShowLinkFailure(const std::string& Text) = 0;

protected:
    ~IPageDevice() = default;
};

// A question of the page to the history: the texts as the page sent them, and what they say.
struct THistoryQuestion {
    std::string Reg;
    std::string FromText;
    std::string ToText;
    // The register as the history names it (HistoryRegisterText); empty for read_events.
    std::string Register;
    int64_t From = 0;
    int64_t To = 0;
    int32_t Count = 0;  // read_history's points, read_events's limit
};

// Where the bridge hands what the history records, and the page's questions to it. Called on
// the main thread.
class IHistorySink {
public:
    // A read of a register the program follows for the history ended with Result (Value holds
    // the value read when it is ioOk; ioNullDriver: no device). Device is the device's name as
    // its section spells it, empty for the default device.
    virtual void RegisterRead(const std::string& Device, const std::string& Register,
                              TProtocolIOResult Result, double Value) = 0;
    // A page write ended with Result (as updateMBWrite tells it); Page is the top page's URL when
    // the write arrived.
    virtual void WriteEnded(const std::string& Device, const std::string& Reg,
                            const std::string& Value, const std::string& Result,
                            const std::string& Page) = 0;
    // read_history and read_events: the sink answers the page (updateHistory, updateEvents).
    virtual void ReadHistory(const THistoryQuestion& Question) = 0;
    virtual void ReadEvents(const THistoryQuestion& Question) = 0;

protected:
    ~IHistorySink() = default;
};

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
    // The URL of the top page shown now.
    virtual std::string PageURL() const = 0;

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
    // read_var: LINK and "name/LINK" (followed from then on), DEVICES, the device's variables.
    void ReadVar(const std::string& Name);

    // A named device the page reaches by its name, in the order of the settings: its register
    // list reads through Driver (none: nothing is read or sent) at its station.
    void AddDevice(IPageDevice& Device, TProtocolDriver* Driver, int32_t Station,
                   int32_t WriteFunction);
    // The named device's register list; none for a device not added.
    TMBRegList* DeviceMBRegs(const IPageDevice& Device);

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
    // A named device's link changed: a page that has read its LINK hears of it.
    void DeviceLinkChanged(const IPageDevice& Device, TLinkState State);

    // The history: what it records goes to Sink, which answers the page's questions to it;
    // without one, the page's questions are answered with no rows.
    void SetHistory(IHistorySink* Sink) { FHistory = Sink; }
    // Follows the registers of Cfg (register texts, with device names, separated by "|") for the
    // history alone: their values are never pushed to the page, and they count as followed for
    // the page's reads and writes only when the page follows them too. A register of a device no
    // section defines is not followed, and the operator is told once per name. Raises as
    // activate_mbregs refuses a list.
    void FollowForHistory(std::string_view Cfg);
    // Every register followed for the history whose device's port is not open reads "no device"
    // (its tag hears nothing while the port is down).
    void ReportPortsDown();
    // The text the history names a register by: the device's name as its section spells it, a
    // slash and CanonicalRegisterText; the canonical text alone for the default device.
    std::string HistoryRegisterText(std::string_view DeviceName,
                                    const TRegisterAddress& Register) const;

private:
    // The default device as the page reaches it, through the host.
    class TDefaultDevice final : public IPageDevice {
    public:
        explicit TDefaultDevice(IPageHost& Host) : FHost(Host) {}
        const std::string& Name() const override { return FName; }
        TLinkState LinkState() const override { return FHost.LinkState(); }
        void ValueReadWell() override { FHost.ValueReadWell(); }
        void ShowOperatorError(const std::string& Text) override { FHost.ShowOperatorError(Text); }
        void ShowLinkFailure(const std::string& Text) override { FHost.ShowLinkFailure(Text); }

    private:
        IPageHost& FHost;
        const std::string FName;
    };
    // A named device's register list, the list the history follows on it, and the text the page
    // read its LINK by.
    struct TDeviceRegs {
        IPageDevice* Device;
        TMBRegList List;
        TMBRegList Recorded;
        std::optional<std::string> LinkRead;
    };
    // A page write waiting for its answer: register and value as the page sent them, and the
    // top page's URL when it arrived.
    struct TPendingWrite {
        std::string Reg;
        std::string Value;
        std::string Page;
        // The device written to, once known; its name as the history records it.
        IPageDevice* Device = nullptr;
        std::string DeviceName;
    };
    // The named device's lists; none for a name no device has.
    TDeviceRegs* FindDevice(std::string_view Name) const;
    // The list of the page's registers for the device a text names; none for an unknown name.
    TMBRegList* ListFor(std::string_view DeviceName);
    IPageDevice* DeviceFor(std::string_view DeviceName);
    // A register list cut by device: the default device's parts, each named device's (in the
    // order of FDevices), and the registers of devices no section defines with their names.
    // Raises as activate_mbregs refuses a list.
    struct TListByDevice {
        std::string OwnParts;
        std::vector<std::string> DeviceParts;
        std::vector<std::pair<std::string, TRegisterAddress>> Unknown;
        std::vector<std::string_view> UnknownNames;  // each once, pointing into the list
    };
    TListByDevice SplitByDevice(std::string_view Cfg) const;
    // Follows the page's list: each register in the list of its device; a register of a device
    // no section defines is followed without being read, and the operator told once per name.
    void ActivateMBRegs(const std::string& Cfg);
    // Visit(list, device name) for the history's list of every device, the default one first.
    template <class F>
    void ForEachRecordedList(F Visit) const;
    bool ReadMBReg(const TProcessMessage& Message);
    void ReadHistory(const TProcessMessage& Message);
    void ReadEvents(const TProcessMessage& Message);
    // A list's settings and handlers: the page's lists tell the page, the history's the sink.
    void SetUpList(TMBRegList& List, bool ForHistory);
    // Tag notification of the history's lists.
    void RecordedTagResult(TObject* Sender, TTagCommand TagCommand, TProtocolIOResult Result);
    // Whether the page follows Register of a device no section defines.
    bool FollowsUnknown(std::string_view DeviceName, const TRegisterAddress& Register) const;
    void ReadDeviceLink(TDeviceRegs& Regs, const std::string& Name);
    void HandleWriteMBReg(const std::string& Reg, const std::string& Value);
    void HandleWriteVar(const std::string& Name, const std::string& Value);
    void WriteTag(TPLCTagNumber& Tag, const TPendingWrite& Write, double TagValue);
    // Tells the page how Write ended, and the history.
    void JSUpdateMBWrite(const TPendingWrite& Write, const std::string& Result);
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
    void AbandonPendingWrites(const TMBRegList& List, const std::string& Result);
    // The list that holds Tag (static first) and the device it reads; none for a tag of no list.
    struct TTagPlace {
        const TMBRegList* List = nullptr;
        IPageDevice* Device = nullptr;
    };
    TTagPlace PlaceOf(const TPLCTagNumber& Tag) const;

    // Tag notifications of the lists.
    void PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value);
    void PLCTagNumberValueChange(TObject* Sender);
    void PLCTagNumberUpdate(TObject* Sender);
    void PLCTagNumberCommandResult(TObject* Sender, TTagCommand TagCommand,
                                   TProtocolIOResult Result);
    void ReportTagValue(TPLCTagNumber& Tag, const char* What);

    IPageHost& FHost;
    TComponent& FTagOwner;
    mutable TDefaultDevice FDefaultDevice{FHost};
    TMBRegList FStaticMBRegs;
    TMBRegList FDynamicMBRegs;
    TMBRegList FRecordedMBRegs;  // the default device's registers the history follows
    IHistorySink* FHistory = nullptr;
    std::vector<std::unique_ptr<TDeviceRegs>> FDevices;
    // The page's registers of devices no section defines: followed, never read.
    std::vector<std::pair<std::string, TRegisterAddress>> FUnknownDeviceRegs;
    // The page has read LINK: every change is pushed to it.
    bool FLinkFollowed = false;
    // Per tag, in the order the writes were made; the driver answers a tag's writes in order.
    std::unordered_map<const TPLCTagNumber*, std::deque<TPendingWrite>> FPendingWrites;
};

// Local date and time in the user's locale form (date, a blank, time), for the debug lines.
std::string DTString();

}  // namespace qorvil
