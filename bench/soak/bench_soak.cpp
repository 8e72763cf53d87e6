// The soak run: the Modbus TCP and the Modbus RTU driver, 100 tags each (numbers of one and two
// registers, blocks and strings, on three stations), against devices that misbehave at random,
// for a bounded time, every tag writing all the while and now and then a tag removed and made
// anew. At the end it reports what went through, checks that every write was either confirmed by
// the device or reported failed to its tag, and that memory stopped growing once the run had
// warmed up.
//
//   bench_soak [--seconds N] [--seed S]     N: length of the run (default 600), S: the random seed
//
// Exit status 0 when every check holds, 1 when one fails, 2 for a wrong command line; a
// sanitizer that fires ends the program with its own status.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chaosdevice.h"
#include "common/crossdatetime.h"
#include "common/mainthread.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plcblock.h"
#include "scada/tags/plcstring.h"
#include "scada/tags/plctagnumber.h"
#include "writeledger.h"

#if defined(__SANITIZE_ADDRESS__)
#define QORVIL_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORVIL_SOAK_ASAN 1
#endif
#endif
#ifdef QORVIL_SOAK_ASAN
// The AddressSanitizer run time's count of bytes allocated and not freed (declared here: GCC's
// packages ship the run time without this header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qorvil::soak {
namespace {

using namespace std::chrono_literals;
using IO = TProtocolIOResult;

// --- what the run is made of
// ----------------------------------------------------------------------

enum class TKind { Word, DoubleWord, Block, Text };

constexpr size_t TagsPerDriver = 100;
constexpr std::array<uint8_t, 3> Stations{1, 2, 3};
constexpr std::array<int32_t, 4> RefreshTimes{100, 250, 500, 1000};  // ms
constexpr int32_t PortTimeoutMs = 100;
constexpr int32_t ReconnectMs = 200;
constexpr uint16_t BlockMark = 0xA5A5;
constexpr uint32_t BlockWords = 4;
// Growth of memory after warm-up that fails the run.
constexpr long long GrowthLimitBytes = 1000000;
// Longest the end of the run waits for the last answers once the devices behave.
constexpr auto DrainLimit = 30s;

TStringLayout TextLayout() {
    TStringLayout layout;
    layout.StringType = TPLCStringTypes::stC;
    layout.ByteSize = 8;
    layout.StringSize = 10;
    layout.Encoding = TStringEncodings::UTF_8;
    layout.WordBits = 16;  // Modbus registers
    return layout;
}

// Where a tag lies and how its writes look on the device; fixed before the devices start, read by
// their threads.
struct TTagPlan {
    size_t Index = 0;  // within its driver's ledger
    TKind Kind = TKind::Word;
    uint8_t Station = 1;
    uint16_t Address = 0;
    uint32_t Words = 1;
    uint32_t WriteFunction = 16;
    int32_t Refresh = 1000;
    // The bits of a write number the device sees.
    uint32_t Mask() const { return Kind == TKind::Word ? 0xFFFF : 0xFFFFFFFF; }
};

uint32_t WordsOf(TKind Kind) {
    switch (Kind) {
        case TKind::Word:
            return 1;
        case TKind::DoubleWord:
            return 2;
        case TKind::Block:
            return BlockWords;
        case TKind::Text:
            return StringWordCount(TextLayout());
    }
    return 1;
}

// 40 single registers (half written with function 6), 20 double registers, 20 blocks and 20
// strings, spread over the stations; some lie next to each other (one block read covers them),
// some apart.
std::vector<TTagPlan> PlanTags(std::mt19937& Random) {
    std::vector<TTagPlan> plans;
    std::map<uint8_t, uint32_t> next;
    const std::array<uint32_t, 5> gaps{0, 0, 1, 3, 12};
    for (size_t i = 0; i < TagsPerDriver; ++i) {
        TTagPlan plan;
        plan.Index = i;
        plan.Kind = i < 40   ? TKind::Word
                    : i < 60 ? TKind::DoubleWord
                    : i < 80 ? TKind::Block
                             : TKind::Text;
        plan.Station = Stations[i % Stations.size()];
        plan.Words = WordsOf(plan.Kind);
        plan.WriteFunction = plan.Kind == TKind::Word && i % 2 == 0 ? 6 : 16;
        plan.Refresh = RefreshTimes[i % RefreshTimes.size()];
        uint32_t& address = next[plan.Station];
        address += gaps[std::uniform_int_distribution<size_t>(0, gaps.size() - 1)(Random)];
        plan.Address = static_cast<uint16_t>(address);
        address += plan.Words;
        plans.push_back(plan);
    }
    return plans;
}

// The write number that words applied to Plan's address carry, or none when no write of the
// tag could have carried them.
std::optional<uint32_t> WriteNumberIn(const TTagPlan& Plan, const std::vector<uint16_t>& Words) {
    if (Words.size() != Plan.Words) return std::nullopt;
    switch (Plan.Kind) {
        case TKind::Word:
            return Words[0];
        case TKind::DoubleWord:
            // The tag's elements lie in its words little-end first.
            return Words[0] | static_cast<uint32_t>(Words[1]) << 16;
        case TKind::Block:
            if (Words[2] != (Plan.Index & 0xFFFF) || Words[3] != BlockMark) return std::nullopt;
            return Words[0] | static_cast<uint32_t>(Words[1]) << 16;
        case TKind::Text: {
            const std::string text =
                UnpackString(TextLayout(), TArrayOfDouble(Words.begin(), Words.end()));
            if (text.size() < 2 || text[0] != 'k') return std::nullopt;
            return static_cast<uint32_t>(std::stoul(text.substr(1)));
        }
    }
    return std::nullopt;
}

// --- one driver with its device, port and tags
// ----------------------------------------------------

struct TLiveTag {
    const TTagPlan* Plan = nullptr;
    TWriteLedger* Ledger = nullptr;
    std::unique_ptr<TPLCTag> Tag;
    int Outstanding = 0;   // writes without an answer
    bool Settled = false;  // the last write under way has its answer
    bool AnyFailed = false;
    Clock::time_point NextWrite;
    TDateTime LastStamp = 0;
    Clock::time_point LastAnswer;
    // When the device first confirmed a write of this tag: a value read after it is never the
    // device's initial one.
    TDateTime FirstConfirmed = 0;

