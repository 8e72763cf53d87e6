#include "plcstring.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/exceptions.h"
#include "common/numberformat.h"
#include "scada/driver/protocoldriver.h"
#include "scada/tags/messages.h"

namespace qorvil {

namespace {

// --- code pages ------------------------------------------------------------------------------

// The C library's name of each code page; UTF-8 needs no conversion.
const char* CodePageName(TStringEncodings Encoding) {
    switch (Encoding) {
        case TStringEncodings::UTF_8:
            return nullptr;
        case TStringEncodings::CP437:
            return "CP437";
        case TStringEncodings::CP646:
            return "US-ASCII";
        case TStringEncodings::CP850:
            return "CP850";
        case TStringEncodings::CP852:
            return "CP852";
        case TStringEncodings::CP856:
            return "CP856";
        case TStringEncodings::CP866:
            return "CP866";
        case TStringEncodings::CP874:
            return "CP874";
        case TStringEncodings::CP1250:
            return "CP1250";
        case TStringEncodings::CP1251:
            return "CP1251";
        case TStringEncodings::CP1252:
            return "CP1252";
        case TStringEncodings::CP1253:
            return "CP1253";
        case TStringEncodings::CP1254:
            return "CP1254";
        case TStringEncodings::CP1255:
            return "CP1255";
        case TStringEncodings::CP1256:
            return "CP1256";
        case TStringEncodings::CP1257:
            return "CP1257";
        case TStringEncodings::CP1258:
            return "CP1258";
        case TStringEncodings::CP8859_1:
            return "ISO-8859-1";
        case TStringEncodings::CP8859_2:
            return "ISO-8859-2";
        case TStringEncodings::CP8859_5:
            return "ISO-8859-5";
    }
    return nullptr;
}

// Length of the well-formed UTF-8 sequence that Text starts with, 0 when it starts with an
// ill-formed one (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view Text) {
    if (Text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(Text[0]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (Text.size() < length) return 0;
    const auto second = static_cast<unsigned char>(Text[1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        const auto next = static_cast<unsigned char>(Text[i]);
        if (next < 0x80 || next > 0xBF) return 0;
    }
    return length;
}

// The longest start of Text, at most Limit bytes, that does not end inside a character. An
// ill-formed byte counts as a character of its own.
size_t Utf8Boundary(std::string_view Text, size_t Limit) {
    size_t position = 0;
    while (position < Limit) {
        const size_t length = std::max<size_t>(1, Utf8SequenceLength(Text.substr(position)));
        if (position + length > Limit) break;
        position += length;
    }
    return position;
}

// A conversion descriptor of the C library, closed when it goes out of scope.
class TIconv {
public:
    TIconv(const char* To, const char* From) : FHandle(iconv_open(To, From)) {
        if (FHandle == Invalid()) throw Exception(SStringEncodingUnavailable);
    }
    ~TIconv() { iconv_close(FHandle); }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;

    // Converts the whole of In. Each input sequence that is ill-formed or that the target cannot
    // represent becomes Replacement; SkipLength tells how many bytes such a sequence takes.
    std::string Convert(std::string_view In, size_t (*SkipLength)(std::string_view),
                        std::string_view Replacement) {
        std::string result;
        std::array<char, 256> chunk{};
        // iconv's interface takes a pointer to non-const input; it never writes through it.
        char* in = const_cast<char*>(In.data());
        size_t inLeft = In.size();
        bool flushing = false;  // the input is consumed: emit what a stateful target holds back
        for (;;) {
            char* out = chunk.data();
            size_t outLeft = chunk.size();
            const size_t rc = flushing ? iconv(FHandle, nullptr, nullptr, &out, &outLeft)
                                       : iconv(FHandle, &in, &inLeft, &out, &outLeft);
            const int error = errno;
            result.append(chunk.data(), chunk.size() - outLeft);
            if (rc != static_cast<size_t>(-1)) {
                if (flushing) return result;
                flushing = true;
            } else if (error == E2BIG) {
                continue;  // the chunk is full; go on with an empty one
            } else if (flushing) {
                return result;
            } else {
                // EILSEQ: a sequence to replace; EINVAL: the input ends inside a sequence.
                result.append(Replacement);
                const size_t skip = error == EINVAL ? inLeft : SkipLength({in, inLeft});
                in += skip;
                inLeft -= skip;
            }
        }
    }

private:
    static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

    iconv_t FHandle;
};

size_t OneByte(std::string_view /*Text*/) { return 1; }

size_t OneCharacter(std::string_view Text) { return std::max<size_t>(1, Utf8SequenceLength(Text)); }

// The character bytes of a UTF-8 text in the given encoding.
std::string EncodeText(TStringEncodings Encoding, const std::string& Text) {
    const char* codePage = CodePageName(Encoding);
    if (codePage == nullptr) return Text;
    return TIconv(codePage, "UTF-8").Convert(Text, &OneCharacter, "?");
}

// A UTF-8 text from character bytes in the given encoding; UTF-8 bytes are taken as they stand.
std::string DecodeText(TStringEncodings Encoding, const std::string& Bytes) {
    const char* codePage = CodePageName(Encoding);
    if (codePage == nullptr) return Bytes;
    return TIconv("UTF-8", codePage).Convert(Bytes, &OneByte, "\xEF\xBF\xBD");  // U+FFFD
}

// --- bits across words -----------------------------------------------------------------------

// A protocol word as the bit pattern of a signed 32-bit integer (its low 32 bits in two's
// complement, so -1 has every bit set): the fraction is dropped, and a word that is no number or
// lies beyond the 64-bit range counts as 0.
uint32_t WordPattern(double Word) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!std::isfinite(Word)) return 0;
    const double whole = std::trunc(Word);
    if (whole >= twoTo63 || whole < -twoTo63) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(whole)));
}

