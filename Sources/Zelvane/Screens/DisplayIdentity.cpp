/*
 * Turns a display's EDID bytes into a key that stays the same, and names into UUIDs by way of the
 * SHA-1 written out here. The one-argument nameBasedUUID() only supplies the namespace for the
 * other, which hashes namespace and name together through sha1(). The functions share no changing
 * state, so each can be called alone and in any order.
 */
#include "DisplayIdentity.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace zelvane {

std::optional<EDIDIdentity> parseEDID(const std::vector<unsigned char>& edid) {
    static constexpr unsigned char header[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // The last byte read below is 125 (108 + 17), so the size check covers every index.
    if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin()))
        return std::nullopt;
    char key[64];
    // Manufacturer (three letters packed in five bits each), product code and serial number:
    // the same monitor on any port, across restarts.
    unsigned manufacturer = unsigned(edid[8]) << 8 | edid[9];
    // Product and serial have their low byte first, the manufacturer its high byte.
    unsigned product = unsigned(edid[10]) | unsigned(edid[11]) << 8;
    unsigned long serial =
        edid[12] | edid[13] << 8 | edid[14] << 16 | (unsigned long)edid[15] << 24;
    // Adding 1 to 26 to '@' gives A to Z: 0x0443 splits into 1, 2 and 3, hence "ABC".
    std::snprintf(key, sizeof key, "%c%c%c-%04X-%08lX", '@' + ((manufacturer >> 10) & 31),
                  '@' + ((manufacturer >> 5) & 31), '@' + (manufacturer & 31), product, serial);
    EDIDIdentity identity{key, std::nullopt};
    for (size_t at : {54u, 72u, 90u, 108u}) {
        // Two zero bytes at the start tell a text descriptor from a timing, and tag 0xFC marks the
        // monitor name.
        if (edid[at] || edid[at + 1] || edid[at + 3] != 0xFC) continue;
        // The text has 13 bytes, at 59 to 71 for the first descriptor; a newline ends a shorter
        // name. Of several names the last that is not empty stays.
        std::string text(edid.begin() + long(at) + 5, edid.begin() + long(at) + 18);
        text = text.substr(0, text.find('\n'));
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (!text.empty()) identity.monitorName = text;
    }
    return identity;
}

std::array<unsigned char, 20> sha1(const std::string& message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data = message;
    std::uint64_t bits = std::uint64_t(message.size()) * 8;
    data += char(0x80);
    // Leaves 8 bytes of the block for the length: 3 bytes of message, the 0x80 and 52 zeros make
    // 56. A message of 60 bytes runs on into a second block.
    while (data.size() % 64 != 56)
        data += char(0);
    for (int i = 7; i >= 0; --i)
        data += char((bits >> (i * 8)) & 0xFF);
    auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t chunk = 0; chunk < data.size(); chunk += 64) {
        std::uint32_t w[80];
        // Through unsigned char, since a signed char of 0x80 or more would spread its sign over
        // the higher bytes.
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t((unsigned char)data[chunk + 4 * i]) << 24 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 1]) << 16 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 2]) << 8 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 3]);
        for (int i = 16; i < 80; ++i)
            w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20)
                f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40)
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60)
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else
                f = b ^ c ^ d, k = 0xCA62C1D6;
            std::uint32_t t = rotate(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotate(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<unsigned char, 20> digest;
    // High byte first: byte 5 is h[1] >> 16.
    for (int i = 0; i < 20; ++i)
        digest[size_t(i)] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string nameBasedUUID(const std::string& name) {
    // The program's own namespace, so these never collide with other name-based UUIDs.
    static constexpr std::array<unsigned char, 16> space = {0x6b, 0x2f, 0x1e, 0x3a, 0x5c, 0x47,
                                                            0x4d, 0x1a, 0x9e, 0x21, 0x0f, 0x6c,
                                                            0x73, 0x8d, 0x52, 0x04};
    return nameBasedUUID(space, name);
}

std::string nameBasedUUID(const std::array<unsigned char, 16>& space, const std::string& name) {
    // The explicit 16 keeps a zero byte in `space` from ending the string. Of the 20 digest bytes
    // the text uses the first 16.
    auto digest = sha1(std::string(reinterpret_cast<const char*>(space.data()), 16) + name);
    digest[6] = (digest[6] & 0x0F) | 0x50; // version 5
    digest[8] = (digest[8] & 0x3F) | 0x80; // RFC 4122 variant
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", digest[size_t(i)]);
        text += hex;
    }
    return text;
}

bool isBuiltinConnector(std::string_view connector) {
    // Matched from the start and by case: "eDP-1" is built in, "DP-1" is not.
    for (std::string_view prefix : {"eDP", "LVDS", "DSI"})
        if (connector.starts_with(prefix)) return true;
    return false;
}

} // namespace zelvane
