#include "app/settingsfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "app/messages.h"
#include "app/pagescript.h"
#include "common/exceptions.h"
#include "common/hsutils.h"

namespace qorvil {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view Text) {
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = Text.find_last_not_of(" \t");
    return Text.substr(first, last - first + 1);
}

char LowerASCII(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        if (LowerASCII(A[i]) != LowerASCII(B[i])) return false;
    }
    return true;
}

// The name of a "[SECTION]" line.
std::optional<std::string_view> SectionOf(std::string_view Line) {
    Line = Trim(Line);
    if (!Line.starts_with('[')) return std::nullopt;
    const size_t close = Line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(Line.substr(1, close - 1));
}

bool IsComment(std::string_view Line) {
    Line = Trim(Line);
    return Line.starts_with(';') || Line.starts_with('#');
}

struct TKeyValue {
    std::string_view Key;
    std::string_view Value;
};

// The key and value of a "key=value" line.
std::optional<TKeyValue> KeyValueOf(std::string_view Line) {
    if (IsComment(Line) || SectionOf(Line)) return std::nullopt;
    const size_t equals = Line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return TKeyValue{Trim(Line.substr(0, equals)), Trim(Line.substr(equals + 1))};
}

using TLines = std::vector<TSettingsFile::TLine>;

// The index of the line that holds Key in Section; the first one when it appears more than once.
// Section and Key are without blanks around them, as the file's names are read.
std::optional<size_t> FindKey(const TLines& Lines, std::string_view Section, std::string_view Key) {
    bool inSection = false;
    for (size_t i = 0; i < Lines.size(); ++i) {
        if (const auto section = SectionOf(Lines[i].Text)) {
            inSection = SameName(*section, Section);
        } else if (inSection) {
            const auto entry = KeyValueOf(Lines[i].Text);
            if (entry && SameName(entry->Key, Key)) return i;
        }
    }
    return std::nullopt;
}

// Where a new key of Section goes: after the section's last line that is not blank.
std::optional<size_t> EndOfSection(const TLines& Lines, std::string_view Section) {
    const auto isHeaderOfSection = [&](const TSettingsFile::TLine& Line) {
        const auto section = SectionOf(Line.Text);
        return section && SameName(*section, Section);
    };
    const auto header = std::find_if(Lines.begin(), Lines.end(), isHeaderOfSection);
    if (header == Lines.end()) return std::nullopt;
    const size_t i = static_cast<size_t>(header - Lines.begin());
    size_t end = i + 1;
    for (size_t j = i + 1; j < Lines.size() && !SectionOf(Lines[j].Text); ++j) {
        if (!Trim(Lines[j].Text).empty()) end = j + 1;
    }
    return end;
}

[[noreturn]] void RaiseNotSaved(const std::string& FileName, int Error) {
    throw Exception(
        FillMessage(SSettingsFileNotSaved, {FileName, std::generic_category().message(Error)}));
}

// Names and values must stay within their line and keep their meaning when read back.
void CheckStorable(std::string_view Section, std::string_view Key, std::string_view Value) {
    const auto refuse = [](std::string_view Text) {
        throw Exception(FillMessage(SSettingsTextNotStorable, {Text}));
    };
    constexpr std::string_view LineBreaks = "\r\n";
    if (Section.find_first_of(LineBreaks) != std::string_view::npos ||
        Section.find(']') != std::string_view::npos || Trim(Section).empty()) {
        refuse(Section);
    }
    const std::string_view key = Trim(Key);
    if (key.empty() || key.find_first_of("\r\n=") != std::string_view::npos ||
        key.starts_with('[') || IsComment(key)) {
        refuse(Key);
    }
    if (Value.find_first_of(LineBreaks) != std::string_view::npos) refuse(Value);
}

// A symbolic link is followed, so that saving replaces the file it points to, not the link.
std::string SavePathOf(const std::string& FileName) {
    char resolved[PATH_MAX];
    if (realpath(FileName.c_str(), resolved) != nullptr) return resolved;
    return FileName;
}

