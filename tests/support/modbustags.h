#pragma once
// What the Modbus driver tests share to set up: numeric tags on a driver, and the names of the
// typed cases (one per framing or transport).

#include <cstdint>
#include <memory>
#include <string>

#include "scada/driver/protocoldriver.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil::test {

struct TNumberTagSetup {
    uint32_t Station = 1;
    uint32_t ReadFunction = 3;
    uint32_t Address = 0;
    uint32_t RefreshTime = 5;  // milliseconds
    uint32_t WriteFunction = 0;
    TTagType Type = TTagType::pttDefault;
    bool SyncWrites = false;
};

// A numeric tag as Setup describes it, registered with Driver once everything else is set.
inline std::unique_ptr<TPLCTagNumber> NumberTagOn(TProtocolDriver& Driver,
                                                  const TNumberTagSetup& Setup) {
    auto tag = std::make_unique<TPLCTagNumber>(nullptr);
    tag->SetPLCStation(Setup.Station);
    tag->SetMemAddress(Setup.Address);
    tag->SetMemReadFunction(Setup.ReadFunction);
    tag->SetMemWriteFunction(Setup.WriteFunction);
    tag->SetTagType(Setup.Type);
    tag->SetRefreshTime(Setup.RefreshTime);
    tag->SetSyncWrites(Setup.SyncWrites);
    tag->SetProtocolDriver(&Driver);
    return tag;
}

// Names typed test cases by their type's Name ("Tcp", "Rtu").
struct TTypeNames {
    template <class T>
    static std::string GetName(int) {
        return T::Name;
    }
};

}  // namespace qorvil::test
