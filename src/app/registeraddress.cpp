/*
 * Turns the page's register texts into TRegisterAddress values and back, reads and writes register
 * values as decimal text, and sets up a numeric tag from a parsed address. ParseRegisterAddress
 * picks ParsePlain or ParseTyped by whether the text has a colon. The name tables in the anonymous
 * namespace serve both parsing, through Lookup, and CanonicalRegisterText, through NameIn.
 * ParseRegisterValue and FormatRegisterValue switch on the register's type, so an address must be
 * parsed before its values can be read or written. Every refusal passes through Refused or
 * RefusedAddress, which fill the caller's reason only when a string is given.
 */
#include "app/registeraddress.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "app/pagescript.h"
#include "app/substrutils.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {

namespace {

// The exclusive upper bound of the address space: an address plus the words its type covers may
// reach it but not pass it.
constexpr int64_t AddressSpaceSize = 65536;

// Lower-case names only. Lookup compares exactly, so "HR:10" is refused, and CanonicalRegisterText
// reads the same table back through NameIn.
constexpr std::array<std::pair<std::string_view, TRegisterArea>, 4> AreaNames{{
    {"hr", TRegisterArea::hr},
    {"ir", TRegisterArea::ir},
    {"co", TRegisterArea::co},
    {"di", TRegisterArea::di},
}};

// There is no entry for bit, so a TYPE part can never name it and NameIn gives an empty name for
// it; CanonicalRegisterText never asks for that name.
constexpr std::array<std::pair<std::string_view, TRegisterType>, 6> TypeNames{{
    {"u16", TRegisterType::u16},
    {"i16", TRegisterType::i16},
    {"u32", TRegisterType::u32},
    {"i32", TRegisterType::i32},
    {"f32", TRegisterType::f32},
    {"f64", TRegisterType::f64},
}};

// A linear, case-sensitive search by name; nullopt when the name is absent, an empty name
// included.
template <class T, size_t N>
std::optional<T> Lookup(const std::array<std::pair<std::string_view, T>, N>& Names,
                        std::string_view Name) {
    for (const auto& [name, value] : Names) {
        if (name == Name) return value;
    }
    return std::nullopt;
}

// The name the table gives Value.
template <class TTable, class TValue>
std::string_view NameIn(const TTable& Table, TValue Value) {
    for (const auto& [name, value] : Table) {
        if (value == Value) return name;
    }
    // An empty view when Value has no entry, as for TRegisterType::bit in TypeNames.
    return {};
}

// Coils and discrete inputs hold single bits: they default to the bit type and take no TYPE part.
bool IsBitArea(TRegisterArea Area) {
    return Area == TRegisterArea::co || Area == TRegisterArea::di;
}

// The whole of Text as a number of type T; nothing else around it.
template <class T>
std::optional<T> WholeNumber(std::string_view Text) {
    T value{};
    const char* end = Text.data() + Text.size();
    // std::from_chars takes no leading '+' or blanks, and no '-' for an unsigned T; a value beyond
    // T gives result_out_of_range, which is refused here like any other failure.
    const auto [next, error] = std::from_chars(Text.data(), end, value);
    // The check on next refuses trailing text such as "12a"; the empty check refuses "" whatever
    // from_chars reports for it.
    if (Text.empty() || error != std::errc() || next != end) return std::nullopt;
    return value;
}

// Both helpers store the reason only when the caller asked for one; they differ just in the
// optional type they return.
std::optional<double> Refused(std::string* Refusal, std::string Reason) {
    if (Refusal != nullptr) *Refusal = std::move(Reason);
    return std::nullopt;
}

std::optional<TRegisterAddress> RefusedAddress(std::string* Refusal, std::string Reason) {
    if (Refusal != nullptr) *Refusal = std::move(Reason);
    return std::nullopt;
}

// The type part: a type name, for 32- and 64-bit types optionally followed by "ws".
bool ReadType(std::string_view Text, TRegisterAddress& Register) {
    // The suffix is taken off before the lookup and sets LowWordFirst at once; a false result
    // leaves the flag set, but callers then drop the address.
    if (Text.ends_with("ws")) {
        Text.remove_suffix(2);
        Register.LowWordFirst = true;
    }
    const std::optional<TRegisterType> type = Lookup(TypeNames, Text);
    // Example: "u16ws" strips to u16, whose WordCount is 1, so it is refused; "f64ws" gives f64
    // with the low word first.
    if (!type || (Register.LowWordFirst && WordCount(*type) < 2)) return false;
    Register.Type = *type;
    return true;
}

std::optional<TRegisterAddress> ParsePlain(std::string_view Text, std::string* Refusal) {
    // ParseInt32 takes an optional sign, so "+10" is register 10, and "-1" is refused as outside
    // the range rather than as a non-integer.
    const std::optional<int32_t> number = ParseInt32(Text);
    if (!number) return RefusedAddress(Refusal, "is not an integer");
    if (*number < 0 || *number >= AddressSpaceSize) {
        return RefusedAddress(Refusal, "is outside 0 to 65535");
    }
    // The defaults stand: holding register, u16, Plain, high word first.
    TRegisterAddress plain;
    plain.Address = static_cast<uint16_t>(*number);
    return plain;
}

std::optional<TRegisterAddress> ParseTyped(std::string_view Text, std::string* Refusal) {
    const std::vector<std::string_view> parts = SubStrParts(Text, ":");
    const auto notAnAddress = [Refusal] {
        return RefusedAddress(Refusal, "is not a register address");
    };
    // A trailing colon is refused on its own, so "hr:10:" is not taken as a two-part address.
    if (parts.size() < 2 || parts.size() > 3 || Text.ends_with(":")) return notAnAddress();
    TRegisterAddress typed;
    typed.Plain = false;
    const std::optional<TRegisterArea> area = Lookup(AreaNames, parts[0]);
    if (!area) return notAnAddress();
    typed.Area = *area;
    // The type when no TYPE part follows.
    typed.Type = IsBitArea(typed.Area) ? TRegisterType::bit : TRegisterType::u16;
    if (parts.size() == 3 && (IsBitArea(typed.Area) || !ReadType(parts[2], typed))) {
        return notAnAddress();
    }
    // Digits only: no sign, no blanks.
    const std::optional<uint32_t> address =
        parts[1].starts_with('+') ? std::nullopt : WholeNumber<uint32_t>(parts[1]);
    if (!address) return notAnAddress();
    // All words must fit. hr:65534:f32 covers words 65534 and 65535 (65534 + 2 = 65536) and
    // passes; hr:65535:f32 gives 65537 and is refused. The int64 cast keeps the sum from wrapping
    // near the uint32 limit.
    if (*address + static_cast<int64_t>(WordCount(typed.Type)) > AddressSpaceSize) {
        return RefusedAddress(Refusal, "is outside 0 to 65535");
    }
    typed.Address = static_cast<uint16_t>(*address);
    return typed;
}

template <class T>
std::optional<double> IntegerValue(std::string_view Text, std::string* Refusal) {
    // from_chars takes no '+', so one is stripped here; a '-' is left for the signed parse.
    if (Text.starts_with('+')) {
        Text.remove_prefix(1);
        // One sign only: "+-5" is no integer.
        if (Text.starts_with('-')) return Refused(Refusal, "is not an integer");
    }
    // Wider than every type, so that a value beyond the type is told apart from no number.
    const std::optional<int64_t> value = WholeNumber<int64_t>(Text);
    if (!value) return Refused(Refusal, "is not an integer");
    // Example: u16 "-1" and i16 "40000" both parse as int64 but fall outside the type, so each is
    // "out of range".
    if (*value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
        return Refused(Refusal, "is out of range");
    }
    // Every accepted value is at most 32 bits wide, so the double holds it exactly.
    return static_cast<double>(*value);
}

std::optional<double> FloatValue(std::string_view Text, double Largest, std::string* Refusal) {
    // Only JavaScript's own spellings of the non-finite values match, exactly and
    // case-sensitively.
    if (Text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (Text == "Infinity") return std::numeric_limits<double>::infinity();
    if (Text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value = 0;
    const char* end = Text.data() + Text.size();
    const auto [next, error] = std::from_chars(Text.data(), end, value, std::chars_format::general);
    // Empty text, or text left after the number as in "1.5x" or " 1", is no number. This check
    // comes before the error check, so a partial number never counts as out of range.
    if (Text.empty() || next != end) return Refused(Refusal, "is not a number");
    // Other spellings of the non-finite values are not JavaScript's.
    if (error == std::errc() && !std::isfinite(value)) return Refused(Refusal, "is not a number");
    // Text that fits the pattern but overflows a double, such as "1e400", reports
    // result_out_of_range and ends here.
    if (error != std::errc() || std::fabs(value) > Largest) {
        return Refused(Refusal, "is out of range");
    }
    return value;
}

// Any text that rounds to a finite single: the largest single as the page is given it,
// "3.4028235e+38", lies a little above FLT_MAX and comes back as FLT_MAX itself.
std::optional<double> SingleValue(std::string_view Text, std::string* Refusal) {
    // The double read applies every syntax check, so only the single's range remains to settle.
    const std::optional<double> value =
        FloatValue(Text, std::numeric_limits<double>::max(), Refusal);
    constexpr double Largest = std::numeric_limits<float>::max();
    // NaN, the infinities and anything within FLT_MAX pass unchanged, still as a double.
    if (!value || !std::isfinite(*value) || std::fabs(*value) <= Largest) return value;
    // Rounded from the text itself, as a single is read: a value only just beyond FLT_MAX
    // rounds down to it, one further beyond rounds to infinity and is refused.
    float single = 0;
    const auto [next, error] =
        std::from_chars(Text.data(), Text.data() + Text.size(), single, std::chars_format::general);
    if (error != std::errc() || !std::isfinite(single)) return Refused(Refusal, "is out of range");
    return static_cast<double>(single);
}

std::string NonFiniteText(double Value) {
    // Called only for non-finite values, so anything that is not NaN is one of the infinities.
    if (std::isnan(Value)) return "NaN";
    return Value > 0 ? "Infinity" : "-Infinity";
}

// The shortest text that reads back as Value, its exponent written as JavaScript writes it: no
// leading zeros ("1e-7", where the C++ library writes "1e-07").
template <class T>
std::string ShortestText(T Value) {
    char buffer[64];
    // Without a format argument, to_chars writes the shortest text that reads back as the same T,
    // so a float gives fewer digits than the same value as a double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
    std::string text(buffer, result.ptr);
    const size_t exponent = text.find('e');
    if (exponent == std::string::npos) return text;
    size_t digits = exponent + 1;
    // The exponent sign is skipped so the zeros after it can be found; the sign itself stays.
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const size_t firstSignificant = text.find_first_not_of('0', digits);
    // Nothing is erased when the exponent has no nonzero digit, so at least one digit remains.
    // Example: in "1e-07" the '7' is found one place after the leading '0', and only that '0' is
    // dropped.
    if (firstSignificant != std::string::npos) text.erase(digits, firstSignificant - digits);
    return text;
}

}  // namespace

std::string CanonicalRegisterText(const TRegisterAddress& Register) {
    // A plain register carries the defaults hr and u16, so "10" comes out as "hr:10".
    std::string text =
        std::string(NameIn(AreaNames, Register.Area)) + ":" + std::to_string(Register.Address);
    if (Register.Type != TRegisterType::u16 && Register.Type != TRegisterType::bit) {
        text += ":" + std::string(NameIn(TypeNames, Register.Type));
        // Example: "hr:100:f32ws" keeps both the type and the suffix and gives back the same text.
        if (Register.LowWordFirst) text += "ws";
    }
    return text;
}

uint32_t WordCount(TRegisterType Type) {
    switch (Type) {
        case TRegisterType::u32:
        case TRegisterType::i32:
        case TRegisterType::f32:
            return 2;
        case TRegisterType::f64:
            return 4;
        case TRegisterType::u16:
        case TRegisterType::i16:
        case TRegisterType::bit:
            return 1;
    }
    // Reached only for a value outside the enumerators; one word is assumed.
    return 1;
}

uint32_t ReadFunctionOf(TRegisterArea Area) {
    switch (Area) {
        case TRegisterArea::hr:
            // The standard Modbus read function codes: holding registers 3, input registers 4,
            // coils 1, discrete inputs 2.
            return 3;
        case TRegisterArea::ir:
            return 4;
        case TRegisterArea::co:
            return 1;
        case TRegisterArea::di:
            return 2;
    }
    return 3;
}

bool IsWritable(TRegisterArea Area) {
    return Area == TRegisterArea::hr || Area == TRegisterArea::co;
}

std::optional<TRegisterAddress> ParseRegisterAddress(std::string_view Text, std::string* Refusal) {
    // Any colon makes the text typed, so "10" is plain and "hr:10" typed; a malformed typed text
    // is never retried as plain.
    return Text.find(':') == std::string_view::npos ? ParsePlain(Text, Refusal)
                                                    : ParseTyped(Text, Refusal);
}

std::optional<double> ParseRegisterValue(const TRegisterAddress& Register, std::string_view Text,
                                         std::string* Refusal) {
    switch (Register.Type) {
        case TRegisterType::u16:
            return IntegerValue<uint16_t>(Text, Refusal);
        case TRegisterType::i16:
            return IntegerValue<int16_t>(Text, Refusal);
        case TRegisterType::u32:
            return IntegerValue<uint32_t>(Text, Refusal);
        case TRegisterType::i32:
            return IntegerValue<int32_t>(Text, Refusal);
        case TRegisterType::f32:
            return SingleValue(Text, Refusal);
        case TRegisterType::f64:
            return FloatValue(Text, std::numeric_limits<double>::max(), Refusal);
        case TRegisterType::bit:
            // Exactly "0" or "1": "+1", "01" and "true" are refused.
            if (Text == "0" || Text == "1") return Text == "1" ? 1.0 : 0.0;
            return Refused(Refusal, "is not 0 or 1");
    }
    // Reached only for a type outside the enumerators.
    return Refused(Refusal, "is not a number");
}

std::string FormatRegisterValue(const TRegisterAddress& Register, double Value) {
    switch (Register.Type) {
        case TRegisterType::f32:
            if (!std::isfinite(Value)) return NonFiniteText(Value);
            // The value is narrowed to float first, so the text is the shortest one that reads
            // back as the stored single. The double nearest 0.1f prints as "0.1", not as its full
            // double digits.
            return ShortestText(static_cast<float>(Value));
        case TRegisterType::f64:
            if (!std::isfinite(Value)) return NonFiniteText(Value);
            return ShortestText(Value);
        // Covers the four integer types and bit; the cast truncates toward zero.
        default:
            // Integer types give whole numbers well inside 64 bits; a NaN has nothing to say.
            return std::isfinite(Value) ? std::to_string(static_cast<int64_t>(Value)) : "0";
    }
}

std::string ResultText(TProtocolIOResult Result) {
    using IO = TProtocolIOResult;
    // ioTimeOut and ioEmptyPacket share "time-out", and ioIllegalRequest and ioReadOnlyProtocol
    // share "refused request". ioDriverError and any result not listed fall to "driver error".
    switch (Result) {
        case IO::ioOk:
            return "OK";
        case IO::ioNullDriver:
            return "no device";
        case IO::ioTimeOut:
        case IO::ioEmptyPacket:
            return "time-out";
        case IO::ioCommError:
            return "communication error";
        case IO::ioIllegalFunction:
            return "illegal function";
        case IO::ioIllegalRegAddress:
            return "illegal data address";
        case IO::ioIllegalValue:
            return "illegal data value";
        case IO::ioPLCError:
            return "device failure";
        case IO::ioAcknowledge:
            return "acknowledge";
        case IO::ioBusy:
            return "device busy";
        case IO::ioNACK:
            return "negative acknowledge";
        case IO::ioMemoryParityError:
            return "memory parity error";
        case IO::ioGatewayUnavailable:
            return "gateway path unavailable";
        case IO::ioDeviceGatewayFailedToRespond:
            return "gateway target failed to respond";
        case IO::ioIllegalMemoryAddress:
            return "address out of range";
        case IO::ioIllegalRequest:
        case IO::ioReadOnlyProtocol:
            return "refused request";
        default:
            return "driver error";
    }
}

bool IsLinkFailure(TProtocolIOResult Result) {
    using IO = TProtocolIOResult;
    // ioDriverError and ioNullDriver count as link failures too; the device exceptions named in
    // ResultText do not.
    return Result == IO::ioTimeOut || Result == IO::ioEmptyPacket || Result == IO::ioCommError ||
           Result == IO::ioDriverError || Result == IO::ioNullDriver;
}

void ConfigureRegisterTag(TPLCTagNumber& Tag, const TRegisterAddress& Register) {
    // One entry per register type; bit maps to the tag's default type.
    static constexpr std::array<std::pair<TRegisterType, TTagType>, 7> TagTypes{{
        {TRegisterType::u16, TTagType::pttWord},
        {TRegisterType::i16, TTagType::pttSmallInt},
        {TRegisterType::u32, TTagType::pttDWord},
        {TRegisterType::i32, TTagType::pttLongInt},
        {TRegisterType::f32, TTagType::pttFloat},
        {TRegisterType::f64, TTagType::pttDouble},
        {TRegisterType::bit, TTagType::pttDefault},
    }};
    for (const auto& [type, tagType] : TagTypes) {
        // A plain register leaves the tag's element type untouched.
        if (type == Register.Type && !Register.Plain) Tag.SetTagType(tagType);
    }
    // The tags keep the lowest word first; Modbus devices mostly send the highest first.
    const bool highWordFirst = !Register.LowWordFirst;
    // Swap flags are set only for multi-word types. The 32-bit types get SwapWords; f64 gets
    // SwapWords and SwapDWords; one-word types keep the tag's flags. Example: "hr:100:f32" sets
    // SwapWords true, and "hr:100:f32ws" sets it false.
    if (WordCount(Register.Type) >= 2) Tag.SetSwapWords(highWordFirst);
    if (WordCount(Register.Type) == 4) Tag.SetSwapDWords(highWordFirst);
    // The address is set in every case, plain or typed.
    Tag.SetMemAddress(Register.Address);
}

}  // namespace qorvil
