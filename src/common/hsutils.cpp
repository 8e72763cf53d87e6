/*
 * Integer power, string splitting with a part limit, and %s message filling.
 */
#include "hsutils.h"

namespace qorvil {

namespace {

constexpr size_t MaxPartLength = 255;

std::string CutPart(const std::string& Part) { return Part.substr(0, MaxPartLength); }

}  // namespace

// Square and multiply; unsigned arithmetic wraps modulo 2^32. For Power(3, 5): the low bit gives
// result 3 and base 9, then base 81, then result 243. Exponent 0 gives 1.
uint32_t Power(uint32_t Base, uint32_t Expoent) {
    uint32_t result = 1;
    while (Expoent != 0) {
        if ((Expoent & 1U) != 0) result *= Base;
        Base *= Base;
        Expoent >>= 1U;
    }
    return result;
}

// With Limit 2, "a,b,c" split at "," gives "a" and "b,c"; the last part keeps the rest. A Limit of
// 1 or less gives the whole string. Each part is cut to 255 characters.
std::vector<std::string> ExplodeString(const std::string& Delimiter, const std::string& Str,
                                       int Limit) {
    if (Delimiter.empty()) return {CutPart(Str)};
    std::vector<std::string> parts;
    size_t start = 0;
    while (static_cast<int>(parts.size()) + 1 < Limit) {
        const size_t found = Str.find(Delimiter, start);
        if (found == std::string::npos) break;
        parts.push_back(CutPart(Str.substr(start, found - start)));
        start = found + Delimiter.size();
    }
    parts.push_back(CutPart(Str.substr(start)));
    return parts;
}

// Each %s is replaced by the next argument in order. Arguments left over when no %s remains are
// dropped, and a %s without an argument stays: ("%s of %s", {"a"}) gives "a of %s".
std::string FillMessage(std::string_view Format, std::initializer_list<std::string_view> Args) {
    std::string message;
    for (std::string_view arg : Args) {
        const size_t at = Format.find("%s");
        if (at == std::string_view::npos) break;
        message += Format.substr(0, at);
        message += arg;
        Format.remove_prefix(at + 2);
    }
    message += Format;
    return message;
}

}  // namespace qorvil
