/*
 * Picks the settings file path by checking, in order, for an existing file beside the executable,
 * then for a program that looks uninstalled in a writable folder, and otherwise falls back to the
 * user's configuration folder. Filesystem errors during the checks count as a no.
 */
#include "app/settingspath.h"

#include <unistd.h>

#include <system_error>

#include "app/settingsfile.h"

namespace qorvil {

namespace {

namespace fs = std::filesystem;

// The layout `cmake --install` and the Debian package leave: bin/ and share/qorvilscada/ side by
// side under one prefix.
bool IsInstalled(const fs::path& Executable) {
    // An error while checking reads as not installed.
    std::error_code ignored;
    return fs::is_directory(Executable.parent_path().parent_path() / "share" / "qorvilscada",
                            ignored);
}

// access() tests with the real user and group IDs, not the effective ones.
bool IsWritableFolder(const fs::path& Folder) { return ::access(Folder.c_str(), W_OK) == 0; }

fs::path InConfigFolder(const TUserFolders& Folders) {
    // starts_with('/') rejects both an empty and a relative ConfigHome; e.g. "cfg" gives
    // Home/.config/qorvilscada/qorvilscada.ini.
    const fs::path base = Folders.ConfigHome.starts_with('/') ? fs::path(Folders.ConfigHome)
                                                              : fs::path(Folders.Home) / ".config";
    return base / "qorvilscada" / "qorvilscada.ini";
}

}  // namespace

fs::path SettingsFilePath(const fs::path& Executable, const TUserFolders& Folders) {
    const fs::path besideProgram = TSettingsFile::PathForExecutable(Executable.string());
    std::error_code ignored;
    // An existing file wins even for an installed program.
    if (fs::is_regular_file(besideProgram, ignored)) return besideProgram;
    if (!IsInstalled(Executable) && IsWritableFolder(Executable.parent_path())) {
        return besideProgram;
    }
    return InConfigFolder(Folders);
}

}  // namespace qorvil
