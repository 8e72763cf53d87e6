// The settings file: a file of any content is read, every key in it looked up, one key written
// twice and the file read again. Whatever the file holds, the keys must read as a plain reading
// of its lines says, a write must change only its own key's line (or add the key, and its
// section where missing, in the file's line ends), and a second write of the same key must
// change that line instead of adding another.
//
// Layout of an input: the section, the key and the value to write, each ended by a NUL byte;
// the rest is the file. An input with fewer than three NUL bytes is skipped.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pagescript.h"
#include "app/settingsfile.h"
#include "common/exceptions.h"

namespace {

using qorvil::TSettingsFile;

[[noreturn]] void Broken(const std::string& What) {
    std::fprintf(stderr, "Invariant broken: %s\n", What.c_str());
    std::fflush(stderr);
    std::abort();
}

// A folder of its own in memory where the system has one (every write of the file is synced),
// removed at exit.
class TScratchFile {
public:
    TScratchFile() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/qorvil-fuzz-settings-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) Broken("no scratch folder in " + pattern);
        FFolder = pattern;
        FPath = (FFolder / "fuzz.ini").string();
    }
    ~TScratchFile() { std::filesystem::remove_all(FFolder); }
    const std::string& Path() const { return FPath; }

    void Write(std::string_view Text) const {
        std::ofstream(FPath, std::ios::binary | std::ios::trunc)
            .write(Text.data(), static_cast<std::streamsize>(Text.size()));
    }
    std::string Read() const {
        std::ifstream in(FPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path FFolder;
    std::string FPath;
};

// --- a plain reading of the file, to compare the settings file with -------------------------

std::string_view Blankless(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
    return Text;
}

std::string Lower(std::string_view Text) {
    std::string lower(Text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The texts of the file's lines: each without its LF and the one CR before it (a line's own
// text may end in CR too); a last line without LF is kept, without one CR at its end.
std::vector<std::string> LineTexts(std::string_view Text) {
    std::vector<std::string> lines;
    while (!Text.empty()) {
        const size_t end = Text.find('\n');
        std::string_view line = Text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
    }
    return lines;
}

struct TEntry {
    std::string Section;  // as the file spells them, blanks removed
    std::string Key;
    std::string Value;
};
using TNameKey = std::pair<std::string, std::string>;  // lower case

// Every key of every section, the first of each name; lines before a section belong to none.
std::map<TNameKey, TEntry> EntriesOf(std::string_view Text) {
    if (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
    std::map<TNameKey, TEntry> entries;
    std::optional<std::string> section;
    for (std::string_view line : LineTexts(Text)) {
        const std::string_view text = Blankless(line);
        if (text.starts_with('[') && text.find(']') != std::string_view::npos) {
            section = std::string(Blankless(text.substr(1, text.find(']') - 1)));
            continue;
        }
        if (text.starts_with(';') || text.starts_with('#')) continue;
        const size_t equals = line.find('=');
        if (!section || equals == std::string_view::npos) continue;
        TEntry entry{*section, std::string(Blankless(line.substr(0, equals))),
                     std::string(Blankless(line.substr(equals + 1)))};
        entries.try_emplace({Lower(entry.Section), Lower(entry.Key)}, std::move(entry));
    }
    return entries;
}

// --- the checks ------------------------------------------------------------------------------

void ExpectReads(const TSettingsFile& Settings, const std::map<TNameKey, TEntry>& Entries,
                 const char* When) {
    constexpr std::string_view Missing = "\x01missing";
    for (const auto& [name, entry] : Entries) {
        const std::string read = Settings.ReadString(entry.Section, entry.Key, Missing);
        if (read != entry.Value) {
            Broken(std::string(When) + ": [" + entry.Section + "] " + entry.Key + " reads \"" +
                   read + "\" instead of \"" + entry.Value + "\"");
        }
        const int32_t integer = Settings.ReadInteger(entry.Section, entry.Key, -7);
        if (integer != qorvil::ParseInt32(entry.Value).value_or(-7)) {
            Broken(std::string(When) + ": integer of \"" + entry.Value + "\"");
        }
        const bool flag = Settings.ReadBool(entry.Section, entry.Key, true);
        if (flag != (entry.Value.empty() || entry.Value.front() == '1')) {
            Broken(std::string(When) + ": boolean of \"" + entry.Value + "\"");
        }
    }
}

// The line ends a file's own lines have: CRLF when every line break is one, LF when none is;
// none to keep when it has no break or both kinds.
std::optional<std::string_view> LineEndOf(std::string_view Text) {
    size_t crlf = 0;
    size_t lf = 0;
    for (size_t i = Text.find('\n'); i != std::string_view::npos; i = Text.find('\n', i + 1)) {
        ++(i > 0 && Text[i - 1] == '\r' ? crlf : lf);
    }
    if (crlf > 0 && lf == 0) return "\r\n";
    if (lf > 0 && crlf == 0) return "\n";
    return std::nullopt;
}

// After a write: either one line (the key's own) changed, or the old lines are all there in
// their order and unchanged with at most two lines added (the key, and its section where it
// was missing), ending as the file's own lines do.
void ExpectOtherLinesKept(std::string_view Before, std::string_view After) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (Before.starts_with(BOM) != After.starts_with(BOM))
        Broken("a write changed the byte-order mark");
    if (Before.starts_with(BOM)) {
        Before.remove_prefix(BOM.size());
        After.remove_prefix(BOM.size());
    }
    const std::vector<std::string> old = LineTexts(Before);
    const std::vector<std::string> now = LineTexts(After);
    if (now.size() == old.size()) {
        size_t changed = 0;
        for (size_t i = 0; i < old.size(); ++i) changed += old[i] != now[i] ? 1 : 0;
        if (changed > 1) Broken("a write changed " + std::to_string(changed) + " lines");
        return;
    }
    if (now.size() < old.size() || now.size() > old.size() + 2) {
        Broken("a write turned " + std::to_string(old.size()) + " lines into " +
               std::to_string(now.size()));
    }
    size_t next = 0;
    for (const std::string& line : old) {
        while (next < now.size() && now[next] != line) ++next;
        if (next == now.size())
            Broken("a write that added a key changed the line \"" + line + "\"");
        ++next;
    }
    // A last line that ends in a lone CR has a line end of its own, which becomes CR LF when
    // lines follow it; other files keep the line ends they had.
    const std::optional<std::string_view> lineEnd = LineEndOf(Before);
    if (lineEnd && !Before.ends_with('\r') && LineEndOf(After) != lineEnd) {
        Broken("a write changed the file's line ends");
    }
}

void WriteAndCheck(const TScratchFile& File, std::string_view Section, std::string_view Key,
                   std::string_view Value) {
    const std::string before = File.Read();
    const std::map<TNameKey, TEntry> entries = EntriesOf(before);
    TSettingsFile settings(File.Path());
    ExpectReads(settings, entries, "read");
    try {
        settings.WriteString(Section, Key, Value);
    } catch (const qorvil::Exception& E) {
        if (!std::string_view(E.what()).starts_with("The settings file cannot store the text")) {
            Broken(std::string("the write failed: ") + E.what());
        }
        if (File.Read() != before) Broken("a refused write changed the file");
        return;
    }
    const std::string after = File.Read();
    ExpectOtherLinesKept(before, after);

    // Every other key reads as before, in the object that wrote and in the file read anew.
    std::map<TNameKey, TEntry> expected = entries;
    const TNameKey written{Lower(Blankless(Section)), Lower(Blankless(Key))};
    expected.erase(written);
    ExpectReads(settings, expected, "after the write");
    const TSettingsFile reloaded(File.Path());
    ExpectReads(reloaded, expected, "read again");
    if (reloaded.ReadString(Section, Key, "") != Blankless(Value)) {
        Broken("the written key reads \"" + reloaded.ReadString(Section, Key, "") + "\"");
    }

    // Written once more: the same line changes, no line is added.
    settings.WriteString(Section, Key, "second");
    if (LineTexts(File.Read()).size() != LineTexts(after).size()) {
        Broken("a second write of the same key added lines");
    }
    if (TSettingsFile(File.Path()).ReadString(Section, Key, "") != "second") {
        Broken("the second write is not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const TScratchFile file;
    std::string_view input(reinterpret_cast<const char*>(Data), Size);
    std::string_view fields[3];
    for (std::string_view& field : fields) {
        const size_t end = input.find('\0');
        if (end == std::string_view::npos) return 0;
        field = input.substr(0, end);
        input.remove_prefix(end + 1);
    }
    file.Write(input);
    WriteAndCheck(file, fields[0], fields[1], fields[2]);
    return 0;
}
