#pragma once
// Small utilities shared by the tags and the ports.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qorvil {

// Base raised to Expoent by repeated squaring, with wrapping 32-bit multiplication; Power(b, 0)
// = 1.
uint32_t Power(uint32_t Base, uint32_t Expoent);

// Splits Str at each Delimiter into at most Limit parts, the last one holding the rest; each part
// is cut to 255 characters. An empty delimiter gives the whole text as the only part.
std::vector<std::string> ExplodeString(const std::string& Delimiter, const std::string& Str,
                                       int Limit);

// One of the fixed messages with each "%s" replaced, in order, by the next argument.
std::string FillMessage(std::string_view Format, std::initializer_list<std::string_view> Args);

}  // namespace qorvil
