/*
 * Runs one Modbus request per fuzz input through a driver on a fake port, and aborts when the
 * reply breaks what the driver promises. The constructor gives the driver tags at fixed addresses
 * of two stations, so it keeps images of them. Run decodes the input's first seven bytes into a
 * request and queues the rest as the port's reply. It copies the images, issues a read or a write,
 * and checks the callback's answer. It then compares the images before and after, checks each held
 * station's status byte, and drains main-thread deliveries. FBefore and FAfter are reused by each
 * run.
 */
#include "modbusreply.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/mainthread.h"
#include "modbusimage.h"
#include "scada/modbus/modbuspdu.h"

namespace qorvil::fuzz {

namespace {

using IO = TProtocolIOResult;

// Picked by two bits of the first input byte; only 247 and 1 have tags, so a request to 0 or 2
// must leave every slot of the image unchanged.
constexpr int32_t Stations[] = {247, 1, 0, 2};
constexpr int32_t HeldStations[] = {247, 1};
constexpr int32_t AreaFunctions[] = {1, 2, 3, 4};
struct TAddressRun {
    uint32_t First;
    uint32_t Count;
};
// The last run reaches 65535, the top of the 16-bit address range.
constexpr TAddressRun HeldAddresses[] = {{0, 16}, {100, 4}, {65532, 4}};

struct TRequestKind {
    int32_t Function;
    bool Write;
};
// Indexed by the low nibble modulo ten: nibble 12 gives entry 2, a read of function 3. Functions 7
// and 8 read no area, so CheckAnswer skips their values.
constexpr TRequestKind Requests[] = {{1, false}, {2, false}, {3, false}, {4, false}, {7, false},
                                     {8, false}, {5, true},  {6, true},  {15, true}, {16, true}};

// More values than any write request carries: the driver refuses longer writes before encoding.
constexpr uint32_t MaxWriteValues = 2000;

[[noreturn]] void Broken(const std::string& What) {
    std::fprintf(stderr, "Invariant broken: %s\n", What.c_str());
    std::fflush(stderr);
    std::abort();
}

// One input's request, read from its first bytes.
struct TRequest {
    TRequestKind Kind{};
    int32_t Station = 0;
    bool WriteFails = false;
    uint32_t Address = 0;
    uint32_t Quantity = 0;
    int16_t FirstValue = 0;
    std::span<const uint8_t> Reply;
};

// Input shorter than seven bytes leaves the missing head bytes zero. Example: head[0] 0x5C gives
// nibble 12, so function 3; bits 4 and 5 give 1, so station 1; bit 6 is set, so the port's write
// fails.
TRequest RequestOf(std::span<const uint8_t> Input) {
    uint8_t head[7] = {};
    const size_t headSize = std::min(Input.size(), sizeof head);
    std::copy_n(Input.begin(), headSize, head);
    TRequest request;
    request.Kind = Requests[(head[0] & 0x0F) % std::size(Requests)];
    request.Station = Stations[(head[0] >> 4) & 0x03];
    request.WriteFails = (head[0] & 0x40) != 0;
    // Big-endian byte pairs; FirstValue is signed, so bytes FF FF give -1.
    request.Address = static_cast<uint32_t>(head[1] << 8 | head[2]);
    request.Quantity = static_cast<uint32_t>(head[3] << 8 | head[4]);
    request.FirstValue = static_cast<int16_t>(head[5] << 8 | head[6]);
    request.Reply = Input.subspan(headSize);
    return request;
}

// Function 4 and any other function not listed map to AnalogReg.
const TPLCMemoryManager& AreaOf(const TModBusPLC& PLC, int32_t Function) {
    switch (Function) {
        case 1:
            return PLC.Outputs;
        case 2:
            return PLC.Inputs;
        case 3:
            return PLC.Registers;
        default:
            return PLC.AnalogReg;
    }
}

// Every address of the held stations' images, in the order of stations, areas and blocks.
void TakeImage(TModBusDriver& Driver, std::vector<TSlot>& Image) {
    // Slots follow a fixed order, so CheckImage can pair Before[i] with After[i] as long as the
    // blocks keep their bounds.
    Image.clear();
    for (const int32_t station : HeldStations) {
        const TModBusPLC* plc = Driver.StationRecord(station);
        if (plc == nullptr) Broken("station " + std::to_string(station) + " has no image");
        for (const int32_t function : AreaFunctions) {
            for (const auto& block : AreaOf(*plc, function).Blocks) {
                for (int32_t i = 0; i < block->GetSize(); ++i) {
                    Image.push_back({station, function, block->AddressStart(), block->AddressEnd(),
                                     static_cast<uint32_t>(block->AddressStart() + i),
                                     block->GetValue(i), block->LastUpdate()});
                }
            }
        }
    }
}

bool IsBitArea(int32_t Function) { return Function == 1 || Function == 2; }

// A value a device can have in an area: 0 or 1 for coils and inputs, 0 .. 65535 for registers.
bool FitsArea(int32_t Function, double Value) {
    // Register values must also be whole numbers, since a device register holds an unsigned 16-bit
    // word.
    if (IsBitArea(Function)) return Value == 0.0 || Value == 1.0;
    return Value >= 0.0 && Value <= 65535.0 && std::trunc(Value) == Value;
}

// The area a request reads or writes: 5 and 15 write coils, 6 and 16 holding registers.
int32_t AreaFunctionOf(int32_t Function) {
    switch (Function) {
        case 5:
        case 15:
            return 1;
        case 6:
        case 16:
            return 3;
        default:
            return Function;
    }
}

std::string Where(const TSlot& Slot) {
    return "address " + std::to_string(Slot.Address) + " of station " +
           std::to_string(Slot.Station) + " function " + std::to_string(Slot.Function) +
           " (block " + std::to_string(Slot.BlockStart) + ".." + std::to_string(Slot.BlockEnd) +
           ")";
}

// The values a good request leaves at its addresses: the ones read, or those written as the
// device stores them.
std::vector<double> ExpectedValues(const TRequest& Request, const TArrayOfDouble& Sent,
                                   const test::TAnswer& Answer) {
    // A read expects exactly the values its answer carried.
    if (!Request.Kind.Write) return Answer.Values;
    std::vector<double> values;
    // Functions 5 and 6 write one value, and 15 and 16 at most Quantity values. With Quantity 0,
    // Run still sends one value, but count is then min(1, 0) = 0, so no slot is expected to
    // change.
    const size_t count = Request.Kind.Function == 5 || Request.Kind.Function == 6
                             ? 1
                             : std::min<size_t>(Sent.size(), Request.Quantity);
    for (size_t i = 0; i < count; ++i) {
        if (IsBitArea(AreaFunctionOf(Request.Kind.Function))) {
            // A coil stores any nonzero value as 1.
            values.push_back(Sent[i] != 0 ? 1.0 : 0.0);
        } else {
            values.push_back(modbus::RegisterWord(Sent[i]));
        }
    }
    return values;
}

void CheckImage(const TRequest& Request, const TArrayOfDouble& Sent, const test::TAnswer& Answer,
                const std::vector<TSlot>& Before, const std::vector<TSlot>& After) {
    const bool ok = Answer.Result == IO::ioOk;
    const int32_t area = AreaFunctionOf(Request.Kind.Function);
    const std::vector<double> expected =
        ok ? ExpectedValues(Request, Sent, Answer) : std::vector<double>{};
    if (After.size() != Before.size()) Broken("the blocks were regrouped by a reply");
    for (size_t i = 0; i < After.size(); ++i) {
        const TSlot& was = Before[i];
        const TSlot& is = After[i];
        if (is.Address != was.Address || is.BlockStart != was.BlockStart ||
            is.BlockEnd != was.BlockEnd) {
            Broken("the blocks were regrouped by a reply at " + Where(is));
        }
        if (!FitsArea(is.Function, is.Value)) {
            Broken("value " + std::to_string(is.Value) + " at " + Where(is));
        }
        // The unsigned subtraction is reached only after the address check passed. Example:
        // Address 100 with four expected values covers slots 100 to 103.
        const bool covered = ok && is.Station == Request.Station && is.Function == area &&
                             is.Address >= Request.Address &&
                             is.Address - Request.Address < expected.size();
        if (covered && is.Value != expected[is.Address - Request.Address]) {
            Broken("the image differs from the reply at " + Where(is));
        }
        if (!covered && is.Value != was.Value) {
            Broken("a value outside the request changed at " + Where(is));
        }
        // A failed request may stamp no slot at all, covered or not.
        if (!ok && is.LastUpdate != was.LastUpdate) {
            Broken("a failed request (result " + std::to_string(static_cast<int>(Answer.Result)) +
                   ") stamped " + Where(is));
        }
    }
}

void CheckAnswer(const TRequest& Request, const test::TAnswer& Answer) {
    // The callback must run exactly once, whether the request fails or succeeds.
    if (Answer.Calls != 1)
        Broken("the request was answered " + std::to_string(Answer.Calls) + " times");
    if (Request.Kind.Write) return;  // a write's callback gets the values it was asked to send
    if (Answer.Result != IO::ioOk) {
        if (!Answer.Values.empty()) Broken("a failed read produced values");
        return;
    }
    const int32_t function = Request.Kind.Function;
    // Functions 7 and 8 return values whose count and range follow no area.
    if (function > 4) return;
    if (Answer.Values.size() != Request.Quantity) {
        Broken("a good read of " + std::to_string(Request.Quantity) + " items produced " +
               std::to_string(Answer.Values.size()));
    }
    for (const double value : Answer.Values) {
        if (!FitsArea(function, value)) Broken("read value " + std::to_string(value));
    }
}

void CheckStatus(TModBusDriver& Driver) {
    for (const int32_t station : HeldStations) {
        const double status = Driver.StationRecord(station)->Status07Value;
        if (!(status >= 0 && status <= 255 && std::trunc(status) == status)) {
            Broken("status byte " + std::to_string(status));
        }
    }
}

}  // namespace

// Makes 2 stations × 4 areas × 24 addresses = 192 tags, one per address of each held run.
TReplyHarness::TReplyHarness(std::unique_ptr<TModBusDriver> Driver,
                             std::function<void()> BeforeRequest)
    : FDriver(std::move(Driver)), FBeforeRequest(std::move(BeforeRequest)) {
    // The main-thread queue must outlive a harness kept in a static (statics end in the reverse
    // order of their making): using it here makes it first.
    CheckSynchronize();
    FPort.SetActive(true);
    FDriver->SetReadSomethingAlways(false);
    FDriver->SetCommPort(&FPort);
    // Held until the constructor returns, around the creation of every tag.
    TProtocolDriver::TMultipleTagsUpdate bulk(*FDriver);
    for (const int32_t station : HeldStations) {
        for (const int32_t function : AreaFunctions) {
            for (const TAddressRun& run : HeldAddresses) {
                for (uint32_t address = run.First; address < run.First + run.Count; ++address) {
                    auto tag = std::make_unique<TPLCTagNumber>(nullptr);
                    tag->SetPLCStation(station);
                    tag->SetMemAddress(address);
                    tag->SetMemReadFunction(function);
                    // The refresh time is so long that the tags never get due.
                    tag->SetRefreshTime(100000000);  // never due: no scan reads of its own
                    tag->SetProtocolDriver(FDriver.get());
                    FTags.push_back(std::move(tag));
                }
            }
        }
    }
}

// The tags go first; then main-thread deliveries are drained until a call reports that none ran.
TReplyHarness::~TReplyHarness() {
    FTags.clear();
    while (CheckSynchronize(std::chrono::milliseconds(1))) {
    }
}

void TReplyHarness::Run(std::span<const uint8_t> Input) {
    const TRequest request = RequestOf(Input);
    // The reset keeps a reply or a write result from the previous input out of this one.
    FPort.Reset();
    FPort.QueueReply(BYTES(request.Reply.begin(), request.Reply.end()));
    if (request.WriteFails) FPort.SetWriteResult(TIOResult::iorPortError);
    // Runs after the port is set up and before the request; the TCP harness uses it to reset the
    // transaction identifier.
    if (FBeforeRequest) FBeforeRequest();

    TTagRec rec;
    rec.Station = request.Station;
    rec.Address = static_cast<int32_t>(request.Address);
    rec.Size = static_cast<int32_t>(request.Quantity);
    test::TAnswer answer;
    rec.CallBack = TTagCommandCallBack(&answer, &test::TAnswer::On);
    TArrayOfDouble sent;
    // Both images and the answer are checked right after the call returns, so the request is
    // settled by then.
    TakeImage(*FDriver, FBefore);
    if (request.Kind.Write) {
        rec.WriteFunction = request.Kind.Function;
        // A write always sends between 1 and MaxWriteValues values, counting up from FirstValue:
        // FirstValue -1 with Quantity 3 sends -1, 0, 1.
        const uint32_t count = std::clamp<uint32_t>(request.Quantity, 1, MaxWriteValues);
        sent.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            sent.push_back(static_cast<double>(request.FirstValue) + i);
        FDriver->Write(rec, sent);
    } else {
        rec.ReadFunction = request.Kind.Function;
        FDriver->Read(rec);
    }
    // The answer is checked before the second image is taken, so a wrong call count aborts first.
    CheckAnswer(request, answer);
    TakeImage(*FDriver, FAfter);
    CheckImage(request, sent, answer, FBefore, FAfter);
    CheckStatus(*FDriver);
    // Deliveries the update thread queued for the main thread (the tags' first values).
    CheckSynchronize();
}

}  // namespace qorvil::fuzz
