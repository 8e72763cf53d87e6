#pragma once
// The frame check of Modbus RTU: CRC-16 with initial value 0xFFFF and the reflected polynomial
// 0xA001, no final inversion, sent low byte first.

#include <cstdint>
#include <span>

#include "scada/ports/commtypes.h"

namespace qorvil {

// The CRC of Bytes.
uint16_t ModbusCRC16(std::span<const uint8_t> Bytes);

// Computes the CRC over all bytes of Pkg but the last two and stores it there, low byte first;
// answers it. Pkg must already have its final length; one shorter than 2 bytes is left alone
// and answers 0.
uint32_t Calcul_CRC(BYTES& Pkg);

// Whether the last two bytes of Pkg hold, low byte first, the CRC of the bytes before them;
// false for fewer than 2 bytes.
bool Test_CRC(std::span<const uint8_t> Pkg);

}  // namespace qorvil
