/*
 * Formats doubles by a format string in stages. ToDecimal turns the magnitude into its shortest
 * decimal digits and a decimal point position, and ParseSection splits one section into pieces and
 * placeholder counts. FixedDigits or ScientificDigits then round those digits to the placeholders,
 * and Render lays them over the pieces. FormatFloat picks the positive, negative or zero section
 * and adds the minus sign, while FloatToStr and TryStrToFloat go through std::to_chars and
 * std::from_chars, which ignore the locale.
 */
#include "numberformat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace qorvil {

namespace {

std::string NonFiniteText(double Value) {
    if (std::isnan(Value)) return "NaN";
    return Value < 0 ? "-Inf" : "Inf";
}

// A non-negative decimal number: 0.Digits x 10^Point. Digits has no leading or trailing zeros
// and is empty for zero.
struct TDecimal {
    std::string Digits;
    // For example, 12.5 is Digits "125" with Point 2, and 0.05 is Digits "5" with Point -1.
    int Point = 0;

    bool IsZero() const { return Digits.empty(); }
    // The digit whose place value is 10^(Point - 1 - Index); 0 outside the significant digits.
    char DigitAt(int Index) const {
        return Index >= 0 && Index < static_cast<int>(Digits.size()) ? Digits[Index] : '0';
    }
};

void StripTrailingZeros(TDecimal& D) {
    while (!D.Digits.empty() && D.Digits.back() == '0') D.Digits.pop_back();
    // Resetting Point gives zero a single form: empty Digits and Point 0.
    if (D.Digits.empty()) D.Point = 0;
}

// The shortest decimal digits that read back as Magnitude (finite, not negative).
TDecimal ToDecimal(double Magnitude) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, Magnitude, std::chars_format::scientific);
    // "d.ddde+XX" or "de-XX"
    const std::string_view s(text, static_cast<size_t>(end - text));
    const size_t e = s.find('e');
    TDecimal D;
    for (char c : s.substr(0, e)) {
        if (c != '.') D.Digits += c;
    }
    // The exponent is one more than the scientific one: "1.25e+01" becomes "125" with Point 2,
    // that is 0.125 x 10^2.
    D.Point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
    // Zero arrives as "0e+00", and its digit "0" is erased here, so it ends with empty Digits.
    D.Digits.erase(0, std::min(D.Digits.find_first_not_of('0'), D.Digits.size()));
    StripTrailingZeros(D);
    return D;
}

