/*
 * Checks how a typed pairing code is split into a secret half and a fingerprint half of eight
 * characters each, and how the second half is compared with a fingerprint. That half is the
 * fingerprint's first 40 bits in 5-bit characters, so encoding, decoding and matching must agree
 * on one alphabet.
 */
#include "agent/pairing.hpp"

#include <gtest/gtest.h>

namespace av::agent {
namespace {

TEST(PairingCode, FingerprintHalfWorkedValues) {
    struct Case {
        // Eight characters of 5 bits need ten hex digits. Nine digits, or a non-hex one among the
        // ten, give no half; digits after the tenth are ignored.
        const char* fingerprint;
        std::optional<std::string> half;
    } cases[] = {
        {"0123456789abcdef", "04HMASW9"},
        {"ffffffffff", "ZZZZZZZZ"},
        {"FFFFFFFFFF", "ZZZZZZZZ"},
        {"0000000000", "00000000"},
        // 0xabcdef0123 in 5-bit groups: 10101 01111 00110 11110 11110 00000 01001 00011.
        {"ABCDEF0123", "NF6YY093"},
        {"fffffffff", std::nullopt},
        {"ffffffffgf", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fingerprint_code_half(c.fingerprint), c.half) << c.fingerprint;
}

TEST(PairingCode, TypedFormsDecodeToTheSameCode) {
    const Code want{"4TQ8HN2W", "6RBZC1JE"};
    for (const char* typed : {"4TQ8-HN2W-6RBZ-C1JE", "4tq8hn2w6rbzc1je", " 4TQ8 HN2W\t6RBZ-C1JE ",
                              "4-T-Q-8HN2W6RBZCIJE", "4TQ8-HN2W-6RBZ-CLJE", "4TQ8-HN2W-6RBZ-ClJE"}) {
        auto code = decode_pairing_code(typed);
        ASSERT_TRUE(code) << typed;
        EXPECT_EQ(code->secret, want.secret) << typed;
        EXPECT_EQ(code->fingerprint, want.fingerprint) << typed;
    }
    // O is read as 0 and U as V.
    EXPECT_EQ(normalize_pairing_code("ilo-u IOLU\t"), "110V101V");
    auto zeros = decode_pairing_code("oooo-OOOO-uuuu-UUUU");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->secret, "00000000");
    EXPECT_EQ(zeros->fingerprint, "VVVVVVVV");
}

TEST(PairingCode, InvalidTextsGiveNoCode) {
    // A newline is no separator, though a tab is. The text ending in \xC3\xA9 has 16 bytes, so a
    // length check alone would let it through.
    for (const char* typed : {"4TQ8-HN2W-6RBZ-C1J", "4TQ8-HN2W-6RBZ-C1JE7", "4TQ8-HN2W\n6RBZ-C1JE",
                              "4TQ8-HN2W-6RBZ-C1J!", "4TQ8\xC2\xA0HN2W6RBZC1JE", "4TQ8HN2W6RBZC1\xC3\xA9", ""}) {
        EXPECT_FALSE(decode_pairing_code(typed)) << typed;
    }
}

TEST(PairingCode, MatchesOnlyTheFirstFortyBits) {
    auto code = decode_pairing_code("AAAA-AAAA-04HM-ASW9");
    ASSERT_TRUE(code);
    EXPECT_TRUE(code_matches_fingerprint(*code, "0123456789" + std::string(54, 'f')));
    EXPECT_TRUE(code_matches_fingerprint(*code, "0123456789" + std::string(54, '0')));
    EXPECT_TRUE(code_matches_fingerprint(*code, "0123456789"));
    EXPECT_FALSE(code_matches_fingerprint(*code, "012345678"));
    EXPECT_FALSE(code_matches_fingerprint(*code, "1123456789" + std::string(54, 'f')));
    EXPECT_FALSE(code_matches_fingerprint(*code, "not hex at all"));
}

}  // namespace
}  // namespace av::agent
