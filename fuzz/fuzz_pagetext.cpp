// The page bridge's text handling, without the browser: register lists as activate_mbregs
// sends them, register and integer texts, values to write, and the page calls the program makes.
//
// Layout of an input: NUL-separated texts: a register list, a register, a value for it, then
// the arguments of one page call (any number, the last one running to the end).
//
// What must hold:
// - a register list is accepted exactly when each of its parts is a register text, perhaps
//   after a device name and a slash, and then becomes one tag per part, named back to the page
//   as it wrote the part (a plain number by its value, after the device name as written), each
//   found again by its register;
// - an integer text is read exactly when it is an optional sign and decimal digits within the
//   32-bit range, and a plain register is that integer within 0 .. 65535;
// - a value the register accepts, written back as text for the page, reads back as the same
//   value;
// - a page call is one call of the function with string literals holding exactly the
//   arguments, and no line break of the script's language inside them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/devicename.h"
#include "app/modbusreglist.h"
#include "app/pagescript.h"
#include "app/registeraddress.h"
#include "app/substrutils.h"
#include "common/component.h"
#include "common/exceptions.h"

namespace {

using namespace qorvil;

[[noreturn]] void Broken(const std::string& What) {
    std::fprintf(stderr, "Invariant broken: %s\n", What.c_str());
    std::fflush(stderr);
    std::abort();
}

// Longest register list turned into tags per input; longer ones are only checked.
constexpr size_t MaxListTags = 64;

void CheckRegisterList(std::string_view List) {
    const std::vector<std::string_view> parts = SubStrParts(List, "|");
    // A part is a register text, perhaps after a device name and a slash.
    const auto registerOf = [](std::string_view Part) -> std::optional<TRegisterAddress> {
        const std::optional<TDeviceRegisterText> text = SplitDeviceRegister(Part);
        return text ? ParseRegisterAddress(text->Register) : std::nullopt;
    };
    bool allParse = true;
    for (std::string_view part : parts) allParse = allParse && registerOf(part);
    bool accepted = true;
    try {
        TMBRegList::CheckRegisterList(List);
    } catch (const Exception&) {
        accepted = false;
    }
    if (accepted != allParse) Broken("a register list accepted against its parts");
    if (!accepted || parts.size() > MaxListTags) return;

    TComponent owner(nullptr);
    TMBRegList list;
    list.FreeOnDelete = true;
    list.StartReadMBRegs(List, &owner, false);
    if (list.Count() != static_cast<int32_t>(parts.size())) Broken("a part made no tag");
    for (size_t i = 0; i < parts.size(); ++i) {
        const TRegisterAddress address = *registerOf(parts[i]);
        auto* tag = dynamic_cast<TPLCTagNumber*>(list.Items(static_cast<int32_t>(i)));
        if (tag == nullptr) Broken("a part made no numeric tag");
        const std::string_view device = SplitDeviceRegister(parts[i])->Device;
        const std::string number = std::to_string(address.Address);
        const std::string named = !address.Plain   ? std::string(parts[i])
                                  : device.empty() ? number
                                                   : std::string(device) + "/" + number;
        if (list.RegisterTextOf(*tag) != named) {
            Broken("\"" + std::string(parts[i]) + "\" is named \"" + list.RegisterTextOf(*tag) +
                   "\"");
        }
        const TPLCTagNumber* found = list.LocateMBReg(address);
        if (found == nullptr || !list.RegisterOf(*found).SameRegister(address)) {
            Broken("\"" + std::string(parts[i]) + "\" is not found again");
        }
    }
    list.Clear();
}

// A decimal 32-bit integer, read digit by digit.
std::optional<int32_t> PlainInteger(std::string_view Text) {
    bool negative = false;
    if (!Text.empty() && (Text.front() == '+' || Text.front() == '-')) {
        negative = Text.front() == '-';
        Text.remove_prefix(1);
    }
    if (Text.empty()) return std::nullopt;
    int64_t magnitude = 0;
    for (const char c : Text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > int64_t{1} << 31) return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

void CheckIntegerAndRegister(std::string_view Text) {
    const std::optional<int32_t> integer = ParseInt32(Text);
    if (integer != PlainInteger(Text)) Broken("\"" + std::string(Text) + "\" read as integer");
    const std::optional<TRegisterAddress> address = ParseRegisterAddress(Text);
    if (address && address->Plain &&
        (!integer || *integer != static_cast<int32_t>(address->Address))) {
        Broken("plain register \"" + std::string(Text) + "\" is not its integer");
    }
    if (integer && *integer >= 0 && *integer <= 0xFFFF && (!address || !address->Plain)) {
        Broken("register number \"" + std::string(Text) + "\" refused");
    }
}

// The same value as the register holds it: a 32-bit float is sent as one, so texts that round
// to the same single (1e-50 and -0 both to zero) are the same value.
bool SameValue(const TRegisterAddress& Register, double A, double B) {
    if (std::isnan(A) || std::isnan(B)) return std::isnan(A) && std::isnan(B);
    if (Register.Type == TRegisterType::f32) {
        const float a = static_cast<float>(A);
        const float b = static_cast<float>(B);
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    return std::memcmp(&A, &B, sizeof A) == 0;
}

void CheckValue(std::string_view RegisterText, std::string_view ValueText) {
    const std::optional<TRegisterAddress> address = ParseRegisterAddress(RegisterText);
    if (!address) return;
    const std::optional<double> value = ParseRegisterValue(*address, ValueText);
    if (!value) return;
    const std::string shown = FormatRegisterValue(*address, *value);
    const std::optional<double> again = ParseRegisterValue(*address, shown);
    if (!again || !SameValue(*address, *again, *value)) {
        Broken("\"" + std::string(ValueText) + "\" shown as \"" + shown +
               "\" reads back otherwise");
    }
}

// Reads one double-quoted string literal at Script[Pos], leaving Pos behind it; the escapes are
// those of the script language. Nullopt for a literal that does not close on its line.
std::optional<std::string> ReadLiteral(std::string_view Script, size_t& Pos) {
    if (Pos >= Script.size() || Script[Pos] != '"') return std::nullopt;
    std::string text;
    for (++Pos; Pos < Script.size(); ++Pos) {
        const char c = Script[Pos];
        const std::string_view rest = Script.substr(Pos);
        if (c == '\n' || c == '\r' || rest.starts_with("\xE2\x80\xA8") ||
            rest.starts_with("\xE2\x80\xA9")) {
            return std::nullopt;  // a line break ends the script's line inside the literal
        }
        if (c == '"') {
            ++Pos;
            return text;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++Pos >= Script.size()) return std::nullopt;
        switch (Script[Pos]) {
            case '\\':
            case '"':
                text += Script[Pos];
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 'u': {
                const std::string_view digits = Script.substr(Pos + 1, 4);
                if (digits.size() != 4 ||
                    digits.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
                    return std::nullopt;
                }
                const auto code =
                    static_cast<unsigned>(std::stoul(std::string(digits), nullptr, 16));
                Pos += 4;
                if (code < 0x80) {
                    text += static_cast<char>(code);
                } else if (code == 0x2028 || code == 0x2029) {
                    text += code == 0x2028 ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
                } else {
                    return std::nullopt;  // the program escapes nothing else this way
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The arguments of Script when it is exactly Function(literal,...,literal); and nothing else.
std::optional<std::vector<std::string>> CallArguments(std::string_view Script,
                                                      std::string_view Function) {
    const std::string head = std::string(Function) + "(";
    if (!Script.starts_with(head) || !Script.ends_with(");")) return std::nullopt;
    std::vector<std::string> args;
    size_t pos = head.size();
    const size_t end = Script.size() - 2;
    while (pos < end) {
        if (!args.empty() && Script[pos++] != ',') return std::nullopt;
        std::optional<std::string> arg = ReadLiteral(Script, pos);
        if (!arg) return std::nullopt;
        args.push_back(std::move(*arg));
    }
    if (pos != end) return std::nullopt;
    return args;
}

// The calls the program makes: updateTxt with one argument, updateMBReg with two, and
// updateMBWrite with three, made only when the page defines it.
void CheckPageCall(const std::vector<std::string_view>& Args) {
    std::string_view a[3];
    const size_t count = std::min<size_t>(Args.size(), 3);
    std::copy_n(Args.begin(), count, a);
    std::string script;
    std::string_view function;
    std::string_view guard;
    switch (count) {
        case 0:
            function = "updateTxt";
            script = PageCall(function, {});
            break;
        case 1:
            function = "updateTxt";
            script = PageCall(function, {a[0]});
            break;
        case 2:
            function = "updateMBReg";
            script = PageCall(function, {a[0], a[1]});
            break;
        default:
            function = "updateMBWrite";
            guard = "if(typeof updateMBWrite===\"function\")";
            script = OptionalPageCall(function, {a[0], a[1], a[2]});
    }
    std::string_view call = script;
    if (!call.starts_with(guard)) Broken("an optional call without its guard: " + script);
    call.remove_prefix(guard.size());
    const std::optional<std::vector<std::string>> args = CallArguments(call, function);
    if (!args) Broken("not one call: " + script);
    if (args->size() != count) Broken("a call with another number of arguments: " + script);
    for (size_t i = 0; i < count; ++i) {
        if ((*args)[i] != a[i]) Broken("an argument changed in: " + script);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::string_view input(reinterpret_cast<const char*>(Data), Size);
    std::vector<std::string_view> fields;
    for (size_t end = input.find('\0'); end != std::string_view::npos; end = input.find('\0')) {
        fields.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    fields.push_back(input);
    fields.resize(std::max<size_t>(fields.size(), 3));

    CheckRegisterList(fields[0]);
    CheckIntegerAndRegister(fields[1]);
    CheckValue(fields[1], fields[2]);
    CheckPageCall({fields.begin() + 3, fields.end()});
    return 0;
}
