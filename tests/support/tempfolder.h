#pragma once
// A folder of its own under the system's temporary folder, removed with everything in it when
// the object goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qorvil::test {

class TTempFolder {
public:
    // Prefix starts the folder's name; the rest is made unique.
    explicit TTempFolder(const std::string& Prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (Prefix + "XXXXXX"));
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    ~TTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

}  // namespace qorvil::test
