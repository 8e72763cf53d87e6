#pragma once
// The register texts a page uses: a plain register number ("10", a holding register read as an
// unsigned 16-bit value) or a typed address AREA:ADDRESS[:TYPE] ("hr:100:f32", "co:3"), and the
// values of such a register as decimal text.
//
// A typed register is a numeric tag with the tags' own element type and word order: the value
// conversion is the tags' (high word first is SwapWords, and SwapDWords as well for 64 bits).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scada/driver/protocoltypes.h"
#include "scada/driver/tag.h"

namespace qorvil {

class TPLCTagNumber;

enum class TRegisterArea { hr, ir, co, di };

// u16 .. f64 for registers; bit for coils and discrete inputs.
enum class TRegisterType { u16, i16, u32, i32, f32, f64, bit };

struct TRegisterAddress {
    TRegisterArea Area = TRegisterArea::hr;
    uint16_t Address = 0;
    TRegisterType Type = TRegisterType::u16;
    // The "ws" suffix: the lowest word of a 32- or 64-bit value comes first.
    bool LowWordFirst = false;
    // Written as a bare number; its values then travel as the page has always had them.
    bool Plain = true;

    // The same device value: area, address, type and word order (however it was written).
    bool SameRegister(const TRegisterAddress& Other) const {
        return Area == Other.Area && Address == Other.Address && Type == Other.Type &&
               LowWordFirst == Other.LowWordFirst;
    }
};

// One text per device value, however the page wrote it: AREA:ADDRESS, then :TYPE unless it is
// u16 or a bit ("10", "hr:10" and "hr:010:u16" are all "hr:10").
std::string CanonicalRegisterText(const TRegisterAddress& Register);

// Protocol words (registers) or bits (coils, inputs) a value of the type covers.
uint32_t WordCount(TRegisterType Type);
// The Modbus function that reads the area (3, 4, 1, 2).
uint32_t ReadFunctionOf(TRegisterArea Area);
// Whether the page may write the area (holding registers and coils).
bool IsWritable(TRegisterArea Area);

// Reads a register text. A plain number is a decimal integer as the page has always sent it
// (optional sign); a typed one is lower-case AREA:ADDRESS[:TYPE] with ADDRESS in decimal digits,
// TYPE one of u16 (the default) i16 u32 i32 f32 f64, the 32- and 64-bit ones also with the suffix
// "ws"; coils and inputs take no TYPE. Every word must lie within 0 .. 65535. Anything else gives
// nullopt and, when Refusal is given, says why ("is not an integer", "is outside 0 to 65535",
// "is not a register address").
std::optional<TRegisterAddress> ParseRegisterAddress(std::string_view Text,
                                                     std::string* Refusal = nullptr);

// A value to write, read from the page's decimal text: integers within the type's range, for
// f32 and f64 any decimal number that rounds to a finite value of the type (a text only just
// above the largest single gives that single) or NaN, Infinity, -Infinity as JavaScript writes
// them, for a bit "0" or "1". Nothing else, and never a value the type would have to wrap or
// round into infinity: nullopt, with the reason in Refusal when given.
std::optional<double> ParseRegisterValue(const TRegisterAddress& Register, std::string_view Text,
                                         std::string* Refusal = nullptr);

// A value as the page gets it: integers in decimal, f32 and f64 as the shortest decimal text that
// reads back the same single or double (NaN, Infinity and -Infinity as JavaScript writes them).
std::string FormatRegisterValue(const TRegisterAddress& Register, double Value);

// A protocol result as the page and the operator are told it: "OK", the device's exception by
// name ("illegal data address"), or a short reason ("no device", "time-out").
std::string ResultText(TProtocolIOResult Result);
// Whether Result says the device did not answer at all (as opposed to answering with an
// exception or answering well).
bool IsLinkFailure(TProtocolIOResult Result);

// Gives Tag the address, element type and word order of Register (the functions and the driver
// belong to the register list).
void ConfigureRegisterTag(TPLCTagNumber& Tag, const TRegisterAddress& Register);

}  // namespace qorvil
