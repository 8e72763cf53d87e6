/*
 * Computes the Modbus RTU CRC over a byte span; Calcul_CRC writes it into a frame's last two
 * bytes, and Test_CRC recomputes it to check them.
 */
#include "scada/modbus/crc16utils.h"

namespace qorvil {

uint16_t ModbusCRC16(std::span<const uint8_t> Bytes) {
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : Bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Shifts out one bit, folding in the polynomial when that bit was 1, so one byte is
            // consumed least significant bit first.
            crc = (crc & 1U) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                                  : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint32_t Calcul_CRC(BYTES& Pkg) {
    if (Pkg.size() < 2) return 0;
    // For an 8-byte frame, the CRC covers bytes 0 to 5 and lands in bytes 6 and 7.
    const uint16_t crc = ModbusCRC16(std::span(Pkg).first(Pkg.size() - 2));
    Pkg[Pkg.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
    Pkg[Pkg.size() - 1] = static_cast<uint8_t>(crc >> 8);
    return crc;
}

bool Test_CRC(std::span<const uint8_t> Pkg) {
    if (Pkg.size() < 2) return false;
    const uint16_t crc = ModbusCRC16(Pkg.first(Pkg.size() - 2));
    return Pkg[Pkg.size() - 2] == (crc & 0xFF) && Pkg[Pkg.size() - 1] == (crc >> 8);
}

}  // namespace qorvil
