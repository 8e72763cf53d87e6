/*
 * Splits text at each occurrence of a delimiter into views. The count and indexed-part lookups are
 * built on that one split, so all three agree on what a part is.
 */
#include "app/substrutils.h"

namespace qorvil {

std::vector<std::string_view> SubStrParts(std::string_view S, std::string_view Delim) {
    std::vector<std::string_view> parts;
    while (!S.empty()) {
        // An empty delimiter would be found at every position without consuming anything.
        const size_t at = Delim.empty() ? std::string_view::npos : S.find(Delim);
        if (at == std::string_view::npos) {
            parts.push_back(S);
            break;
        }
        parts.push_back(S.substr(0, at));
        // Dropping the delimiter with its part means "a|" leaves S empty, so the loop ends without
        // a trailing empty part, while "|a" first yields an empty part.
        S.remove_prefix(at + Delim.size());
    }
    return parts;
}

void SubStrEx(std::string_view S, int32_t Index, std::string_view Delim, std::string& Subs,
              int32_t& Count) {
    const std::vector<std::string_view> parts = SubStrParts(S, Delim);
    Count = static_cast<int32_t>(parts.size());
    // Index counts from 1: "10|11|12" with Index 2 gives "11" and Count 3, while Index 0 or 4
    // gives an empty Subs.
    if (Index >= 1 && Index <= Count) {
        Subs.assign(parts[static_cast<size_t>(Index) - 1]);
    } else {
        Subs.clear();
    }
}

int32_t SubStrCount(std::string_view S, std::string_view Delim) {
    return static_cast<int32_t>(SubStrParts(S, Delim).size());
}

std::string SubStr(std::string_view S, int32_t Index, std::string_view Delim) {
    std::string subs;
    int32_t count = 0;
    SubStrEx(S, Index, Delim, subs, count);
    return subs;
}

}  // namespace qorvil