// Bit positions run through word 0 from bit 0 upward, then word 1, and so on.
class TBitReader {
public:
    TBitReader(const TArrayOfDouble& Words, uint32_t WordBits)
        : FWords(Words), FWordBits(WordBits) {}

    // The next Bits bits as a character, the first bit read becoming its bit 0; false when the
    // words run out before the character is complete.
    bool Next(uint32_t Bits, uint32_t& Character) {
        if (FPosition + Bits > static_cast<uint64_t>(FWords.size()) * FWordBits) return false;
        Character = 0;
        for (uint32_t bit = 0; bit < Bits; ++bit, ++FPosition) {
            const uint32_t word = WordPattern(FWords[FPosition / FWordBits]);
            if ((word >> (FPosition % FWordBits)) & 1u) Character |= 1u << bit;
        }
        return true;
    }

private:
    const TArrayOfDouble& FWords;
    uint32_t FWordBits;
    uint64_t FPosition = 0;
};

class TBitWriter {
public:
    TBitWriter(uint32_t WordCount, uint32_t WordBits) : FWords(WordCount, 0), FWordBits(WordBits) {}

    // Lays the low Bits bits of Character out, bit 0 first; bits past the last word are dropped.
    void Put(uint32_t Character, uint32_t Bits) {
        for (uint32_t bit = 0; bit < Bits; ++bit, ++FPosition) {
            const uint64_t word = FPosition / FWordBits;
            if (word >= FWords.size()) return;
            if ((Character >> bit) & 1u) FWords[word] |= 1u << (FPosition % FWordBits);
        }
    }

    TArrayOfDouble Words() const { return {FWords.begin(), FWords.end()}; }

private:
    std::vector<uint32_t> FWords;
    uint32_t FWordBits;
    uint64_t FPosition = 0;
};

uint32_t ValidWordBits(const TStringLayout& Layout) {
    return std::clamp<uint32_t>(Layout.WordBits, 1, 32);
}

uint32_t ValidByteSize(const TStringLayout& Layout) {
    return std::clamp<uint32_t>(Layout.ByteSize, 1, 8);
}

// --- variants as text ------------------------------------------------------------------------

// A single as the shortest text that reads back as the same single (0.1, not the double it widens
// to); the non-finite ones named as for doubles.
std::string SingleText(float Value) {
    if (!std::isfinite(Value)) return FloatToStr(Value);
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), Value);
    return {buffer.data(), result.ptr};
}

std::string CurrencyText(TCurrency Value) {
    const bool negative = Value.Scaled < 0;
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(Value.Scaled) : static_cast<uint64_t>(Value.Scaled);
    std::string text = std::to_string(magnitude / 10000);
    if (const uint64_t fraction = magnitude % 10000; fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 4 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += '.' + digits;
    }
    return negative ? '-' + text : text;
}

std::string VariantText(const TVariant& V) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                return value ? "True" : "False";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return value;
            } else if constexpr (std::is_same_v<T, TCurrency>) {
                return CurrencyText(value);
            } else if constexpr (std::is_same_v<T, TVariantDate>) {
                return FormatDateTime("yyyy-mm-dd hh:nn:ss", value.Value);
            } else if constexpr (std::is_same_v<T, float>) {
                return SingleText(value);
            } else if constexpr (std::is_same_v<T, double>) {
                return FloatToStr(value);
            } else {
                return std::to_string(value);
            }
        },
        V);
}

