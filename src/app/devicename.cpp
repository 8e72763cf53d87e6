/*
 * Checks and compares device names, and splits section titles and register texts into a device
 * part and the rest, all by ASCII rules that ignore the locale.
 */
#include "app/devicename.h"

namespace qorvil {

namespace {

bool IsAsciiLetter(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsAsciiDigit(char C) { return C >= '0' && C <= '9'; }
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

}  // namespace

bool IsDeviceName(std::string_view Name) {
    // A name is 1 to MaxDeviceNameLength characters, starts with a letter and then holds only
    // letters, digits, '_' and '-'; "2a" fails at once.
    if (Name.empty() || Name.size() > MaxDeviceNameLength || !IsAsciiLetter(Name.front())) {
        return false;
    }
    for (const char c : Name) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool SameDeviceName(std::string_view A, std::string_view B) {
    // Only ASCII letters are folded; other bytes must match exactly.
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
    }
    return true;
}

std::optional<std::string_view> DeviceOfSection(std::string_view Section) {
    constexpr std::string_view Word = "DEVICE";
    if (Section.size() < Word.size() || !SameDeviceName(Section.substr(0, Word.size()), Word)) {
        return std::nullopt;
    }
    // "[DEVICE]" alone is a device section without a name.
    const std::string_view rest = Section.substr(Word.size());
    const size_t name = rest.find_first_not_of(" \t");
    // A blank after "DEVICE" makes the rest a name: "DEVICE  pump" gives "pump".
    if (name == 0) return std::nullopt;  // another word, such as "DEVICES"
    return name == std::string_view::npos ? std::string_view{} : rest.substr(name);
}

std::optional<TDeviceRegisterText> SplitDeviceRegister(std::string_view Text) {
    const size_t slash = Text.find('/');
    // Without a slash the device part is empty and the whole text is the register.
    if (slash == std::string_view::npos) return TDeviceRegisterText{{}, Text};
    const std::string_view device = Text.substr(0, slash);
    // A bad name before the slash, such as the empty one in "/40001", refuses the whole text.
    if (!IsDeviceName(device)) return std::nullopt;
    return TDeviceRegisterText{device, Text.substr(slash + 1)};
}

}  // namespace qorvil