// Closes the descriptor when it goes out of scope.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int FD) : FFD(FD) {}
    ~TFileDescriptor() {
        if (FFD >= 0) ::close(FFD);
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    int Get() const { return FFD; }
    // Closes now; answers the error, 0 when none.
    int Close() {
        const int result = ::close(std::exchange(FFD, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int FFD;
};

// Answers the error, 0 when all of Text was written.
int WriteAll(int FD, std::string_view Text) {
    while (!Text.empty()) {
        const ssize_t written = ::write(FD, Text.data(), Text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        Text.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// A new file name beside Path, created exclusively, or -1 with errno set.
int CreateTemporaryBeside(const std::string& Path, std::string& TempPath) {
    static std::atomic<unsigned> Counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        TempPath = Path + "." + std::to_string(::getpid()) + "." +
                   std::to_string(Counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Makes the rename itself durable; a folder that cannot be synced is left as it is.
void SyncFolderOf(const std::string& Path) {
    const size_t slash = Path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : Path.substr(0, slash + 1);
    TFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
}

}  // namespace

TSettingsFile::TSettingsFile(std::string FileName)
    : FFileName(std::move(FileName)), FContent(Load(FFileName, false)) {}

std::string TSettingsFile::PathForExecutable(const std::string& ExePath) {
    const size_t slash = ExePath.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = ExePath.find_last_of('.');
    if (dot != std::string::npos && dot > nameStart) return ExePath.substr(0, dot) + ".ini";
    return ExePath + ".ini";
}

std::string TSettingsSection::ReadString(std::string_view Key, std::string_view Default) const {
    Key = Trim(Key);
    for (const auto& [key, value] : FKeys) {
        if (SameName(key, Key)) return value;
    }
    return std::string(Default);
}

// The page's numbers and the settings' integers follow one rule: plain decimal 32-bit text.
int32_t TSettingsSection::ReadInteger(std::string_view Key, int32_t Default) const {
    return ParseInt32(ReadString(Key, "")).value_or(Default);
}

bool TSettingsSection::ReadBool(std::string_view Key, bool Default) const {
    const std::string text = ReadString(Key, "");
    if (text.empty()) return Default;
    return text.front() == '1';
}

std::vector<TSettingsSection> TSettingsFile::Sections() const {
    std::vector<TSettingsSection> sections;
    std::vector<std::pair<std::string, std::string>> keys;
    std::optional<std::string> name;
    const auto endSection = [&] {
        if (name) sections.emplace_back(*name, std::move(keys));
        keys.clear();
    };
    for (const TLine& line : FContent.Lines) {
        if (const auto section = SectionOf(line.Text)) {
            endSection();
            name = std::string(*section);
        } else if (const auto entry = KeyValueOf(line.Text); entry && name) {
            keys.emplace_back(entry->Key, entry->Value);
        }
    }
    endSection();
    return sections;
}

TSettingsSection TSettingsFile::Section(std::string_view Name) const {
    Name = Trim(Name);
    std::optional<std::string> spelled;
    std::vector<std::pair<std::string, std::string>> keys;
    for (TSettingsSection& part : Sections()) {
        if (!SameName(part.Name(), Name)) continue;
        if (!spelled) spelled = part.Name();
        // Later parts only add keys: the first line of a key wins.
        for (const auto& [key, value] : part.Keys()) keys.emplace_back(key, value);
    }
    return TSettingsSection(spelled.value_or(std::string(Name)), std::move(keys));
}

std::string TSettingsFile::ReadString(std::string_view Section, std::string_view Key,
                                      std::string_view Default) const {
    return this->Section(Section).ReadString(Key, Default);
}

int32_t TSettingsFile::ReadInteger(std::string_view Section, std::string_view Key,
                                   int32_t Default) const {
    return this->Section(Section).ReadInteger(Key, Default);
}

bool TSettingsFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
    return this->Section(Section).ReadBool(Key, Default);
}

void TSettingsFile::WriteString(std::string_view Section, std::string_view Key,
                                std::string_view Value) {
    CheckStorable(Section, Key, Value);
    // Names are stored without the blanks around them, so they are looked up so as well.
    Section = Trim(Section);
    Key = Trim(Key);
    TContent content = Load(FFileName, true);
    TLines& lines = content.Lines;
    if (const auto line = FindKey(lines, Section, Key)) {
        // The key keeps the spelling the file gave it, the line its line end.
        std::string& text = lines[*line].Text;
        text = std::string(KeyValueOf(text)->Key) + "=" + std::string(Value);
    } else {
        const TLine entry{std::string(Key) + "=" + std::string(Value), content.LineEnd};
        if (const auto end = EndOfSection(lines, Section)) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*end), entry);
        } else {
            lines.push_back({"[" + std::string(Section) + "]", content.LineEnd});
            lines.push_back(entry);
        }
    }
    Save(content);
    FContent = std::move(content);
}

void TSettingsFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

// A missing file is empty. Any other failure makes the file empty as well while reading, and
// raises when RaiseOnError: a write must not replace a file it could not read.
TSettingsFile::TContent TSettingsFile::Load(const std::string& FileName, bool RaiseOnError) {
    TFileDescriptor file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    int error = file.Get() < 0 ? errno : 0;
    char buffer[4096];
    while (error == 0) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        if (RaiseOnError && error != ENOENT) RaiseNotSaved(FileName, error);
        return {};
    }

    TContent content;
    std::string_view rest = text;
    if (rest.starts_with(BOM)) {
        content.HasBOM = true;
        rest.remove_prefix(BOM.size());
    }
    size_t crlfBreaks = 0;
    size_t lfBreaks = 0;
    while (!rest.empty()) {
        const size_t lineEnd = rest.find('\n');
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
        // A CR before the LF, or ending the file, belongs to the line end, not to the text.
        const bool cr = line.ends_with('\r');
        if (cr) line.remove_suffix(1);
        const bool lf = lineEnd != std::string_view::npos;
        if (lf) ++(cr ? crlfBreaks : lfBreaks);
        content.Lines.push_back(
            {std::string(line), std::string(cr ? "\r" : "") + (lf ? "\n" : "")});
    }
    // New lines end as most of the file's lines do; LF when there is no line break.
    if (crlfBreaks > lfBreaks) content.LineEnd = "\r\n";
    return content;
}

// Every line is written back with the line end it was read with, so that a line whose text ends
// in CR keeps it, and mixed line ends stay as they were; a line that was the last without a line
// end gets one when lines now follow it.
void TSettingsFile::Save(const TContent& Content) const {
    std::string text(Content.HasBOM ? BOM : "");
    for (size_t i = 0; i < Content.Lines.size(); ++i) {
        const TLine& line = Content.Lines[i];
        text += line.Text;
        text += line.End;
        const bool followed = i + 1 < Content.Lines.size();
        if (followed && !line.End.ends_with('\n')) {
            text += line.End.empty() ? Content.LineEnd : "\n";
        }
    }

    const std::string path = SavePathOf(FFileName);
    std::string tempPath;
    TFileDescriptor temp(CreateTemporaryBeside(path, tempPath));
    if (temp.Get() < 0) RaiseNotSaved(FFileName, errno);
    // The new file keeps the permissions of the one it replaces.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(temp.Get(), old.st_mode & 07777);

    int error = WriteAll(temp.Get(), text);
    if (error == 0 && ::fsync(temp.Get()) != 0) error = errno;
    if (const int closeError = temp.Close(); error == 0) error = closeError;
    if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tempPath.c_str());
        RaiseNotSaved(FFileName, error);
    }
    SyncFolderOf(path);
}

}  // namespace qorvil
