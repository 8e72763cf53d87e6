/*
 * Builds the JavaScript that the bridge runs in the operator's page. Each argument text becomes a
 * double-quoted string literal, the literals are joined into a call of a named function, and that
 * call can be guarded so it only runs when the page defines the function. The file also rounds
 * doubles half to even with clamping to the int32 range, and parses decimal integers that must
 * fill the whole text.
 */
#include "app/pagescript.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qorvil {

namespace {

// U+2028 and U+2029 in UTF-8: line terminators inside a JavaScript string literal.
constexpr std::string_view LineSeparator = "\xE2\x80\xA8";
constexpr std::string_view ParagraphSeparator = "\xE2\x80\xA9";

void AppendUnicodeEscape(std::string& Out, unsigned Code) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    Out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) Out += Hex[(Code >> shift) & 0xF];
}

}  // namespace

std::string JSStringLiteral(std::string_view Text) {
    std::string literal;
    literal.reserve(Text.size() + 2);
    literal += '"';
    for (size_t i = 0; i < Text.size(); ++i) {
        const std::string_view rest = Text.substr(i);
        // The separators are checked before the byte switch because their bytes are all 0x80 or
        // above and would otherwise be copied raw. Both are three bytes long, so i skips two and
        // the loop's ++i steps past the third.
        if (rest.starts_with(LineSeparator) || rest.starts_with(ParagraphSeparator)) {
            AppendUnicodeEscape(literal, rest.starts_with(LineSeparator) ? 0x2028 : 0x2029);
            i += LineSeparator.size() - 1;
            continue;
        }
        const char c = Text[i];
        switch (c) {
            case '\\':
                literal += "\\\\";
                break;
            case '"':
                literal += "\\\"";
                break;
            case '\r':
                literal += "\\r";
                break;
            case '\n':
                literal += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    AppendUnicodeEscape(literal, static_cast<unsigned char>(c));
                } else {
                    literal += c;
                }
        }
    }
    literal += '"';
    return literal;
}

// PageCall("f", {"a", "b"}) gives f("a","b"); and no arguments give f();
std::string PageCall(std::string_view Function, std::initializer_list<std::string_view> Args) {
    std::string script(Function);
    script += '(';
    bool first = true;
    for (std::string_view arg : Args) {
        if (!first) script += ',';
        first = false;
        script += JSStringLiteral(arg);
    }
    script += ");";
    return script;
}

std::string OptionalPageCall(std::string_view Function,
                             std::initializer_list<std::string_view> Args) {
    // A page without the function skips the call instead of raising a ReferenceError.
    return "if(typeof " + std::string(Function) + "===\"function\")" + PageCall(Function, Args);
}

// Worked out without the floating-point environment, whose rounding mode others may change.
int32_t RoundHalfEven(double Value) {
    if (std::isnan(Value)) return 0;
    double nearest = std::round(Value);  // halves away from zero
    // Only exact halves land here, and the result is the nearest even number: 2.5 gives
    // 2*round(1.25) = 2, 3.5 gives 2*round(1.75) = 4, and -2.5 gives -2.
    if (std::fabs(Value - std::trunc(Value)) == 0.5) nearest = 2.0 * std::round(Value / 2.0);
    constexpr double Min = std::numeric_limits<int32_t>::min();
    constexpr double Max = std::numeric_limits<int32_t>::max();
    // The result is clamped before the cast because converting an out-of-range double to int32_t
    // is undefined.
    if (nearest <= Min) return std::numeric_limits<int32_t>::min();
    if (nearest >= Max) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(nearest);
}

namespace {

template <class T>
std::optional<T> ParseDecimal(std::string_view Text) {
    // from_chars takes a '-' but no '+'; a '+' must be followed by a digit, not by a sign.
    if (Text.starts_with('+')) {
        Text.remove_prefix(1);
        if (Text.starts_with('-')) return std::nullopt;
    }
    T value = 0;
    const char* end = Text.data() + Text.size();
    const auto [ptr, error] = std::from_chars(Text.data(), end, value, 10);
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int32_t> ParseInt32(std::string_view Text) { return ParseDecimal<int32_t>(Text); }

std::optional<int64_t> ParseInt64(std::string_view Text) { return ParseDecimal<int64_t>(Text); }

}  // namespace qorvil