    void OnResult(TObject*, TTagCommand Command, TProtocolIOResult Result) {
        if (Command != TTagCommand::tcScanWrite) return;
        Ledger->Answered(Plan->Index, Result);
        if (Result != IO::ioOk) AnyFailed = true;
        if (Result == IO::ioOk && FirstConfirmed == 0) FirstConfirmed = CrossNow();
        if (--Outstanding == 0) Settled = true;
    }
};

std::unique_ptr<TPLCTag> MakeTag(const TTagPlan& Plan) {
    std::unique_ptr<TPLCTag> tag;
    switch (Plan.Kind) {
        case TKind::Word:
        case TKind::DoubleWord: {
            auto number = std::make_unique<TPLCTagNumber>(nullptr);
            number->SetTagType(Plan.Kind == TKind::Word ? TTagType::pttDefault
                                                        : TTagType::pttDWord);
            tag = std::move(number);
            break;
        }
        case TKind::Block: {
            auto block = std::make_unique<TPLCBlock>(nullptr);
            block->SetSize(BlockWords);
            tag = std::move(block);
            break;
        }
        case TKind::Text:
            tag = std::make_unique<TPLCString>(nullptr);  // 10 characters of 8 bits, C string
            break;
    }
    tag->SetPLCStation(Plan.Station);
    tag->SetMemAddress(Plan.Address);
    tag->SetMemReadFunction(3);
    tag->SetMemWriteFunction(Plan.WriteFunction);
    tag->SetRefreshTime(Plan.Refresh);
    return tag;
}

void Write(TLiveTag& Live, uint32_t Number) {
    const TTagPlan& plan = *Live.Plan;
    switch (plan.Kind) {
        case TKind::Word:
        case TKind::DoubleWord:
            static_cast<TPLCTagNumber&>(*Live.Tag).SetValue(Number & plan.Mask());
            return;
        case TKind::Block:
            static_cast<TPLCBlock&>(*Live.Tag).SetValues(
                {static_cast<double>(Number & 0xFFFF), static_cast<double>(Number >> 16),
                 static_cast<double>(plan.Index & 0xFFFF), BlockMark});
            return;
        case TKind::Text:
            static_cast<TPLCString&>(*Live.Tag).SetValue("k" + std::to_string(Number));
            return;
    }
}

// The write number a tag's value shows: 0 for the device's initial value, none for a value no
// write of the tag carries.
std::optional<uint32_t> NumberShown(const TLiveTag& Live) {
    const TTagPlan& plan = *Live.Plan;
    switch (plan.Kind) {
        case TKind::Word:
        case TKind::DoubleWord: {
            const double value = static_cast<TPLCTagNumber&>(*Live.Tag).Value();
            if (!(value >= 0 && value <= 4294967295.0) || value != static_cast<uint32_t>(value))
                return std::nullopt;
            return static_cast<uint32_t>(value);
        }
        case TKind::Block: {
            const TArrayOfDouble words = static_cast<TPLCBlock&>(*Live.Tag).GetValues();
            if (std::all_of(words.begin(), words.end(), [](double W) { return W == 0; })) return 0;
            if (words.size() != BlockWords ||
                words[2] != static_cast<double>(plan.Index & 0xFFFF) || words[3] != BlockMark)
                return std::nullopt;
            return static_cast<uint32_t>(words[0]) | static_cast<uint32_t>(words[1]) << 16;
        }
        case TKind::Text: {
            const std::string& text = static_cast<TPLCString&>(*Live.Tag).Value();
            if (text.empty()) return 0;
            if (text.size() < 2 || text[0] != 'k' ||
                text.find_first_not_of("0123456789", 1) != std::string::npos)
                return std::nullopt;
            return static_cast<uint32_t>(std::stoul(text.substr(1)));
        }
    }
    return std::nullopt;
}

struct TGap {
    Clock::duration Longest{0};
    int32_t Refresh = 0;
    std::string Where;
};

class TSoakLine {
public:
    // Every tenth tag writes Burst values at once rather than one (more than one only where a
    // reply names its request: on a serial line a late reply to one write of a register would
    // confirm the next write of the same register, which the device may never have taken).
    TSoakLine(const char* Name, uint32_t Seed, int Burst, TModBusDriver& Driver)
        : FName(Name), FRandom(Seed), FPlans(PlanTags(FRandom)), FBurst(Burst), FDriver(Driver) {
        std::vector<uint32_t> masks;
        for (const TTagPlan& plan : FPlans) {
            masks.push_back(plan.Mask());
            FAt[{plan.Station, plan.Address}] = &plan;
        }
        FLedger = std::make_unique<TWriteLedger>(masks);
    }
    TSoakLine(const TSoakLine&) = delete;
    TSoakLine& operator=(const TSoakLine&) = delete;