// Keeps the first Keep digits, rounding half away from zero; Keep may be 0 or negative, when the
// value is rounded at a place above its first digit.
void KeepDigits(TDecimal& D, int Keep) {
    if (Keep >= static_cast<int>(D.Digits.size())) return;
    if (Keep < 0) {
        // The rounding place lies above the first digit, so the value is under half a unit there:
        // 0.0004 with "0.00" has Point -3 and Keep -1, and becomes zero.
        D = {};
        return;
    }
    // With Keep 0 the first digit alone decides: 0.005 with "0.00" gives Keep 0, rounds up and
    // becomes "1" with Point -1, which is 0.01.
    const bool roundUp = D.Digits[static_cast<size_t>(Keep)] >= '5';
    D.Digits.resize(static_cast<size_t>(Keep));
    if (roundUp) {
        int i = Keep - 1;
        // The carry runs left through the nines: 9.96 with "0.0" keeps "99" of "996", the carry
        // turns it into "00", and the leading "1" below raises Point, which gives 10.
        while (i >= 0 && D.Digits[static_cast<size_t>(i)] == '9') {
            D.Digits[static_cast<size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            D.Digits.insert(D.Digits.begin(), '1');
            ++D.Point;
        } else {
            ++D.Digits[static_cast<size_t>(i)];
        }
    }
    // A carry leaves zeros behind, such as "100", which this trims to "1".
    StripTrailingZeros(D);
}

// ---------------------------------------------------------------------------------------------
// One section of a format, taken apart.

struct TPiece {
    enum class TKind { IntegerDigit, FractionDigit, Point, Exponent, Text };
    TKind Kind;
    std::string Text;  // Text: the text; Exponent: "E" or "e"
};

struct TSectionLayout {
    std::vector<TPiece> Pieces;
    int IntegerPlaceholders = 0;
    // In "#,#00" the placeholders are # # 0 0, the first 0 is at index 2, and so two digits are
    // always shown.
    int MinIntegerDigits = 0;  // placeholders from the first 0 up to the decimal point
    int FractionPlaceholders = 0;
    // In "0.#0#" there are three fraction placeholders and the last 0 is the second, so at least
    // two fraction digits are kept.
    int MinFractionDigits = 0;  // fraction placeholders up to the last 0
    bool Thousands = false;
    bool Scientific = false;
    bool ExponentPlus = false;
    int ExponentDigits = 0;

    bool HasDigits() const { return IntegerPlaceholders + FractionPlaceholders > 0; }
};

bool IsPlaceholder(char C) { return C == '0' || C == '#'; }

TSectionLayout ParseSection(std::string_view Format) {
    using TKind = TPiece::TKind;
    TSectionLayout L;
    bool seenPoint = false;
    int firstIntegerZero = -1;
    size_t i = 0;
    while (i < Format.size()) {
        const char c = Format[i];
        if (c == '"' || c == '\'') {
            const size_t close = Format.find(c, i + 1);
            const size_t end = close == std::string_view::npos ? Format.size() : close;
            L.Pieces.push_back({TKind::Text, std::string(Format.substr(i + 1, end - i - 1))});
            // An unclosed quote takes the rest of the section as text.
            i = end == Format.size() ? end : end + 1;
            continue;
        }
        // Once the exponent has been read, later placeholders, points and commas fall through to
        // plain text.
        if (IsPlaceholder(c) && !L.Scientific) {
            if (seenPoint) {
                ++L.FractionPlaceholders;
                if (c == '0') L.MinFractionDigits = L.FractionPlaceholders;
                L.Pieces.push_back({TKind::FractionDigit, {}});
            } else {
                if (c == '0' && firstIntegerZero < 0) firstIntegerZero = L.IntegerPlaceholders;
                ++L.IntegerPlaceholders;
                L.Pieces.push_back({TKind::IntegerDigit, {}});
            }
        } else if (c == '.' && !seenPoint && !L.Scientific) {
            seenPoint = true;
            L.Pieces.push_back({TKind::Point, {}});
        } else if (c == ',' && !L.Scientific) {
            // A comma is never copied: before the point it turns grouping on, and after it, it is
            // dropped.
            if (!seenPoint) L.Thousands = true;
        } else if ((c == 'E' || c == 'e') && !L.Scientific && L.HasDigits() &&
                   i + 1 < Format.size() && (Format[i + 1] == '+' || Format[i + 1] == '-')) {
            // E starts an exponent only after a digit placeholder and when followed by a sign;
            // otherwise it is text.
            L.Scientific = true;
            L.ExponentPlus = Format[i + 1] == '+';
            i += 2;
            // Both 0 and # after the sign count as exponent digits.
            while (i < Format.size() && IsPlaceholder(Format[i])) {
                ++L.ExponentDigits;
                ++i;
            }
            L.Pieces.push_back({TKind::Exponent, std::string(1, c)});
            continue;
        } else {
            L.Pieces.push_back({TKind::Text, std::string(1, c)});
        }
        ++i;
    }
    if (firstIntegerZero >= 0) L.MinIntegerDigits = L.IntegerPlaceholders - firstIntegerZero;
    // A format such as ".00" still shows the integer digits, just before the decimal point.
    if (L.IntegerPlaceholders == 0 && L.FractionPlaceholders > 0) {
        // The Point piece exists here, because fraction placeholders are only counted after the
        // point.
        const auto point = std::find_if(L.Pieces.begin(), L.Pieces.end(),
                                        [](const TPiece& p) { return p.Kind == TKind::Point; });
        L.Pieces.insert(point, {TKind::IntegerDigit, {}});
        L.IntegerPlaceholders = 1;
    }
    return L;
}

// The digits a section shows for a magnitude, after rounding.
struct TDigits {
    std::string Integer;
    std::string Fraction;
    int Exponent = 0;
    bool Zero = true;
};

std::string TrimFraction(std::string Fraction, int MinDigits) {
    while (static_cast<int>(Fraction.size()) > MinDigits && Fraction.back() == '0') {
        Fraction.pop_back();
    }
    return Fraction;
}

TDigits FixedDigits(const TSectionLayout& L, TDecimal D) {
    // Keep covers every digit up to the last fraction placeholder: 2.675 with "0.00" is "2675"
    // with Point 1, so Keep is 3, and the '5' rounds up to "268", which shows as 2.68.
    KeepDigits(D, D.Point + L.FractionPlaceholders);
    TDigits out;
    out.Zero = D.IsZero();
    // DigitAt supplies zeros past the significant digits, so 1200 is "12" with Point 4 and gives
    // "1200"; with Point 0 or below, the integer part is empty.
    for (int p = 0; p < D.Point; ++p) out.Integer += D.DigitAt(p);
    // Padding with zeros gives 0.5 with "0.0" its leading "0".
    if (static_cast<int>(out.Integer.size()) < L.MinIntegerDigits) {
        out.Integer.insert(0, static_cast<size_t>(L.MinIntegerDigits) - out.Integer.size(), '0');
    }
    std::string fraction;
    for (int k = 0; k < L.FractionPlaceholders; ++k) fraction += D.DigitAt(D.Point + k);
    out.Fraction = TrimFraction(fraction, L.MinFractionDigits);
    return out;
}

TDigits ScientificDigits(const TSectionLayout& L, TDecimal D) {
    // The mantissa shows at least one integer digit.
    const int integerDigits = std::max(L.IntegerPlaceholders, 1);
    KeepDigits(D, integerDigits + L.FractionPlaceholders);
    TDigits out;
    out.Zero = D.IsZero();
    if (out.Zero) {
        // A zero mantissa shows MinIntegerDigits zeros with exponent 0.
        out.Integer.assign(static_cast<size_t>(L.MinIntegerDigits), '0');
    } else {
        for (int p = 0; p < integerDigits; ++p) out.Integer += D.DigitAt(p);
        // For 12345 with "0.00E+00" the digits are "12345" with Point 5, and Keep is 3, which
        // gives "123": Integer "1", Fraction "23", Exponent 4, shown as 1.23E+04.
        out.Exponent = D.Point - integerDigits;
    }
    std::string fraction;
    for (int k = 0; k < L.FractionPlaceholders; ++k) fraction += D.DigitAt(integerDigits + k);
    out.Fraction = TrimFraction(fraction, L.MinFractionDigits);
    return out;
}

std::string ExponentText(const TSectionLayout& L, const std::string& Letter, int Exponent) {
    std::string digits = std::to_string(std::abs(Exponent));
    if (static_cast<int>(digits.size()) < L.ExponentDigits) {
        digits.insert(0, static_cast<size_t>(L.ExponentDigits) - digits.size(), '0');
    }
    // A minus always shows, a plus only for E+ or e+.
    const char* sign = Exponent < 0 ? "-" : (L.ExponentPlus ? "+" : "");
    return Letter + sign + digits;
}

// Lays the digits over the placeholders. Integer digits are matched from the right; the leftmost
// integer placeholder takes every digit that has no placeholder of its own.
std::string Render(const TSectionLayout& L, const TDigits& D) {
    using TKind = TPiece::TKind;
    const int digitCount = static_cast<int>(D.Integer.size());
    std::string out;
    const auto putIntegerDigit = [&](int Index) {
        out += D.Integer[static_cast<size_t>(Index)];
        const int placeFromRight = digitCount - 1 - Index;
        // A comma follows each digit whose place from the right is a nonzero multiple of three:
        // 1234567 gives 1,234,567.
        if (L.Thousands && placeFromRight > 0 && placeFromRight % 3 == 0) out += ',';
    };
    int integerPlaceholder = 0;
    int fractionPlaceholder = 0;
    for (const TPiece& piece : L.Pieces) {
        switch (piece.Kind) {
            case TKind::IntegerDigit: {
                const int placeFromRight = L.IntegerPlaceholders - 1 - integerPlaceholder;
                // Digits are matched from the right: for "#00" and Integer "05", placeholder 0 has
                // index -1 and shows nothing, and placeholders 1 and 2 show '0' and '5'. With "0"
                // and "1234", the only placeholder has index 3 and writes all four digits.
                const int index = digitCount - 1 - placeFromRight;
                if (integerPlaceholder == 0) {
                    for (int i = 0; i <= index; ++i) putIntegerDigit(i);
                } else if (index >= 0) {
                    putIntegerDigit(index);
                }
                ++integerPlaceholder;
                break;
            }
            case TKind::FractionDigit:
                // Placeholders past the trimmed fraction show nothing.
                if (fractionPlaceholder < static_cast<int>(D.Fraction.size())) {
                    out += D.Fraction[static_cast<size_t>(fractionPlaceholder)];
                }
                ++fractionPlaceholder;
                break;
            case TKind::Point:
                // With no fraction digits left, the point is dropped: 3 with "#.##" gives "3".
                if (!D.Fraction.empty()) out += '.';
                break;
            case TKind::Exponent:
                out += ExponentText(L, piece.Text, D.Exponent);
                break;
            case TKind::Text:
                out += piece.Text;
                break;
        }
    }
    return out;
}

TDigits DigitsFor(const TSectionLayout& L, double Magnitude) {
    const TDecimal D = ToDecimal(Magnitude);
    return L.Scientific ? ScientificDigits(L, D) : FixedDigits(L, D);
}

std::vector<std::string_view> SplitSections(std::string_view Format) {
    std::vector<std::string_view> sections;
    size_t start = 0;
    char quote = 0;
    for (size_t i = 0; i < Format.size(); ++i) {
        const char c = Format[i];
        if (quote != 0) {
            // A ';' inside quotes is text, not a separator; the result always holds at least one
            // section.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            sections.push_back(Format.substr(start, i - start));
            start = i + 1;
        }
    }
    sections.push_back(Format.substr(start));
    return sections;
}

bool HasOwnSection(const std::vector<std::string_view>& Sections, size_t Index) {
    // An empty section counts as missing.
    return Index < Sections.size() && !Sections[Index].empty();
}

std::string_view TrimBlanks(std::string_view Text) {
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = Text.find_last_not_of(" \t");
    return Text.substr(first, last - first + 1);
}

}  // namespace

