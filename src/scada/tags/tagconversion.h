#pragma once
// Conversion between the protocol words a driver delivers and accepts (one double per word, of the
// driver's TProtocolTagType) and the typed elements a tag views the same memory as (its TTagType),
// with optional byte, word and double-word swapping.
//
// Both directions go through a byte image of the memory in which every protocol word and every
// element is stored little-endian, elements one after another without gaps. The communication tag
// forwards its settings in a TTagWordLayout; these functions keep no state.

#include <cstdint>

#include "scada/driver/protocoltypes.h"
#include "scada/driver/tag.h"

namespace qorvil {

// What the conversion reads from the tag.
struct TTagWordLayout {
    TTagType TagType = TTagType::pttDefault;
    TProtocolTagType ProtocolTagType = TProtocolTagType::ptBit;
    uint8_t CurrentWordSize = 1;   // C: bits of one tag element
    uint8_t ProtocolWordSize = 1;  // P: bits of one protocol word
    bool SwapDWords = false;       // 64-bit elements: exchange the two 32-bit halves
    bool SwapWords = false;  // 32- and 64-bit elements: exchange the 16-bit words of each half
    bool SwapBytes = false;  // 16-bit and wider elements: exchange the bytes of each word
};

// Protocol words as delivered, starting at the word that holds element Offset, to tag elements.
// The result starts at element Offset and runs to the end of the last word, so it may hold more
// elements than the caller asked for. pttDefault and equal types return Values unchanged, swaps
// notwithstanding; so does a layout with a word size of 0.
// Raises ERangeError when a ptQWord word lies outside 0 .. 2^63 - 1.
TArrayOfDouble PLCValuesToTagValues(const TTagWordLayout& Layout, const TArrayOfDouble& Values,
                                    uint32_t Offset);

// Tag elements to write, the first being element Offset, to the protocol words that hold them.
// The parts of those words that the elements do not cover keep their RawProtocolValues (the tag's
// whole area, word 0 first). pttDefault and equal types other than pttInt64 and pttQWord return
// Values unchanged; a layout with a word size of 0 gives no words.
// Raises ERangeError, before returning anything, for a pttLongInt value outside the signed 32-bit
// range, a raw ptLongInt word outside that range, or a raw ptQWord word outside 0 .. 2^63 - 1.
TArrayOfDouble TagValuesToPLCValues(const TTagWordLayout& Layout, const TArrayOfDouble& Values,
                                    uint32_t Offset, const TArrayOfDouble& RawProtocolValues);

}  // namespace qorvil
