#include "scada/tags/tagconversion.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "common/exceptions.h"

namespace qorvil {

namespace {

constexpr const char* SLongIntValueOutOfRange =
    "The value does not fit a signed 32-bit tag element!";
constexpr const char* SLongIntWordOutOfRange =
    "The protocol word does not fit a signed 32-bit word!";
constexpr const char* SQWordOutOfRange = "The protocol word does not fit 0 .. 2^63 - 1!";

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the image holds IEEE 754 singles and doubles");

constexpr double TwoTo31 = 2147483648.0;
constexpr double TwoTo63 = 9223372036854775808.0;
constexpr double TwoTo64 = 18446744073709551616.0;

using TImage = std::vector<uint8_t>;

// How a value of one type is laid out in the image.
enum class TValueKind { Bit, Signed, Unsigned, Single, Double };

struct TValueFormat {
    uint32_t Bytes;  // 0 for bits, which share a byte eight at a time
    TValueKind Kind;
};

// Indexed by the number that TTagType and TProtocolTagType share; 0 is ptBit (pttDefault never
// reaches the image).
constexpr std::array<TValueFormat, 11> Formats = {{
    {0, TValueKind::Bit},
    {1, TValueKind::Signed},
    {1, TValueKind::Unsigned},
    {2, TValueKind::Signed},
    {2, TValueKind::Unsigned},
    {4, TValueKind::Signed},
    {4, TValueKind::Unsigned},
    {4, TValueKind::Single},
    {8, TValueKind::Signed},
    {8, TValueKind::Unsigned},
    {8, TValueKind::Double},
}};

bool IsKnownType(int32_t Number) {
    return Number >= 0 && static_cast<size_t>(Number) < Formats.size();
}

TValueFormat FormatOf(TTagType Type) { return Formats[static_cast<size_t>(Type)]; }
TValueFormat FormatOf(TProtocolTagType Type) { return Formats[static_cast<size_t>(Type)]; }

// ---------------------------------------------------------------------------------------------
// Doubles to integer patterns. A float-to-integer cast of a value outside the target range is
// undefined behaviour in C++, so every truncation below checks the range before it casts.

// Truncates toward zero and returns the low 64 bits of the resulting integer in two's complement,
// so that keeping the low N bits of the pattern keeps the low N bits of the value itself, however
// large: kept to 16 bits, 70000 is 4464, -1 is 65535 and 1e30 (a multiple of 2^47) is 0. NaN and
// the infinities have no integer value; they give 0, which is also what the low 8, 16 or 32 bits
// of the -2^63 pattern used by the 64-bit element writes would be.
uint64_t TruncLowBits(double V) {
    if (V >= -TwoTo63 && V < TwoTo63) {
        return static_cast<uint64_t>(static_cast<int64_t>(V));
    }
    if (!std::isfinite(V)) {
        return 0;
    }
    // |V| >= 2^63 is a whole number; fmod is exact and leaves less than 2^64.
    const auto magnitude = static_cast<uint64_t>(std::fmod(std::fabs(V), TwoTo64));
    return V < 0 ? 0 - magnitude : magnitude;
}

// Truncates toward zero to a signed 64-bit integer; a value that does not fit (NaN included)
// gives -2^63, the pattern with only the top bit set.
uint64_t TruncOrTopBit(double V) {
    if (V >= -TwoTo63 && V < TwoTo63) {
        return static_cast<uint64_t>(static_cast<int64_t>(V));
    }
    return uint64_t{1} << 63;
}

// Truncates toward zero into Low .. High, or raises ERangeError with Message. The bounds are
// checked on the untruncated value as the open interval (Low - 1, High + 1), which holds exactly
// the doubles that truncate into the range and stays exact in doubles for the 2^63 - 1 bound.
uint64_t TruncInRange(double V, double Low, double HighPlusOne, const char* Message) {
    if (!(V > Low - 1 && V < HighPlusOne)) {
        throw ERangeError(Message);
    }
    return static_cast<uint64_t>(static_cast<int64_t>(V));
}

// ---------------------------------------------------------------------------------------------
// Singles. Converting or even comparing a signalling NaN with the FPU raises the invalid-operation
// flag, so NaNs are recognised and carried across by their bits alone: sign and payload kept,
// nothing raised. Other values convert normally (double to single rounds to nearest, overflowing
// to an infinity).

bool IsNaNSingle(uint32_t Bits) { return (Bits & 0x7FFFFFFFu) > 0x7F800000u; }
bool IsNaNDouble(uint64_t Bits) { return (Bits & 0x7FFFFFFFFFFFFFFFu) > 0x7FF0000000000000u; }

double SingleToDouble(uint32_t Bits) {
    if (!IsNaNSingle(Bits)) {
        return static_cast<double>(std::bit_cast<float>(Bits));
    }
    const uint64_t sign = uint64_t{Bits >> 31} << 63;
    const uint64_t payload = uint64_t{Bits & 0x007FFFFFu} << 29;
    return std::bit_cast<double>(sign | 0x7FF0000000000000u | payload);
}

uint32_t DoubleToSingle(double D) {
    const auto bits = std::bit_cast<uint64_t>(D);
    if (!IsNaNDouble(bits)) {
        return std::bit_cast<uint32_t>(static_cast<float>(D));
    }
    const auto sign = static_cast<uint32_t>(bits >> 63) << 31;
    auto payload = static_cast<uint32_t>((bits >> 29) & 0x007FFFFFu);
    if (payload == 0) {
        payload = 0x00400000u;  // the payload lived below the single's bits: keep it a (quiet) NaN
    }
    return sign | 0x7F800000u | payload;
}

// ---------------------------------------------------------------------------------------------
// Patterns in the image. A pattern holds a value's bytes as an integer, least significant byte
// first in the image, so the image is little-endian whatever the host's byte order.

// SwapBytes, SwapWords and SwapDWords each exchange neighbouring groups at one level, so together
// they move the byte at position i of an element to position i XOR mask, in any order. Applying
// the mask again undoes it, which is why writing and reading use the same one. Levels beyond the
// element's size drop out: 8-bit elements are never swapped, 16-bit ones only by SwapBytes.
uint32_t SwapMask(const TTagWordLayout& Layout, uint32_t ElementBytes) {
    const uint32_t mask =
        (Layout.SwapBytes ? 1u : 0u) | (Layout.SwapWords ? 2u : 0u) | (Layout.SwapDWords ? 4u : 0u);
    return ElementBytes == 0 ? 0 : mask & (ElementBytes - 1);
}

uint64_t LoadPattern(std::span<const uint8_t> Bytes, uint32_t Mask) {
    uint64_t pattern = 0;
    for (size_t i = 0; i < Bytes.size(); ++i) {
        pattern |= uint64_t{Bytes[i ^ Mask]} << (8 * i);
    }
    return pattern;
}

// Stores the low Bytes.size() bytes of Pattern; the higher ones are dropped.
void StorePattern(std::span<uint8_t> Bytes, uint32_t Mask, uint64_t Pattern) {
    for (size_t i = 0; i < Bytes.size(); ++i) {
        Bytes[i ^ Mask] = static_cast<uint8_t>(Pattern >> (8 * i));
    }
}

// Reads a pattern of Format.Bytes bytes as its kind. An unsigned 64-bit pattern of 2^63 or more
// gives its unsigned value (the nearest double), not a negative one.
double PatternToDouble(uint64_t Pattern, TValueFormat Format) {
    const uint32_t unusedBits = 64 - 8 * Format.Bytes;
    switch (Format.Kind) {
        case TValueKind::Signed:
            return static_cast<double>(static_cast<int64_t>(Pattern << unusedBits) >> unusedBits);
        case TValueKind::Single:
            return SingleToDouble(static_cast<uint32_t>(Pattern));
        case TValueKind::Double:
            return std::bit_cast<double>(Pattern);
        case TValueKind::Bit:
        case TValueKind::Unsigned:
            break;
    }
    return static_cast<double>(Pattern);
}

// The pattern of a float kind; integer kinds are truncated by the caller's own rule.
uint64_t FloatPattern(double V, TValueKind Kind) {
    return Kind == TValueKind::Single ? DoubleToSingle(V) : std::bit_cast<uint64_t>(V);
}

// Where a protocol word packed into the image came from: the driver's delivery when reading, or
// the tag's raw words around the elements being written, which must also fit a signed 32-bit
// ptLongInt word.
enum class TWordSource { Delivered, RawNeighbour };

uint64_t WordPattern(double Word, TProtocolTagType Type, TWordSource Source) {
    const TValueFormat format = FormatOf(Type);
    if (format.Kind == TValueKind::Single || format.Kind == TValueKind::Double) {
        return FloatPattern(Word, format.Kind);
    }
    if (Type == TProtocolTagType::ptQWord) {
        return TruncInRange(Word, 0, TwoTo63, SQWordOutOfRange);
    }
    if (Type == TProtocolTagType::ptLongInt && Source == TWordSource::RawNeighbour) {
        return TruncInRange(Word, -TwoTo31, TwoTo31, SLongIntWordOutOfRange);
    }
    return TruncLowBits(Word);
}

uint64_t ElementPattern(double Value, TTagType Type) {
    const TValueFormat format = FormatOf(Type);
    if (format.Kind == TValueKind::Single || format.Kind == TValueKind::Double) {
        return FloatPattern(Value, format.Kind);
    }
    if (Type == TTagType::pttLongInt) {
        return TruncInRange(Value, -TwoTo31, TwoTo31, SLongIntValueOutOfRange);
    }
    if (Type == TTagType::pttInt64 || Type == TTagType::pttQWord) {
        return TruncOrTopBit(Value);
    }
    return TruncLowBits(Value);
}

// ---------------------------------------------------------------------------------------------
// Protocol words <-> image.

// Bytes that Count protocol words take; bits past the last whole byte are left out.
size_t ImageSize(TProtocolTagType Type, size_t Count) {
    const uint32_t bytes = FormatOf(Type).Bytes;
    return bytes == 0 ? Count / 8 : Count * bytes;
}

// Packs Count words into a zeroed image; WordAt(i) gives word i.
template <class WordAtFn>
TImage PackWords(TProtocolTagType Type, size_t Count, WordAtFn&& WordAt, TWordSource Source) {
    TImage image(ImageSize(Type, Count), 0);
    const uint32_t bytes = FormatOf(Type).Bytes;
    if (bytes == 0) {
        for (size_t i = 0; i < image.size() * 8; ++i) {
            if (WordAt(i) != 0) {
                image[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            }
        }
        return image;
    }
    for (size_t i = 0; i < Count; ++i) {
        StorePattern(std::span(image).subspan(i * bytes, bytes), 0,
                     WordPattern(WordAt(i), Type, Source));
    }
    return image;
}

// Every word of the image, first byte to last; bits give 1 or 0, bit 0 of each byte first.
TArrayOfDouble UnpackWords(const TImage& Image, TProtocolTagType Type) {
    TArrayOfDouble words;
    const TValueFormat format = FormatOf(Type);
    if (format.Bytes == 0) {
        words.reserve(Image.size() * 8);
        for (size_t i = 0; i < Image.size() * 8; ++i) {
            words.push_back((Image[i / 8] >> (i % 8)) & 1u);
        }
        return words;
    }
    const std::span<const uint8_t> image(Image);
    words.reserve(image.size() / format.Bytes);
    for (size_t at = 0; at + format.Bytes <= image.size(); at += format.Bytes) {
        words.push_back(PatternToDouble(LoadPattern(image.subspan(at, format.Bytes), 0), format));
    }
    return words;
}

// ---------------------------------------------------------------------------------------------
// Word arithmetic, in 64 bits so that Offset * C cannot overflow.

// The protocol words a write of Count elements from element Offset concerns: the same words the
// tag's request record addresses.
struct TWordRange {
    uint64_t First = 0;  // W
    uint64_t Count = 0;  // S
};

// Callers have made sure that neither word size is 0.
TWordRange WordsConcerned(const TTagWordLayout& Layout, uint64_t Count, uint32_t Offset) {
    const uint64_t c = Layout.CurrentWordSize;
    const uint64_t p = Layout.ProtocolWordSize;
    if (c < p) {
        const uint64_t first = Offset * c / p;
        const uint64_t endBits = Count * c + Offset * c;
        return {first, endBits / p + (endBits % p != 0 ? 1 : 0) - first};
    }
    return {Offset * (c / p), Count * (c / p)};
}

// K: the index of element Offset inside its protocol word, non-zero only when elements are
// smaller than words. Callers have made sure that neither word size is 0.
uint64_t ElementSkip(const TTagWordLayout& Layout, uint32_t Offset) {
    const uint64_t c = Layout.CurrentWordSize;
    const uint64_t p = Layout.ProtocolWordSize;
    return (Offset * c) % p / c;
}

// Whether the values are used as they are. Types outside the declared values cannot come from a
// tag's setters; they are passed through rather than indexing past the format table.
bool PassesThrough(const TTagWordLayout& Layout, bool Writing) {
    const auto tag = static_cast<int32_t>(Layout.TagType);
    const auto protocol = static_cast<int32_t>(Layout.ProtocolTagType);
    if (!IsKnownType(tag) || !IsKnownType(protocol) || Layout.TagType == TTagType::pttDefault) {
        return true;
    }
    // Equal 64-bit integer types do go through the image on writing, so fractions are truncated.
    const bool truncatesOnWrite =
        Layout.TagType == TTagType::pttInt64 || Layout.TagType == TTagType::pttQWord;
    return tag == protocol && !(Writing && truncatesOnWrite);
}

bool HasZeroWordSize(const TTagWordLayout& Layout) {
    return Layout.CurrentWordSize == 0 || Layout.ProtocolWordSize == 0;
}

}  // namespace

TArrayOfDouble PLCValuesToTagValues(const TTagWordLayout& Layout, const TArrayOfDouble& Values,
                                    uint32_t Offset) {
    // A word size of 0 (a driver that reported no bits) leaves nothing to locate elements by:
    // the words are handed on unconverted rather than dividing by zero.
    if (PassesThrough(Layout, false) || HasZeroWordSize(Layout)) {
        return Values;
    }
    const TImage image = PackWords(
        Layout.ProtocolTagType, Values.size(), [&](size_t i) { return Values[i]; },
        TWordSource::Delivered);

    const TValueFormat format = FormatOf(Layout.TagType);
    const uint32_t mask = SwapMask(Layout, format.Bytes);
    const std::span<const uint8_t> bytes(image);
    TArrayOfDouble elements;
    size_t at = ElementSkip(Layout, Offset) * format.Bytes;
    if (at < bytes.size()) {
        elements.reserve((bytes.size() - at) / format.Bytes);
    }
    for (; at + format.Bytes <= bytes.size(); at += format.Bytes) {
        elements.push_back(
            PatternToDouble(LoadPattern(bytes.subspan(at, format.Bytes), mask), format));
    }
    return elements;
}

TArrayOfDouble TagValuesToPLCValues(const TTagWordLayout& Layout, const TArrayOfDouble& Values,
                                    uint32_t Offset, const TArrayOfDouble& RawProtocolValues) {
    if (PassesThrough(Layout, true)) {
        return Values;
    }
    // A word size of 0 leaves no words to write into: nothing is sent, as for any write whose
    // elements cover no whole word.
    if (HasZeroWordSize(Layout)) {
        return {};
    }
    const TWordRange words = WordsConcerned(Layout, Values.size(), Offset);
    const auto rawWord = [&](size_t i) {
        const uint64_t index = words.First + i;
        return index < RawProtocolValues.size() ? RawProtocolValues[index] : 0.0;
    };
    // The bit image starts zeroed instead of from the raw values: once a driver has set the word
    // sizes, elements over bit words are whole bytes starting on a byte and cover every bit.
    TImage image =
        Layout.ProtocolTagType == TProtocolTagType::ptBit
            ? TImage(ImageSize(TProtocolTagType::ptBit, words.Count), 0)
            : PackWords(Layout.ProtocolTagType, words.Count, rawWord, TWordSource::RawNeighbour);

    const TValueFormat format = FormatOf(Layout.TagType);
    const uint32_t mask = SwapMask(Layout, format.Bytes);
    const std::span<uint8_t> bytes(image);
    size_t at = ElementSkip(Layout, Offset) * format.Bytes;
    for (const double value : Values) {
        if (at + format.Bytes > bytes.size()) {
            break;  // elements that do not fit the words concerned are not written
        }
        StorePattern(bytes.subspan(at, format.Bytes), mask, ElementPattern(value, Layout.TagType));
        at += format.Bytes;
    }
    return UnpackWords(image, Layout.ProtocolTagType);
}

}  // namespace qorvil
