#pragma once
// The fixed messages of the field stack. Callers and peers compare against these texts, so they
// are kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SOutOfMemory = "Out of memory!";
inline constexpr const char* SOutOfBounds = "Out of bounds!";
inline constexpr const char* SThreadSuspended = "The thread is suspended?";
inline constexpr const char* SUpdateThreadWrongOwner =
    "The component owner of the update thread must be a protocol driver!";
inline constexpr const char* SThreadDoesNotRespondToInit =
    "The thread does not respond to the INIT command";
inline constexpr const char* SSizeMustBeAtLeastOne = "The size must be at least 1!";
inline constexpr const char* SCommPortActive =
    "Cannot change the communication port properties while it's active!";
inline constexpr const char* SInvalidProtocolDriver = "The component is not a valid protocol driver";

inline constexpr const char* SCannotRebuildTagID =
    "Cannot rebuild the tag identification (TagID).";
inline constexpr const char* STagManagerInUse =
    "The tag manager cannot be destroyed while it's in use!";

inline constexpr const char* SScanableTagInterfaceNotSupported =
    "The IScanableTagInterface Interface isn't supported!";
inline constexpr const char* STagAlreadyLinked =
    "This Tag already linked with this protocol driver!";
inline constexpr const char* SNoTagBuilderTool =
    "This protocol driver do not have a Tag Builder tool defined.";
inline constexpr const char* SRegisterReadLimitOutOfRange =
    "The largest read of registers must be between 1 and 125!";
inline constexpr const char* SBitReadLimitOutOfRange =
    "The largest read of coils or inputs must be between 1 and 2000!";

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

inline constexpr const char* SSerialPortNotExists = "Serial port does not exists!";
inline constexpr const char* SInvalidMode = "Invalid mode!";

inline constexpr const char* SInvalidIPv4Address = "The address \"%s\" is not a valid IPv4 address";
inline constexpr const char* SPortOutOfRange = "The port value must be between 1 and 65535!";

// The desktop program's messages; each "%s" is replaced, in order, by the file name, the OS
// error or the offending text.
inline constexpr const char* SSettingsFileNotSaved = "Cannot save the settings file \"%s\": %s";
inline constexpr const char* SSettingsTextNotStorable =
    "The settings file cannot store the text \"%s\"";
inline constexpr const char* SInvalidRegisterList = "Invalid register list: \"%s\"";

}  // namespace qorvil