// A copy of the text as it was when its change was notified.
struct TStringChangeData final : TValueChangeData {
    explicit TStringChangeData(std::string AText) : Text(std::move(AText)) {}
    std::string Text;
};

}  // namespace

// --- packing ---------------------------------------------------------------------------------

uint32_t StringWordCount(const TStringLayout& Layout) {
    const uint64_t characters =
        uint64_t{Layout.StringSize} + (Layout.StringType == TPLCStringTypes::stSIEMENS ? 2 : 1);
    const uint64_t bits = characters * ValidByteSize(Layout);
    const uint64_t wordBits = ValidWordBits(Layout);
    return static_cast<uint32_t>(bits / wordBits + (bits % wordBits != 0 ? 1 : 0));
}

TArrayOfDouble PackString(const TStringLayout& Layout, const std::string& Text) {
    const uint32_t byteSize = ValidByteSize(Layout);
    const std::string bytes = EncodeText(Layout.Encoding, Text);
    const uint32_t largest = (1u << byteSize) - 1;
    const uint32_t capacity = std::min(largest, Layout.StringSize);
    size_t count = std::min<size_t>(capacity, bytes.size());
    if (Layout.Encoding == TStringEncodings::UTF_8) count = Utf8Boundary(bytes, count);

    // The zero character that ends a C string is the zero content of the words that follow.
    TBitWriter writer(StringWordCount(Layout), ValidWordBits(Layout));
    if (Layout.StringType == TPLCStringTypes::stSIEMENS) {
        writer.Put(capacity, byteSize);
        writer.Put(static_cast<uint32_t>(count), byteSize);
    }
    for (size_t i = 0; i < count; ++i) writer.Put(static_cast<unsigned char>(bytes[i]), byteSize);
    return writer.Words();
}

std::string UnpackString(const TStringLayout& Layout, const TArrayOfDouble& Words) {
    const uint32_t byteSize = ValidByteSize(Layout);
    TBitReader reader(Words, ValidWordBits(Layout));
    std::string bytes;
    uint32_t character = 0;
    if (Layout.StringType == TPLCStringTypes::stSIEMENS) {
        uint32_t maximum = 0;
        uint32_t current = 0;
        if (reader.Next(byteSize, maximum) && reader.Next(byteSize, current)) {
            const uint32_t count = std::min({maximum, current, 255u});
            while (bytes.size() < count && reader.Next(byteSize, character)) {
                bytes += static_cast<char>(character);
            }
        }
    } else {
        while (reader.Next(byteSize, character) && character != 0) {
            bytes += static_cast<char>(character);
        }
    }
    return DecodeText(Layout.Encoding, bytes);
}

// --- the tag ---------------------------------------------------------------------------------

TPLCString::TPLCString(TComponent* AOwner) : TTagBlock(AOwner) { FitBlockSize(); }

TPLCString::~TPLCString() { LeaveDriverForDestruction(); }

bool TPLCString::ScanWords(int32_t& Words, int32_t& ValueWords) const {
    Words = static_cast<int32_t>(Size());
    ValueWords = 1;
    return true;
}

uint32_t TPLCString::WordBits(bool IsWrite) {
    if (PProtocolDriver == nullptr) return 8;
    // More than 32 bits are never used: a word's bits are taken as a 32-bit integer, so wider
    // words hold 32 bits of text each and the block grows to match.
    return std::clamp<uint32_t>(PProtocolDriver->SizeOfTag(this, IsWrite, FProtocolTagType), 1, 32);
}

TStringLayout TPLCString::Layout(bool IsWrite) {
    return {PStringType, PByteSize, PStringSize, FStringEncoding, WordBits(IsWrite)};
}

uint32_t TPLCString::CalcBlockSize(bool IsWrite) { return StringWordCount(Layout(IsWrite)); }

void TPLCString::SetStringSize(uint32_t Value) {
    const uint32_t largest = PByteSize == 7 ? 127 : 255;
    if (Value > largest) throw ERangeError(SStringSizeOutOfBounds);
    PStringSize = Value;
    FitBlockSize();
}

void TPLCString::SetByteSize(uint8_t Value) {
    if (Value != 7 && Value != 8) throw ERangeError(SByteSizeSevenOrEight);
    PStringSize = std::min<uint32_t>(PStringSize, Value == 7 ? 127 : 255);
    PByteSize = Value;
    FitBlockSize();
}

void TPLCString::SetStringType(TPLCStringTypes Value) {
    if (Value == PStringType) return;
    PStringType = Value;
    FitBlockSize();
    PValue = UnpackString(Layout(false), *PValues);
}

