/*
 * Checks how a display gets an identity that lasts across ports and restarts. An EDID block is
 * parsed into a key and a monitor name, and the key is hashed into a name-based UUID, so a changed
 * key format or hash would give known monitors new UUIDs. The SHA-1 and UUID cases compare with
 * fixed answers, and the last test tells built-in panels from external outputs by connector name.
 */
#include "DisplayIdentity.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zelvane;

TEST(NameBasedUUID, KnownAnswers) {
    // RFC 4122's DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    const std::array<unsigned char, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    EXPECT_EQ(nameBasedUUID(dns, "www.example.com"), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_EQ(nameBasedUUID(""), "E338B362-78E0-58AB-941D-55227D13E099");
}

TEST(SHA1, StandardVectors) {
    auto hex = [](const std::array<unsigned char, 20>& digest) {
        std::string text;
        // Two hex digits and the terminating NUL.
        char pair[3];
        for (unsigned char byte : digest) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            text += pair;
        }
        return text;
    };
    // Padding adds a 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block exactly,
    // while 56 gives 65 and spills over.
    struct Case {
        std::string message, digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Around the padding's edges: 55 bytes fit one block, 56 need a second.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(sha1(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(EDID, IdentityAndMonitorNameMakeAStableUUID) {
    std::vector<unsigned char> edid(128, 0);
    const unsigned char header[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // Three 5-bit letters, high byte first, with A = 1: 0x10AC splits into 4, 5, 12.
    edid[8] = 0x10, edid[9] = 0xAC;   // DEL
    edid[10] = 0x34, edid[11] = 0x12; // product 0x1234
    // The serial number is little-endian like the product code, so these bytes read 0x12345678.
    edid[12] = 0x78, edid[13] = 0x56, edid[14] = 0x34, edid[15] = 0x12;
    const char name[] = "DELL U2720Q\n ";
    // The second 18-byte descriptor starts at 54 + 18 = 72; its tag is at offset 3 and its 13 text
    // bytes start at offset 5. The newline ends the name.
    edid[72 + 3] = 0xFC;
    std::copy(name, name + 13, edid.begin() + 72 + 5);
    auto identity = parseEDID(edid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->key, "DEL-1234-12345678");
    EXPECT_EQ(identity->monitorName, "DELL U2720Q");
    // The same monitor has the same UUID on any port (values from Python's uuid.uuid5 in the
    // program's namespace 6b2f1e3a-5c47-4d1a-9e21-0f6c738d5204).
    EXPECT_EQ(nameBasedUUID(identity->key), "8CD4F184-8231-5E21-AB91-A11E7336861E");
    // A serial number one higher must give another UUID, or two monitors of one model would share
    // it.
    EXPECT_EQ(nameBasedUUID("DEL-1234-12345679"), "FCDF7004-5674-5B6A-824B-115238FE8FCB");
    // Only the header is broken here, so the refusal comes from it alone.
    edid[0] = 1;
    EXPECT_FALSE(parseEDID(edid));
    EXPECT_FALSE(parseEDID({}));
}

TEST(BuiltinConnector, PanelsByTheirConnectorNames) {
    for (const char* builtin : {"eDP-1", "LVDS1", "DSI-2"})
        EXPECT_TRUE(isBuiltinConnector(builtin)) << builtin;
    // The lowercase "edp-1" pins the match as case-sensitive.
    for (const char* external : {"HDMI-A-1", "DP-2", "DUMMY0", "", "edp-1"})
        EXPECT_FALSE(isBuiltinConnector(external)) << external;
}
