/*
 * Builds a random version-4 GUID as braced upper-case hexadecimal from 16 bytes of a shared 64-bit
 * Mersenne Twister.
 */
#include "guid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace qorvil {

std::string CreateGUIDText() {
    static std::mutex generatorLock;
    // One generator per process, seeded once and used only under the lock.
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<uint8_t, 16> b{};
    {
        std::lock_guard lock(generatorLock);
        for (size_t i = 0; i < b.size(); i += 8) {
            uint64_t r = generator();
            for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
        }
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
    // 38 characters plus the terminating null.
    char text[39];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace qorvil
