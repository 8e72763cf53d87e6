/*
 * Each request method builds a tag record through BuildTagRec and passes it to the linked driver,
 * or does nothing without one; reads carry count and offset 0.
 */
#include "probetag.h"

#include <atomic>
#include <stdexcept>

#include "common/mainthread.h"

namespace qorvil::test {

TTagRec TProbeTag::Request(uint32_t Count, uint32_t Offset) {
    TTagRec request;
    BuildTagRec(request, static_cast<int32_t>(Count), static_cast<int32_t>(Offset));
    return request;
}

void TProbeTag::ScanRead() {
    if (PProtocolDriver != nullptr) PProtocolDriver->ScanRead(Request(0, 0));
}

void TProbeTag::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    if (PProtocolDriver != nullptr) PProtocolDriver->ScanWrite(Request(Count, Offset), Values);
}

void TProbeTag::Read() {
    if (PProtocolDriver != nullptr) PProtocolDriver->Read(Request(0, 0));
}

void TProbeTag::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    if (PProtocolDriver != nullptr) PProtocolDriver->Write(Request(Count, Offset), Values);
}

void TProbeTag::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                   TTagCommand TagCommand, TProtocolIOResult LastResult,
                                   int32_t Offset) {
    // Thrown before the base class sees the answer, so neither the tag's state nor Answers change.
    if (FailAnswers) throw std::runtime_error("the tag cannot take this answer");
    TPLCTag::TagCommandCallback(Values, ValuesTimeStamp, TagCommand, LastResult, Offset);
    // One counter for every probe tag, atomic because answers may come on different threads; the
    // first answer gets 1.
    static std::atomic<uint64_t> answersTaken{0};
    Answers.push_back(
        {Values, ValuesTimeStamp, TagCommand, LastResult, Offset, IsMainThread(), ++answersTaken});
}

}  // namespace qorvil::test
