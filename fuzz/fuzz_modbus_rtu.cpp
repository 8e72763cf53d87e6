// The Modbus RTU driver's reply path: station byte, PDU, CRC and resynchronisation after bytes
// that fit no reply (layout of an input in modbusreply.h).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modbusreply.h"
#include "scada/modbus/modbusserial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace qorvil;
    static fuzz::TReplyHarness harness(std::make_unique<TModBusRTUDriver>(), nullptr);
    harness.Run({Data, Size});
    return 0;
}