void TPLCString::SetStringEncoding(TStringEncodings Value) { FStringEncoding = Value; }

void TPLCString::SetValue(const std::string& Value) {
    const TArrayOfDouble words = PackString(Layout(true), Value);
    const auto count = static_cast<uint32_t>(words.size());
    if (FSyncWrites) {
        Write(words, count, 0);
    } else {
        ScanWrite(words, count, 0);
    }
}

std::string TPLCString::GetValue() { return PValue; }

std::string TPLCString::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& /*Format*/,
                                       TFormatDateTimeOptions /*FormatDateTimeOptions*/) {
    return Prefix + PValue + Sufix;
}

TVariant TPLCString::GetVariantValue() { return PValue; }

void TPLCString::SetVariantValue(const TVariant& V) { SetValue(VariantText(V)); }

bool TPLCString::IsValidValue(const TVariant& V) {
    return !std::holds_alternative<std::monostate>(V);
}

TDateTime TPLCString::GetValueTimestamp() { return ValueTimestamp(); }

// --- addressing: the driver's word size may change with any of it ----------------------------

void TPLCString::SetProtocolDriver(TProtocolDriver* P) {
    TTagBlock::SetProtocolDriver(P);
    FitBlockSize();
}
void TPLCString::SetPLCHack(uint32_t V) {
    TTagBlock::SetPLCHack(V);
    FitBlockSize();
}
void TPLCString::SetPLCSlot(uint32_t V) {
    TTagBlock::SetPLCSlot(V);
    FitBlockSize();
}
void TPLCString::SetPLCStation(uint32_t V) {
    TTagBlock::SetPLCStation(V);
    FitBlockSize();
}
void TPLCString::SetMemFileDB(uint32_t V) {
    TTagBlock::SetMemFileDB(V);
    FitBlockSize();
}
void TPLCString::SetMemAddress(uint32_t V) {
    TTagBlock::SetMemAddress(V);
    FitBlockSize();
}
void TPLCString::SetMemSubElement(uint32_t V) {
    TTagBlock::SetMemSubElement(V);
    FitBlockSize();
}
void TPLCString::SetMemReadFunction(uint32_t V) {
    TTagBlock::SetMemReadFunction(V);
    FitBlockSize();
}
void TPLCString::SetMemWriteFunction(uint32_t V) {
    TTagBlock::SetMemWriteFunction(V);
    FitBlockSize();
}
void TPLCString::SetPath(const std::string& V) {
    TTagBlock::SetPath(V);
    FitBlockSize();
}

// --- answers ---------------------------------------------------------------------------------

void TPLCString::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, TProtocolIOResult LastResult,
                                    int32_t Offset) {
    if (IsDestroying()) return;
    // The words go straight to the block, so the communication tag's part does not run. Only its
    // scan stamp is kept: without it the tag would look overdue to the driver at every pass and
    // be delivered again and again, whatever its UpdateTime.
    if (TagCommand == TTagCommand::tcScanRead) StampScanUpdate();

    const bool ok = LastResult == TProtocolIOResult::ioOk;
    const bool accepted = ok || LastResult == TProtocolIOResult::ioNullDriver;
    bool changed = false;
    if (IsReadCommand(TagCommand)) {
        if (accepted) {
            changed = StoreElements(Values, Offset);
            StampValue(ValuesTimeStamp);
            if (TagCommand != TTagCommand::tcInternalUpdate && ok) IncCommReadOK(1);
        } else if (TagCommand != TTagCommand::tcInternalUpdate) {
            IncCommReadFaults(1);
        }
    } else if (accepted) {
        if (ok) IncCommWriteOK(1);
        changed = StoreElements(Values, Offset);
    } else {
        IncCommWriteFaults(1);
    }
    StoreLastResult(TagCommand, LastResult);

    if (changed || PFirstUpdate) {
        if (IsDeviceRead(TagCommand)) PFirstUpdate = false;
        PValue = UnpackString(Layout(false), *PValues);
        NotifyChange();
    }
    if (OnCommandResult) OnCommandResult(this, TagCommand, LastResult);
}

std::unique_ptr<TValueChangeData> TPLCString::GetValueChangeData() {
    // The program's strings are UTF-8, as Value is: the copy needs no conversion.
    return std::make_unique<TStringChangeData>(PValue);
}

void TPLCString::AsyncNotifyChange(const TValueChangeData* Data) {
    if (!OnAsyncStringChange) return;
    OnAsyncStringChange(this, static_cast<const TStringChangeData*>(Data)->Text);
}

bool TPLCString::HasAsyncChangeHandler() const { return static_cast<bool>(OnAsyncStringChange); }

}  // namespace qorvil
