#pragma once
// The fixed messages of the tags. Callers and peers compare against these texts, so they are
// kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SMinLimitNotBelowMax = "The minimum value must be less than maximum!";
inline constexpr const char* SMaxLimitNotAboveMin =
    "The maximum value must be greater than minimum!";
inline constexpr const char* SInvalidValue = "Invalid value!";
inline constexpr const char* SNoBitMapperTool = "None bit mapper tool has been assigned!";
inline constexpr const char* SInvalidType = "Invalid type!";
inline constexpr const char* SQueueAsOwnItem = "Impossible add the queue as a queue item!";
inline constexpr const char* SNoElementMapperTool = "None element mapper tool has been assigned!";
inline constexpr const char* SStringSizeOutOfBounds = "String size out of bounds!";
inline constexpr const char* SByteSizeSevenOrEight = "The byte size can be 7 or 8 only!";
inline constexpr const char* SStringEncodingUnavailable =
    "The string encoding is not available on this system!";

}  // namespace qorvil
