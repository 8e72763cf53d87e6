#pragma once
// Numbers as text and text as numbers, independent of the process locale: the decimal separator
// is always a point and the thousands separator a comma, so that what a tag shows and accepts does
// not change with the machine it runs on.

#include <string>
#include <string_view>

namespace qorvil {

// The default text of a double: the shortest text that reads back as the same double, in plain or
// exponent notation, whichever is shorter ("3.14159", "0.1", "1e+20"). Negative zero gives "0";
// the non-finite values give "NaN", "Inf" and "-Inf".
std::string FloatToStr(double Value);

// Formats Value by a format of placeholders, as a display format of a tag:
//   0        a digit, shown even when it is a leading or trailing zero
//   #        a digit, left out when it is a leading or trailing zero
//   .        the decimal point (the first one; later ones are plain text)
//   ,        before the decimal point: group the integer digits by thousands
//   E+ E- e+ e-   exponent notation; the 0s that follow give the least number of exponent
//            digits; E+ always shows the exponent's sign, E- only a minus
//   "..." '...'   text copied as it stands; any other character is copied too
// Rounding is half away from zero on the decimal digits of the shortest text of Value, so 2.675
// with "0.00" gives 2.68 although the double lies slightly below 2.675.
// Up to three sections separated by ';' apply to positive, negative and zero values: the negative
// section is shown without a minus sign, the zero section applies when the value rounds to zero;
// a missing or empty section falls back to the first. A section without digit placeholders is
// shown as its text alone. A value that rounds to zero is never shown with a minus sign.
// The non-finite values give the texts of FloatToStr.
std::string FormatFloat(std::string_view Format, double Value);

// Reads a decimal number: blanks around it, an optional sign, digits with an optional decimal
// point, an optional exponent ("12.5", " -3e2 ", ".5"). Anything else, including "inf", "nan",
// hexadecimal, thousands separators and a number too large for a double or so small that it
// would read as 0, is refused.
bool TryStrToFloat(std::string_view Text, double& Value);

}  // namespace qorvil