    const char* Name() const { return FName; }
    TWriteLedger& Ledger() { return *FLedger; }
    TChaosDevice& Device() { return *FDevice; }

    TDeviceSetup DeviceSetup(uint32_t Seed) {
        TDeviceSetup setup;
        setup.Stations.assign(Stations.begin(), Stations.end());
        setup.Seed = Seed;
        setup.MasterTimeout = std::chrono::milliseconds(PortTimeoutMs);
        setup.OnWrite = [this](uint8_t Station, uint16_t Address,
                               const std::vector<uint16_t>& Words) {
            DeviceApplied(Station, Address, Words);
        };
        return setup;
    }
    void SetDevice(std::unique_ptr<TChaosDevice> Device) { FDevice = std::move(Device); }

    void MakeTags() {
        for (const TTagPlan& plan : FPlans) FTags.push_back(MakeLive(plan));
    }
    // Tags go first: they leave the driver while it still runs.
    void DropTags() { FTags.clear(); }
    // A tag chosen at random is removed, writes under way or not, and a new one takes its place,
    // as when an operator's page follows another set of registers.
    void ReplaceOneTag() {
        const auto index = static_cast<size_t>(Pause(0, static_cast<int>(FTags.size()) - 1));
        const TTagPlan& plan = *FTags[index]->Plan;
        FTags[index].reset();
        FLedger->Abandon(plan.Index);
        FTags[index] = MakeLive(plan);
    }

