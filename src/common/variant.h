#pragma once
// A value of one of the kinds the tags exchange through their variant access.

#include <cstdint>
#include <string>
#include <variant>

namespace qorvil {

// A fixed-point amount with four decimals, stored scaled by 10000.
struct TCurrency {
    int64_t Scaled = 0;
    friend bool operator==(TCurrency, TCurrency) = default;
};

// A date-time held as a variant of its own kind (days since 1899-12-30).
struct TVariantDate {
    double Value = 0.0;
    friend bool operator==(TVariantDate, TVariantDate) = default;
};

// std::monostate is the empty variant.
using TVariant =
    std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                 uint32_t, uint64_t, float, double, TCurrency, TVariantDate, std::string>;

}  // namespace qorvil
