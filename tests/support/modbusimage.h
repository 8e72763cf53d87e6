#pragma once
// What the Modbus driver tests look at: the answer a request's callback received, and the values
// and update stamps of an area's image ("the image did not change" compares these).

#include <cstdint>
#include <vector>

#include "common/crossdatetime.h"
#include "scada/driver/plcmemorymanager.h"
#include "scada/driver/protocoltypes.h"

namespace qorvil::test {

// The answer the driver hands to a request's callback.
struct TAnswer {
    int Calls = 0;
    TProtocolIOResult Result = TProtocolIOResult::ioNone;
    TArrayOfDouble Values;
    void On(const TArrayOfDouble& V, TDateTime, TTagCommand, TProtocolIOResult R, int32_t) {
        ++Calls;
        Result = R;
        Values = V;
    }
};

// Values and stamps of every block of an area.
struct TImage {
    std::vector<double> Values;
    std::vector<TDateTime> Stamps;
    bool operator==(const TImage&) const = default;
};

inline TImage ImageOf(const TPLCMemoryManager& Area) {
    TImage image;
    for (const auto& block : Area.Blocks) {
        for (int32_t i = 0; i < block->GetSize(); ++i) image.Values.push_back(block->GetValue(i));
        image.Stamps.push_back(block->LastUpdate());
    }
    return image;
}

}  // namespace qorvil::test
