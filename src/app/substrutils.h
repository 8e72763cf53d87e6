#pragma once
// Cutting a text into the parts between delimiters, as the page sends register lists
// ("10|11|12"). A trailing delimiter adds no part; an empty first or middle part counts. A
// delimiter of several characters separates only where the whole delimiter text occurs; an
// empty delimiter never occurs, so a non-empty text is then one part.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorvil {

// All parts of S, in order; none for an empty S. The views point into S.
std::vector<std::string_view> SubStrParts(std::string_view S, std::string_view Delim);

// Count := number of parts of S; Subs := part number Index (from 1), or empty when Index < 1
// or Index > Count.
void SubStrEx(std::string_view S, int32_t Index, std::string_view Delim, std::string& Subs,
              int32_t& Count);
// The Count of SubStrEx.
int32_t SubStrCount(std::string_view S, std::string_view Delim);
// The Subs of SubStrEx.
std::string SubStr(std::string_view S, int32_t Index, std::string_view Delim);

}  // namespace qorvil