    // Every tag that has no write under way and whose pause is over writes its next numbers.
    void WriteDue(Clock::time_point Now, int32_t PauseAfterOkMs) {
        for (auto& live : FTags) {
            if (live->Settled) {
                live->Settled = false;
                // After a failure the next write waits well beyond the longest a late reply can
                // take: on a serial line nothing in a reply tells which request it answers.
                live->NextWrite =
                    Now + std::chrono::milliseconds(
                              live->AnyFailed ? Pause(600, 1000)
                                              : Pause(PauseAfterOkMs / 2, PauseAfterOkMs * 3 / 2));
                live->AnyFailed = false;
            }
            if (live->Outstanding > 0 || Now < live->NextWrite) continue;
            const int writes = live->Plan->Index % 10 == 0 ? FBurst : 1;
            for (int i = 0; i < writes; ++i) {
                ++live->Outstanding;
                Write(*live, FLedger->Issue(live->Plan->Index));
            }
        }
    }

    // A tag's value stamp moving on is an answer of the device; the longest time without one,
    // counted only while the device behaves, is kept.
    void TrackAnswers(Clock::time_point Now) {
        const Clock::time_point calmSince = FDevice->TroubleEnded();
        for (auto& live : FTags) {
            const TDateTime stamp = live->Tag->ValueTimestamp();
            if (stamp != live->LastStamp) {
                live->LastStamp = stamp;
                live->LastAnswer = Now;
                CheckValueShown(*live);
            }
            const Clock::duration gap = Now - std::max(live->LastAnswer, calmSince);
            if (gap > FGap.Longest) {
                FGap.Longest = gap;
                FGap.Refresh = live->Plan->Refresh;
                FGap.Where = "station " + std::to_string(live->Plan->Station) + ", register " +
                             std::to_string(live->Plan->Address);
            }
        }
    }

    bool Writing() const {
        return std::any_of(FTags.begin(), FTags.end(),
                           [](const auto& L) { return L->Outstanding > 0; });
    }
    const TGap& Gap() const { return FGap; }
    uint64_t ImpossibleValues() const { return FImpossibleValues; }
    const std::string& ImpossibleValueExample() const { return FImpossibleValueExample; }

private:
    int Pause(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(FRandom); }

    // A fresh value must be one the device could hold: its initial one until the first write
    // was confirmed, or the number of one of the tag's writes. Counted, not enforced: on a
    // serial line a late reply to one read can, in the moment between the discard of stale
    // input and the next request, pass for the answer to a read of the same size, and nothing
    // in an RTU reply tells them apart.
    void CheckValueShown(const TLiveTag& Live) {
        const std::optional<uint32_t> number = NumberShown(Live);
        const bool possible =
            number &&
            (*number == 0 ? Live.FirstConfirmed == 0 || Live.LastStamp < Live.FirstConfirmed
                          : *number <= FLedger->LastIssued(Live.Plan->Index));
        if (possible) return;
        if (FImpossibleValues++ == 0) {
            FImpossibleValueExample =
                "station " + std::to_string(Live.Plan->Station) + ", register " +
                std::to_string(Live.Plan->Address) +
                (number ? " showed " + std::to_string(*number)
                        : std::string(" showed words none of its writes carry"));
        }
    }

    std::unique_ptr<TLiveTag> MakeLive(const TTagPlan& Plan) {
        const auto now = Clock::now();
        auto live = std::make_unique<TLiveTag>();
        live->Plan = &Plan;
        live->Ledger = FLedger.get();
        live->Tag = MakeTag(Plan);
        live->Tag->OnCommandResult = {live.get(), &TLiveTag::OnResult};
        live->Tag->SetProtocolDriver(&FDriver);
        live->NextWrite = now + std::chrono::milliseconds(Pause(100, 1000));
        live->LastAnswer = now;
        return live;
    }

