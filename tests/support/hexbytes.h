#pragma once
// Wire bytes written as text in tests: "01 03 00 0A" and back.

#include <cstdio>
#include <string>

#include "scada/ports/commtypes.h"

namespace qorvil::test {

// Pairs of hexadecimal digits separated by one character each.
inline BYTES Hex(const std::string& Text) {
    BYTES bytes;
    for (size_t i = 0; i + 1 < Text.size(); i += 3) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(Text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Upper-case pairs separated by spaces, so that a failed comparison reads like a capture.
inline std::string HexOf(const BYTES& Bytes) {
    std::string text;
    char part[4];
    for (const uint8_t b : Bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace qorvil::test
