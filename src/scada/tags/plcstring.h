#pragma once
// The string tag: a text kept in device memory as a block of protocol words. Characters of 7 or 8
// bits are packed bit by bit across the words (so 7-bit characters straddle word boundaries),
// either as a C string (characters, then a zero character) or length-prefixed (a byte with the
// maximum length, a byte with the current length, then the characters). The bytes are UTF-8 or
// characters of a single-byte code page; the tag's Value is always UTF-8.

#include <cstdint>
#include <memory>
#include <string>

#include "scada/tags/tagblock.h"

namespace qorvil {

enum class TPLCStringTypes : int32_t {
    stSIEMENS = 0,  // maximum length, current length, characters
    stC = 1,        // characters ended by a zero character
};

// The encoding of the stored bytes: UTF-8 itself or a code page, named by its number.
enum class TStringEncodings : int32_t {
    UTF_8 = 0,
    CP437 = 1,
    CP646 = 2,  // US-ASCII
    CP850 = 3,
    CP852 = 4,
    CP856 = 5,
    CP866 = 6,
    CP874 = 7,
    CP1250 = 8,
    CP1251 = 9,
    CP1252 = 10,
    CP1253 = 11,
    CP1254 = 12,
    CP1255 = 13,
    CP1256 = 14,
    CP1257 = 15,
    CP1258 = 16,
    CP8859_1 = 17,
    CP8859_2 = 18,
    CP8859_5 = 19,
};

// How a text lies in protocol words.
struct TStringLayout {
    TPLCStringTypes StringType = TPLCStringTypes::stC;
    uint8_t ByteSize = 8;      // bits per character, 7 or 8
    uint32_t StringSize = 10;  // most characters the text may have
    TStringEncodings Encoding = TStringEncodings::UTF_8;
    uint32_t WordBits = 8;  // bits used of each protocol word, 1 .. 32
};

// Protocol words the layout takes, a last partly used word included.
uint32_t StringWordCount(const TStringLayout& Layout);

// Text (UTF-8) to StringWordCount words. The text is cut to StringSize characters, and, with
// UTF-8 bytes, never inside a character. A character that the code page cannot represent, or an
// ill-formed UTF-8 sequence, is stored as '?'.
TArrayOfDouble PackString(const TStringLayout& Layout, const std::string& Text);

// Words to text (UTF-8). The text ends at its zero character or current length, or where the
// words run out (a character whose bits are incomplete is dropped). UTF-8 bytes are taken as they
// stand; a code-page byte that stands for no character becomes U+FFFD.
std::string UnpackString(const TStringLayout& Layout, const TArrayOfDouble& Words);

class TPLCString final : public TTagBlock, public ITagString {
public:
    // StringSize 10, ByteSize 8, stC, UTF-8: 11 words.
    explicit TPLCString(TComponent* AOwner);
    ~TPLCString() override;

    // The text as last unpacked from a driver's answer. Writing sends the packed words, through
    // Write when SyncWrites is on and through ScanWrite otherwise; Value changes when the answer
    // comes back.
    const std::string& Value() const { return PValue; }

    uint32_t StringSize() const { return PStringSize; }
    // Raises "String size out of bounds!" above 255 (8-bit characters) or 127 (7-bit ones).
    void SetStringSize(uint32_t Value);
    TPLCStringTypes StringType() const { return PStringType; }
    // Re-reads Value from the words held, in the new layout, without notifying.
    void SetStringType(TPLCStringTypes Value);
    uint8_t ByteSize() const { return PByteSize; }
    // Raises "The byte size can be 7 or 8 only!"; cuts StringSize to what the new size allows.
    void SetByteSize(uint8_t Value);
    TStringEncodings StringEncoding() const { return FStringEncoding; }
    // Value follows at the next change of the words.
    void SetStringEncoding(TStringEncodings Value);
    // The size in words follows from the settings above; assigning it changes nothing.
    void SetSize(uint32_t /*Ignored*/) {}
    // Protocol words the text needs, with the driver's word size for reading or writing (8-bit
    // words without a driver).
    uint32_t CalcBlockSize(bool IsWrite);

    // Delayed change delivery: a copy of Value as it was when the change was notified.
    TASyncStringValueChange OnAsyncStringChange;

    // --- ITagString ---
    // Prefix + Value + Sufix; the format and its options do not apply to text.
    std::string GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                               const std::string& Format,
                               TFormatDateTimeOptions FormatDateTimeOptions) override;
    TVariant GetVariantValue() override;
    // Writes V's text form; an empty variant writes the empty text.
    void SetVariantValue(const TVariant& V) override;
    // Integers, floats, currency, dates, booleans and strings have a text form.
    bool IsValidValue(const TVariant& V) override;
    TDateTime GetValueTimestamp() override;
    std::string GetValue() override;
    void SetValue(const std::string& Value) override;

    // Each also resizes the block, since the driver's word size may depend on them.
    void SetProtocolDriver(TProtocolDriver* P) override;
    void SetPLCHack(uint32_t V) override;
    void SetPLCSlot(uint32_t V) override;
    void SetPLCStation(uint32_t V) override;
    void SetMemFileDB(uint32_t V) override;
    void SetMemAddress(uint32_t V) override;
    void SetMemSubElement(uint32_t V) override;
    void SetMemReadFunction(uint32_t V) override;
    void SetMemWriteFunction(uint32_t V) override;
    void SetPath(const std::string& V) override;
    // Text has no element type: the words are never converted, so the type stays pttDefault.
    void SetTagType(TTagType /*NewType*/) override {}

protected:
    // A text is read register by register, in as many requests as its blocks take.
    bool ScanWords(int32_t& Words, int32_t& ValueWords) const override;
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;
    // The words are never converted, so swap settings have nothing to rebuild; the base would
    // overwrite the text with raw words this tag does not keep.
    void RebuildValues() override {}
    std::unique_ptr<TValueChangeData> GetValueChangeData() override;
    void AsyncNotifyChange(const TValueChangeData* Data) override;
    bool HasAsyncChangeHandler() const override;

private:
    // Bits of one protocol word for reading or writing: 8 without a driver, otherwise the
    // driver's (which also sets the protocol word type), at least 1 and at most 32.
    uint32_t WordBits(bool IsWrite);
    TStringLayout Layout(bool IsWrite);
    // Takes the words the text needs; a registered tag leaves the driver's scan and joins it
    // again even when the size stays, so that the driver's view of the tag is rebuilt.
    void FitBlockSize() { SetBlockSize(CalcBlockSize(false)); }

    TStringEncodings FStringEncoding = TStringEncodings::UTF_8;
    std::string PValue;
    uint8_t PByteSize = 8;
    TPLCStringTypes PStringType = TPLCStringTypes::stC;
    uint32_t PStringSize = 10;
};

}  // namespace qorvil