    void DeviceApplied(uint8_t Station, uint16_t Address, const std::vector<uint16_t>& Words) {
        const auto at = FAt.find({Station, Address});
        const std::string where = std::string(FName) + " station " + std::to_string(Station) +
                                  ", register " + std::to_string(Address);
        if (at == FAt.end()) {
            FLedger->DeviceAppliedUnknown(std::to_string(Words.size()) + " words at " + where +
                                          ", where no tag begins");
            return;
        }
        const std::optional<uint32_t> number = WriteNumberIn(*at->second, Words);
        if (!number) {
            FLedger->DeviceAppliedUnknown("words no write carries at " + where);
            return;
        }
        FLedger->DeviceApplied(at->second->Index, *number);
    }

    const char* FName;
    std::mt19937 FRandom;  // main thread
    const std::vector<TTagPlan> FPlans;
    const int FBurst;
    std::map<std::pair<uint8_t, uint16_t>, const TTagPlan*> FAt;
    TModBusDriver& FDriver;
    std::unique_ptr<TWriteLedger> FLedger;
    std::unique_ptr<TChaosDevice> FDevice;
    std::vector<std::unique_ptr<TLiveTag>> FTags;
    TGap FGap;
    uint64_t FImpossibleValues = 0;
    std::string FImpossibleValueExample;
};

// --- memory
// ----------------------------------------------------------------------------------------

struct TMemory {
    long long Resident = 0;  // bytes
    long long Heap = 0;      // bytes handed out by the allocator and not yet freed
};

TMemory MeasureMemory() {
    TMemory memory;
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    memory.Resident = resident * ::sysconf(_SC_PAGESIZE);
#ifdef QORVIL_SOAK_ASAN
    memory.Heap = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    memory.Heap = static_cast<long long>(info.uordblks + info.hblkhd);
#endif
    return memory;
}

// Under AddressSanitizer the resident size also holds freed memory kept in quarantine and the
// shadow of every page touched, so there the heap in use is what must not grow.
constexpr bool LimitHeapNotResident =
#ifdef QORVIL_SOAK_ASAN
    true;
#else
    false;
#endif

// --- the run -----------------------------------------------------------------------------------

struct TOptions {
    int Seconds = 600;
    uint32_t Seed = 20261216;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[++i], &end, 10);
        if (*end != '\0') return std::nullopt;
        if (name == "--seconds" && value >= 1 && value <= 86400) {
            options.Seconds = static_cast<int>(value);
        } else if (name == "--seed" && value <= 0xFFFFFFFF) {
            options.Seed = static_cast<uint32_t>(value);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Ends the program when the run does not end in time: a hang is a finding too.
class TWatchdog {
public:
    explicit TWatchdog(std::chrono::seconds Limit)
        : FThread([this, Limit] {
              std::unique_lock lock(FLock);
              if (!FDone.wait_for(lock, Limit, [this] { return FFinished; })) {
                  std::fprintf(stderr, "soak: the run did not end within %lld s: a hang\n",
                               static_cast<long long>(Limit.count()));
                  std::abort();
              }
          }) {}
    ~TWatchdog() {
        {
            std::lock_guard lock(FLock);
            FFinished = true;
        }
        FDone.notify_one();
        FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }
double MiB(long long Bytes) { return static_cast<double>(Bytes) / (1024.0 * 1024.0); }

void ReportLine(TSoakLine& Line, double Seconds) {
    const TWriteCounts writes = Line.Ledger().Counts();
    TChaosDevice& device = Line.Device();
    std::printf("%s\n", Line.Name());
    std::printf("  exchanges                       %llu (%.0f per second)\n",
                static_cast<unsigned long long>(device.Requests()),
                static_cast<double>(device.Requests()) / Seconds);
    std::printf("  faults injected                 %llu\n",
                static_cast<unsigned long long>(device.FaultsInjected()));
    const auto faults = device.Faults();
    for (size_t i = 1; i < FaultKinds; ++i) {
        std::printf("    %-29s %llu\n", FaultName(static_cast<TFault>(i)),
                    static_cast<unsigned long long>(faults[i]));
    }
    std::printf("  writes issued                   %llu\n",
                static_cast<unsigned long long>(writes.Issued));
    std::printf("  writes confirmed by the device  %llu\n",
                static_cast<unsigned long long>(writes.Confirmed));
    std::printf("  writes reported failed          %llu\n",
                static_cast<unsigned long long>(writes.ReportedFailed));
    std::printf("  writes neither                  %llu\n",
                static_cast<unsigned long long>(writes.Neither));
    std::printf(
        "  writes abandoned with their tag %llu (the tag removed while they were under way)\n",
        static_cast<unsigned long long>(writes.Abandoned));
    for (const std::string& example : Line.Ledger().NeitherExamples()) {
        std::printf("    %s\n", example.c_str());
    }
    std::printf("  fresh values the device never held %llu%s%s\n",
                static_cast<unsigned long long>(Line.ImpossibleValues()),
                Line.ImpossibleValues() != 0 ? ": first at " : "",
                Line.ImpossibleValueExample().c_str());
    const TGap& gap = Line.Gap();
    std::printf(
        "  longest without an answer while the device behaved: %.0f ms (%s, refresh %d ms)\n",
        Ms(gap.Longest), gap.Where.c_str(), gap.Refresh);
}

int Run(const TOptions& Options) {
    const auto duration = std::chrono::seconds(Options.Seconds);
    const auto warmUp = std::min<std::chrono::seconds>(60s, duration / 5);
    TWatchdog watchdog(duration + DrainLimit + 120s);
    const TMemory atStart = MeasureMemory();

    const auto linkDir =
        std::filesystem::temp_directory_path() / ("qorvil-soak-" + std::to_string(::getpid()));
    std::filesystem::create_directories(linkDir);

    int failures = 0;
    TMemory atWarmUp;
    TMemory atEnd;
    {
        TModBusTCPDriver tcpDriver;
        TModBusRTUDriver rtuDriver;
        TSoakLine tcp("Modbus TCP", Options.Seed, 3, tcpDriver);
        TSoakLine rtu("Modbus RTU", Options.Seed + 1, 1, rtuDriver);
        tcp.SetDevice(std::make_unique<TTcpChaosDevice>(tcp.DeviceSetup(Options.Seed + 2)));
        rtu.SetDevice(std::make_unique<TRtuChaosDevice>(rtu.DeviceSetup(Options.Seed + 3),
                                                        (linkDir / "ttySOAK").string()));

        TTCP_UDPPort tcpPort(nullptr);
        tcpPort.SetHost("127.0.0.1");
        tcpPort.SetPort(static_cast<TTcpChaosDevice&>(tcp.Device()).Port());
        tcpPort.SetTimeout(PortTimeoutMs);
        tcpPort.SetReconnectInterval(ReconnectMs);
        TSerialPortDriver rtuPort(nullptr);
        rtuPort.SetAcceptAnyPortName(true);
        rtuPort.SetCOMPort(static_cast<TRtuChaosDevice&>(rtu.Device()).PortEnd());
        rtuPort.SetBaundRate(TSerialBaudRate::br115200);
        rtuPort.SetParity(TSerialParity::spNone);
        rtuPort.SetTimeout(PortTimeoutMs);
        rtuPort.SetWriteReadDelay(0);
        rtuPort.SetReconnectInterval(ReconnectMs);

        tcpDriver.SetCommPort(&tcpPort);
        rtuDriver.SetCommPort(&rtuPort);
        tcpPort.SetActive(true);
        rtuPort.SetActive(true);
        tcp.MakeTags();
        rtu.MakeTags();

        std::printf(
            "soak: %d s (warm-up %lld s), seed %u, %zu tags on each of Modbus TCP and "
            "Modbus RTU\n",
            Options.Seconds, static_cast<long long>(warmUp.count()), Options.Seed, TagsPerDriver);
        std::fflush(stdout);

        const auto start = Clock::now();
        auto nextHousekeeping = start + 1s;
        auto nextProgress = start + 60s;
        bool warmedUp = false;
        auto step = [&](bool Writing) {
            CheckSynchronize(1ms);
            const auto now = Clock::now();
            if (Writing) {
                tcp.WriteDue(now, 150);
                rtu.WriteDue(now, 1000);
            }
            tcp.TrackAnswers(now);
            rtu.TrackAnswers(now);
            if (now >= nextHousekeeping) {
                nextHousekeeping = now + 1s;
                tcp.Ledger().Prune(now);
                rtu.Ledger().Prune(now);
                if (Writing) {
                    tcp.ReplaceOneTag();
                    rtu.ReplaceOneTag();
                }
            }
            if (!warmedUp && now - start >= warmUp) {
                warmedUp = true;
                atWarmUp = MeasureMemory();
            }
            if (now >= nextProgress) {
                nextProgress = now + 60s;
                std::printf("soak: %3.0f s: %llu and %llu exchanges, resident %.1f MiB\n",
                            std::chrono::duration<double>(now - start).count(),
                            static_cast<unsigned long long>(tcp.Device().Requests()),
                            static_cast<unsigned long long>(rtu.Device().Requests()),
                            MiB(MeasureMemory().Resident));
                std::fflush(stdout);
            }
        };
        while (Clock::now() - start < duration) step(true);

        // The devices behave from now on; every write under way gets its answer.
        tcp.Device().Calm();
        rtu.Device().Calm();
        const auto drainEnd = Clock::now() + DrainLimit;
        while ((tcp.Writing() || rtu.Writing()) && Clock::now() < drainEnd) step(false);
        tcp.Ledger().Close();
        rtu.Ledger().Close();
        // Nothing reaches the devices any more: the records kept for late requests can go too.
        tcp.Ledger().Prune(Clock::now() + 1h);
        rtu.Ledger().Prune(Clock::now() + 1h);
        atEnd = MeasureMemory();

        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ReportLine(tcp, seconds);
        ReportLine(rtu, seconds);
        for (TSoakLine* line : {&tcp, &rtu}) {
            if (line->Ledger().Counts().Neither != 0) ++failures;
        }
        tcp.DropTags();
        rtu.DropTags();
        while (CheckSynchronize(20ms)) {
        }
    }
    std::filesystem::remove_all(linkDir);

    const long long residentGrowth = atEnd.Resident - atWarmUp.Resident;
    const long long heapGrowth = atEnd.Heap - atWarmUp.Heap;
    std::printf(
        "memory                            start      warm-up    end        growth after "
        "warm-up\n");
    std::printf("  resident                        %7.2f MiB %7.2f MiB %7.2f MiB %+9lld bytes%s\n",
                MiB(atStart.Resident), MiB(atWarmUp.Resident), MiB(atEnd.Resident), residentGrowth,
                LimitHeapNotResident ? "" : " (limit 1 MB)");
    std::printf("  heap in use                     %7.2f MiB %7.2f MiB %7.2f MiB %+9lld bytes%s\n",
                MiB(atStart.Heap), MiB(atWarmUp.Heap), MiB(atEnd.Heap), heapGrowth,
                LimitHeapNotResident ? " (limit 1 MB)" : "");
    const long long limited = LimitHeapNotResident ? heapGrowth : residentGrowth;
    if (limited >= GrowthLimitBytes) {
        std::printf("soak: FAILED: memory grew by %lld bytes after warm-up\n", limited);
        ++failures;
    }
    if (failures != 0) {
        std::printf("soak: FAILED\n");
        return 1;
    }
    std::printf("soak: passed\n");
    return 0;
}

}  // namespace
}  // namespace qorvil::soak

int main(int argc, char** argv) {
    const std::optional<qorvil::soak::TOptions> options = qorvil::soak::ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--seed S]\n", argv[0]);
        return 2;
    }
    return qorvil::soak::Run(*options);
}
