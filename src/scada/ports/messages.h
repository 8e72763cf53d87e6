#pragma once
// The fixed messages of the ports. Callers and peers compare against these texts, so they are
// kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SThreadDoesNotRespondToInit =
    "The thread does not respond to the INIT command";
inline constexpr const char* SCommPortActive =
    "Cannot change the communication port properties while it's active!";
inline constexpr const char* SInvalidProtocolDriver =
    "The component is not a valid protocol driver";
inline constexpr const char* SSerialPortNotExists = "Serial port does not exists!";
inline constexpr const char* SInvalidMode = "Invalid mode!";
inline constexpr const char* SInvalidIPv4Address = "The address \"%s\" is not a valid IPv4 address";
inline constexpr const char* SPortOutOfRange = "The port value must be between 1 and 65535!";

}  // namespace qorvil
