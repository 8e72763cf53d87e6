#pragma once
// A communication tag that records every answer it gets, for tests of the tag base and the driver
// framework. Requests go to the driver whatever AutoRead and AutoWrite say.

#include <vector>

#include "scada/driver/protocoldriver.h"
#include "scada/tags/plctag.h"

namespace qorvil::test {

class TProbeTag final : public TPLCTag {
public:
    struct TAnswer {
        TArrayOfDouble Values;
        TDateTime TimeStamp;
        TTagCommand Command;
        TProtocolIOResult Result;
        int32_t Offset;
        bool InMainThread;
        // Rises with every answer any probe tag takes: the order of answers across tags.
        uint64_t Sequence;
    };

    explicit TProbeTag(TComponent* AOwner = nullptr) : TPLCTag(AOwner) {}
    ~TProbeTag() override { LeaveDriverForDestruction(); }

    std::vector<TAnswer> Answers;
    // When set, every answer raises at once, as a faulty tag's would; the tag never takes one.
    bool FailAnswers = false;
    // Makes the tag N elements long, as a block tag would be; only while not linked.
    void SetElementCount(uint32_t N) { PSize = N; }
    const TArrayOfDouble& RawValues() const { return FRawProtocolValues; }
    uint8_t CurrentWordSize() const { return FCurrentWordSize; }

    void ScanRead() override;
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Read() override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

    using TPLCTag::MyCallBack;

    // Public, so that tests can hand the tag answers directly.
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;

private:
    TTagRec Request(uint32_t Count, uint32_t Offset);
};

}  // namespace qorvil::test