std::string FloatToStr(double Value) {
    if (!std::isfinite(Value)) return NonFiniteText(Value);
    // -0.0 compares equal to 0.0, so negative zero also gives "0".
    if (Value == 0.0) return "0";
    char text[64];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double, in plain or exponent notation, whichever is shorter.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, Value);
    return std::string(text, end);
}

std::string FormatFloat(std::string_view Format, double Value) {
    if (!std::isfinite(Value)) return NonFiniteText(Value);
    const std::vector<std::string_view> sections = SplitSections(Format);
    const bool negative = Value < 0;
    const bool ownNegativeSection = negative && HasOwnSection(sections, 1);
    TSectionLayout layout = ParseSection(ownNegativeSection ? sections[1] : sections[0]);
    // The section is rendered as text alone, with no digits and no sign.
    if (!layout.HasDigits()) return Render(layout, {});

    TDigits digits = DigitsFor(layout, std::fabs(Value));
    // The zero section is chosen after rounding with the first layout: 0.004 with "0.00;;'none'"
    // rounds to zero and gives "none".
    if (digits.Zero && HasOwnSection(sections, 2)) {
        layout = ParseSection(sections[2]);
        if (!layout.HasDigits()) return Render(layout, {});
        digits = DigitsFor(layout, 0.0);
    }
    // A value that rounds to zero loses its sign: -0.004 with "0.00" gives "0.00".
    const bool minus = negative && !ownNegativeSection && !digits.Zero;
    std::string text = Render(layout, digits);
    // The minus goes before everything, including leading text: -5 with "'$'0" gives "-$5".
    if (minus) text.insert(text.begin(), '-');
    return text;
}

bool TryStrToFloat(std::string_view Text, double& Value) {
    std::string_view s = TrimBlanks(Text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Only digits or a decimal point may start the number itself: this refuses "inf", "nan", a
    // second sign and blanks after the sign.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) {
        return false;
    }
    double parsed = 0.0;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), parsed, std::chars_format::general);
    // Trailing characters, and any error from from_chars such as a value out of range, refuse the
    // text.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    // The sign is applied here because from_chars does not accept a leading '+', and the check
    // above has already refused a second sign.
    Value = negative ? -parsed : parsed;
    return true;
}

}  // namespace qorvil
