#pragma once
// Where the program keeps its settings file.
//
// A copy of the program in a folder of its own (a build tree, a folder an integrator unpacked)
// keeps it beside the executable, as "qorvilscada.ini". An installed program, one with a
// "share/qorvilscada" beside the folder of its executable (/usr/bin and /usr/share/qorvilscada),
// never makes a file beside itself, whoever runs it: its folder holds other programs, and root
// could write there. It reads a file an administrator put beside it, and otherwise keeps the
// settings in the user's configuration folder.

#include <filesystem>
#include <string>

namespace qorvil {

// The user's folders the settings may go to: $XDG_CONFIG_HOME and $HOME as the environment gives
// them (either may be empty).
struct TUserFolders {
    std::string ConfigHome;
    std::string Home;
};

// The settings file of the program at Executable (an absolute path), looking at the folders
// around it as they are now:
// - the file beside the executable (TSettingsFile::PathForExecutable) when it exists;
// - otherwise that same path when the program is not installed and its folder is writable;
// - otherwise "qorvilscada/qorvilscada.ini" in Folders.ConfigHome, or in Folders.Home +
//   "/.config" when ConfigHome is empty or not an absolute path.
std::filesystem::path SettingsFilePath(const std::filesystem::path& Executable,
                                       const TUserFolders& Folders);

}  // namespace qorvil
