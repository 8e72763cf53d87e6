#pragma once
// The fixed messages of the desktop program, kept exactly as the system has always worded them.
// Each "%s" is replaced, in order, by the file name, the OS error or the offending text.

namespace qorvil {

inline constexpr const char* SSettingsFileNotSaved = "Cannot save the settings file \"%s\": %s";
inline constexpr const char* SSettingsTextNotStorable =
    "The settings file cannot store the text \"%s\"";
inline constexpr const char* SInvalidRegisterList = "Invalid register list: \"%s\"";

}  // namespace qorvil
