#pragma once
// The fixed messages of the Modbus driver. Callers and peers compare against these texts, so they
// are kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SRegisterReadLimitOutOfRange =
    "The largest read of registers must be between 1 and 125!";
inline constexpr const char* SBitReadLimitOutOfRange =
    "The largest read of coils or inputs must be between 1 and 2000!";

}  // namespace qorvil
