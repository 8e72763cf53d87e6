// The Modbus TCP driver's reply path: header, transaction identifier, length and PDU (layout of
// an input in modbusreply.h). Every request carries transaction identifier 0, so a reply that
// begins 00 00 answers it and any other is taken for a late answer to an earlier request.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modbusreply.h"
#include "scada/modbus/modbustcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace qorvil;
    static auto* const driver = new TModBusTCPDriver();
    static fuzz::TReplyHarness harness(std::unique_ptr<TModBusDriver>(driver),
                                       [] { driver->SetNextTransactionID(0); });
    harness.Run({Data, Size});
    return 0;
}
