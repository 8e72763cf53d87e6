#pragma once
// The scripts the program runs in the operator page, and the reading of the numbers the page
// sends. Page calls carry their arguments as JavaScript string literals, so no value can change
// the script around it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qorvil {

// Text as a double-quoted JavaScript string literal. Backslash, double quote, CR and LF get
// their short escapes; U+2028, U+2029 and the other control characters below 0x20 become
// \uXXXX. Everything else, UTF-8 included, is kept as it is.
std::string JSStringLiteral(std::string_view Text);

// One call of a page function: the name, "(", the arguments as string literals separated by
// ",", ");" - no blanks, e.g. updateMBReg("10","123"); The name is the program's own and is
// taken as it is.
std::string PageCall(std::string_view Function, std::initializer_list<std::string_view> Args);

// A call of a page function the page may not define: made only when it is a function, e.g.
// if(typeof updateMBWrite==="function")updateMBWrite("10","1","OK");
std::string OptionalPageCall(std::string_view Function,
                             std::initializer_list<std::string_view> Args);

// The nearest integer, halves to the even neighbour (2.5 gives 2, 3.5 gives 4, -2.5 gives -2).
// Values beyond the 32-bit range give its nearest limit; NaN gives 0.
int32_t RoundHalfEven(double Value);

// A decimal 32-bit integer: an optional '-' or '+', then digits only, no blanks, within range.
// Anything else gives nullopt.
std::optional<int32_t> ParseInt32(std::string_view Text);
// The same for 64 bits (the page's UTC milliseconds, Date.now()).
std::optional<int64_t> ParseInt64(std::string_view Text);

}  // namespace qorvil
