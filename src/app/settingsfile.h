#pragma once
// The program's settings file: classic "[SECTION]" and "key=value" lines. Section and key names
// match without regard to ASCII letter case; blanks around keys and values are not part of them.
// Lines starting with ';' or '#' are comments. Reading never creates the file; every write is
// saved at once, replacing the file in one step (a temporary file in the same folder renamed over
// it), so a crash never leaves a half-written file. Used from one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvil {

// The keys of a section as they were read: names match without regard to ASCII letter case, and
// the first line of a key wins.
class TSettingsSection {
public:
    TSettingsSection() = default;
    TSettingsSection(std::string Name, std::vector<std::pair<std::string, std::string>> Keys)
        : FName(std::move(Name)), FKeys(std::move(Keys)) {}

    // The name as its (first) header spells it.
    const std::string& Name() const { return FName; }
    // Names and values without the blanks around them, in file order.
    const std::vector<std::pair<std::string, std::string>>& Keys() const { return FKeys; }

    // Default when the key is missing.
    std::string ReadString(std::string_view Key, std::string_view Default) const;
    // Default when the key is missing or its text is not a decimal 32-bit integer.
    int32_t ReadInteger(std::string_view Key, int32_t Default) const;
    // True exactly when the text begins with "1"; Default when the key is missing or empty.
    bool ReadBool(std::string_view Key, bool Default) const;

private:
    std::string FName;
    std::vector<std::pair<std::string, std::string>> FKeys;  // in file order
};

class TSettingsFile {
public:
    // Reads the file when it exists; a missing or unreadable file reads as empty.
    explicit TSettingsFile(std::string FileName);

    // The settings file of an executable: its path with the file name's extension replaced by
    // ".ini", or ".ini" appended when the name has none. A dot in a folder name, or a name's
    // leading dot (a hidden file), is no extension.
    static std::string PathForExecutable(const std::string& ExePath);

    const std::string& FileName() const { return FFileName; }

    // Every "[SECTION]" line in file order, each with the keys of its own lines only: a name that
    // heads several parts of the file appears once per part.
    std::vector<TSettingsSection> Sections() const;
    // The section of that name, all its parts read as one.
    TSettingsSection Section(std::string_view Name) const;

    // The value as it stood when the file was last read or written; Default when the key is
    // missing.
    std::string ReadString(std::string_view Section, std::string_view Key,
                           std::string_view Default) const;
    // Default when the key is missing or its text is not a decimal 32-bit integer.
    int32_t ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const;
    // True exactly when the text begins with "1"; Default when the key is missing or empty.
    bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

    // Sets the key and saves the file at once. The file is read again first, so changes others
    // made to it meanwhile are kept; other sections, keys, comments and lines stay in place, a
    // new key goes at the end of its section and a new section at the end of the file. Raises
    // qorvil::Exception naming the file and the OS error when the file cannot be read or saved
    // (the file and this object then keep their previous content), and when a name or value
    // cannot be stored in a line (a line break, '=' in a key, ']' in a section).
    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);

    // One line of the file: its text, and the line end it was read with ("\n", "\r\n", or for
    // a last line without LF "\r" or nothing).
    struct TLine {
        std::string Text;
        std::string End;
    };

private:
    // The file as it was read, line by line; rewritten as it stands.
    struct TContent {
        std::vector<TLine> Lines;
        bool HasBOM = false;         // a UTF-8 byte-order mark before the first line
        std::string LineEnd = "\n";  // for new lines: CR LF in a file whose lines mostly end so
    };

    static TContent Load(const std::string& FileName, bool RaiseOnError);
    void Save(const TContent& Content) const;

    std::string FFileName;
    TContent FContent;
};

}  // namespace qorvil
