/*
 * Keeps a set of enumeration values as bits of one 32-bit word, bit n for ordinal n. Bits and
 * FromBits move the set to and from a raw word, which can then be held elsewhere, for example in
 * an atomic.
 */
#pragma once
// A set of values of an enumeration whose ordinals are 0..31, one bit each.

#include <cstdint>
#include <initializer_list>

namespace qorvil {

template <class E>
class TEnumSet {
public:
    constexpr TEnumSet() = default;
    constexpr TEnumSet(std::initializer_list<E> Items) {
        for (E e : Items) Include(e);
    }

    static constexpr TEnumSet FromBits(uint32_t Bits) {
        TEnumSet s;
        s.FBits = Bits;
        return s;
    }

    constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
    constexpr void Include(E e) { FBits |= Bit(e); }
    constexpr void Exclude(E e) { FBits &= ~Bit(e); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr uint32_t Bits() const { return FBits; }

    friend constexpr bool operator==(TEnumSet, TEnumSet) = default;

private:
    // Example: ordinal 2 gives the mask 4.
    static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<uint32_t>(e); }
    uint32_t FBits = 0;
};

}  // namespace qorvil
