#pragma once
// The fixed messages of the platform layer. Callers and peers compare against these texts, so they
// are kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SOutOfMemory = "Out of memory!";
inline constexpr const char* SOutOfBounds = "Out of bounds!";

}  // namespace qorvil
