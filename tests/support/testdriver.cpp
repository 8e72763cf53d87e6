/*
 * Runs an in-memory device behind a real port link for driver tests. Tests change device words,
 * the write outcome and the scan pause under FDeviceCS. On each step the scan thread makes one
 * port exchange, then copies every device word into FCache stamped with the copy time. DoGetValue
 * answers tag reads from that cache. DoRead and DoWrite make their own exchange and then go
 * straight to the device map. ScanSteps and Writes are counted under the same mutex so tests can
 * poll them from their own thread.
 */
#include "testdriver.h"

namespace qorvil::test {

TTestDriver::TTestDriver(TComponent* AOwner) : TProtocolDriver(AOwner) { AfterConstruction(); }

TTestDriver::~TTestDriver() { BeforeDestruction(); }

void TTestDriver::SetDeviceWord(int32_t Address, double Value) {
    std::lock_guard lock(FDeviceCS);
    FDevice[Address] = Value;
}

// operator[] adds a missing address with the value 0.0, so reading an unset word also puts it in
// the device, and every later scan step caches it.
double TTestDriver::DeviceWord(int32_t Address) {
    std::lock_guard lock(FDeviceCS);
    return FDevice[Address];
}

void TTestDriver::SetWriteResult(TProtocolIOResult Result) {
    std::lock_guard lock(FDeviceCS);
    FWriteResult = Result;
}

void TTestDriver::SetScanPause(int32_t Milliseconds) {
    std::lock_guard lock(FDeviceCS);
    FScanPause = Milliseconds;
}

int TTestDriver::ScanSteps() {
    std::lock_guard lock(FDeviceCS);
    return FScanSteps;
}

int TTestDriver::Writes() {
    std::lock_guard lock(FDeviceCS);
    return FWrites;
}

void TTestDriver::DoAddTag(TTag* TagObj, bool) {
    ++FAddTagCalls;
    // This device accepts every address.
    TProtocolDriver::DoAddTag(TagObj, true);
}

void TTestDriver::DoDelTag(TTag* TagObj) {
    ++FDelTagCalls;
    TProtocolDriver::DoDelTag(TagObj);
}

// Every tag is reported as ptWord with size 16, whatever the tag or direction.
uint8_t TTestDriver::SizeOfTag(TTag*, bool, TProtocolTagType& ProtocolTagType) {
    ProtocolTagType = TProtocolTagType::ptWord;
    return 16;
}

// Sends one byte as an iocWrite under this driver's ID, with the high-latency hooks around it.
// Success needs both a nonzero packet ID and an iorOK write. A closed port answers with ID 0, so
// this returns false.
bool TTestDriver::Exchange() {
    if (PCommPort == nullptr) return false;
    TIOPacket packet;
    const uint32_t id =
        PCommPort->IOCommandSync(TIOCommand::iocWrite, 1, {0x00}, 0, DriverID(), 0, &packet,
                                 {this, &TTestDriver::HighLatencyOperationWillBegin},
                                 {this, &TTestDriver::HighLatencyOperationWasEnded});
    return id != 0 && packet.WriteIOResult == TIOResult::iorOK;
}

// The exchange runs before FDeviceCS is taken, so a port write hook that stalls does not block
// tests from setting words. NeedSleep and the step count are set even when the exchange fails. On
// failure FCache keeps its earlier values, but FLastScanResult becomes ioCommError, which
// DoGetValue then reports.
void TTestDriver::DoScanRead(TObject*, int32_t& NeedSleep) {
    const bool ok = Exchange();
    std::lock_guard lock(FDeviceCS);
    ++FScanSteps;
    NeedSleep = FScanPause;
    FLastScanResult = ok ? TProtocolIOResult::ioOk : TProtocolIOResult::ioCommError;
    if (!ok) return;
    const TDateTime now = CrossNow();
    for (const auto& [address, value] : FDevice) FCache[address] = {value, now};
}

// Reads Size cache slots from Address+Offset on; Address 10, Offset 1, Size 2 reads words 11 and
// 12. A slot missing from the cache is not filled and turns the result into ioIllegalRegAddress.
// The timestamp is the one from the last word found.
void TTestDriver::DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    Values.Values.resize(static_cast<size_t>(TagRec.Size));
    Values.LastQueryResult = FLastScanResult;
    for (int32_t i = 0; i < TagRec.Size; ++i) {
        auto it = FCache.find(TagRec.Address + TagRec.Offset + i);
        if (it == FCache.end()) {
            Values.LastQueryResult = TProtocolIOResult::ioIllegalRegAddress;
            continue;
        }
        Values.Values[static_cast<size_t>(i)] = it->second.Value;
        Values.ValuesTimeStamp = it->second.TimeStamp;
    }
}

// A failed exchange returns ioCommError before anything is counted. Once the exchange succeeds,
// the write is counted even when FWriteResult is an error, and in that case the device is left
// unchanged.
TProtocolIOResult TTestDriver::DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values, bool) {
    if (!Exchange()) return TProtocolIOResult::ioCommError;
    std::lock_guard lock(FDeviceCS);
    ++FWrites;
    if (FWriteResult != TProtocolIOResult::ioOk) return FWriteResult;
    for (size_t i = 0; i < Values.size(); ++i) {
        FDevice[TagRec.Address + TagRec.Offset + static_cast<int32_t>(i)] = Values[i];
    }
    return TProtocolIOResult::ioOk;
}

// Bypasses the scan cache and reads the device at once. As in DeviceWord, an unknown address reads
// 0 and is added to the device.
TProtocolIOResult TTestDriver::DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool) {
    if (!Exchange()) return TProtocolIOResult::ioCommError;
    std::lock_guard lock(FDeviceCS);
    Values.assign(static_cast<size_t>(TagRec.Size), 0.0);
    for (int32_t i = 0; i < TagRec.Size; ++i) {
        Values[static_cast<size_t>(i)] = FDevice[TagRec.Address + TagRec.Offset + i];
    }
    return TProtocolIOResult::ioOk;
}

}  // namespace qorvil::test
