// The 5-byte message prefix both ways: requests framed plain or compressed, replies cut out of a
// stream's bytes however the reads split them, the size limit judged on the prefix, and taken
// messages opened by their compressed flag and the reply's encoding.
#include "platform/grpc/message_framing.hpp"
#include "platform/grpc/message_codec.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace av::grpc {
namespace {

// A prefix written out byte by byte: the flag, then the length most significant byte first.
std::string prefix(char flag, std::uint32_t size) {
    // Each cast keeps the low 8 bits of the shifted length: 0x0102 gives the bytes 0, 0, 1, 2. The
    // braces build the string from single characters, so zero bytes stay in it, where a C string
    // would end at the first.
    return {flag, static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
}

// What a case expects of a message. It leaves out the wire size, which is checked apart, and the
// defaulted comparison lets whole vectors be compared at once.
struct Message {
    std::uint8_t flag;
    std::string payload;
    bool operator==(const Message&) const = default;
};

TEST(FrameReader, CutsMessagesOutOfTheReads) {
    // 258 bytes, so that two bytes of the length are in use and differ: read in the wrong order,
    // 0x0102 would become 0x0201, which is 513.
    const std::string long_payload(0x0102, 'L');
    struct Case {
        const char* name;
        // Applies to the payload without its prefix: under a limit of 4, "abcd" passes although it
        // takes 9 bytes on the wire.
        std::size_t limit;
        // Fed one after another to the same reader. In the split prefix, "\3a" is the byte 3
        // followed by the letter a, so the three reads join to flag 0, length 3 and "abc".
        std::vector<std::string> reads;
        std::vector<Message> messages;
        // The result of the last read alone. Messages completed before an over-limit prefix are
        // still given out, as the last case shows.
        FrameReader::Fed last;
        // Bytes the reader keeps and has not given out. A whole prefix and one byte of payload
        // make 5 + 1 = 6; after a refusal the bytes stay too, 5 of the prefix and the 3 of "123"
        // making 8.
        std::size_t held;
    } cases[] = {
        {"short prefix", 64, {std::string(4, '\0')}, {}, FrameReader::Fed::Ok, 4},
        {"plain message", 64, {prefix(0, 3) + "abc"}, {{0, "abc"}}, FrameReader::Fed::Ok, 0},
        {"compressed flag", 64, {prefix(1, 2) + "xy"}, {{1, "xy"}}, FrameReader::Fed::Ok, 0},
        {"another flag, kept as it came", 64, {prefix(2, 1) + "x"}, {{2, "x"}}, FrameReader::Fed::Ok, 0},
        {"empty message", 64, {prefix(0, 0)}, {{0, ""}}, FrameReader::Fed::Ok, 0},
        {"length in four bytes",
         1000,
         {prefix(0, 0x0102) + long_payload},
         {{0, long_payload}},
         FrameReader::Fed::Ok,
         0},
        {"exact limit", 4, {prefix(0, 4) + "abcd"}, {{0, "abcd"}}, FrameReader::Fed::Ok, 0},
        {"over-limit length, refused on the prefix alone", 4, {prefix(0, 5)}, {}, FrameReader::Fed::TooLarge, 5},
        {"length past the limit in its high byte",
         8u << 20,
         {prefix(0, 0x01000000)},
         {},
         FrameReader::Fed::TooLarge,
         5},
        {"prefix split across reads",
         64,
         {std::string(2, '\0'), std::string(2, '\0') + "\3a", "bc"},
         {{0, "abc"}},
         FrameReader::Fed::Ok,
         0},
        {"payload split across reads", 64, {prefix(0, 6) + "ab", "cd", "ef"}, {{0, "abcdef"}}, FrameReader::Fed::Ok, 0},
        {"two messages in one read",
         64,
         {prefix(0, 1) + "a" + prefix(1, 1) + "b"},
         {{0, "a"}, {1, "b"}},
         FrameReader::Fed::Ok,
         0},
        {"a message and the start of the next",
         64,
         {prefix(0, 1) + "a" + prefix(0, 3) + "b"},
         {{0, "a"}},
         FrameReader::Fed::Ok,
         6},
        {"a message, then an over-limit prefix",
         4,
         {prefix(0, 1) + "a" + prefix(0, 9) + "123"},
         {{0, "a"}},
         FrameReader::Fed::TooLarge,
         8},
    };
    for (const auto& c : cases) {
        // A new reader for each case, since bytes held from one case would be taken for the start
        // of the next.
        FrameReader reader(c.limit);
        std::deque<Framed> done;
        auto fed = FrameReader::Fed::Ok;
        for (const auto& read : c.reads) fed = reader.feed(read, done);
        std::vector<Message> messages;
        for (const auto& framed : done) {
            // `wire` is the message's full size in the stream, prefix included: 8 for "abc".
            EXPECT_EQ(framed.wire, kPrefixBytes + framed.payload.size()) << c.name;
            messages.push_back({framed.flag, framed.payload});
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(fed, c.last) << c.name;
        EXPECT_EQ(reader.held(), c.held) << c.name;
    }
}

// Byte by byte, each message is given once its last byte is in, and not before.
TEST(FrameReader, GivesEachMessageWithItsLastByte) {
    const std::string wire = prefix(0, 2) + "ab" + prefix(0, 0) + prefix(1, 1) + "c";
    // The count of bytes fed when each message is complete: 5 + 2 = 7, then 5 more for the empty
    // message, which ends with its prefix, then 5 + 1 more, 18 in all.
    const std::size_t ends[] = {7, 12, 18};
    FrameReader reader(64);
    std::deque<Framed> done;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        ASSERT_EQ(reader.feed(wire.substr(i, 1), done), FrameReader::Fed::Ok);
        // `i` counts from 0, so i + 1 bytes are in by now. The first condition keeps the index
        // inside `ends` once the third message is out.
        if (expected < 3 && i + 1 == ends[expected]) ++expected;
        ASSERT_EQ(done.size(), expected) << "after byte " << i;
    }
    EXPECT_EQ(done[0].payload, "ab");
    EXPECT_EQ(done[1].payload, "");
    EXPECT_EQ(done[2].payload, "c");
    EXPECT_EQ(reader.held(), 0u);
}

TEST(FramedRequest, PlainOrZstdBehindItsPrefix) {
    auto plain = framed_request("abc", false);
    EXPECT_FALSE(plain.compressed);
    EXPECT_EQ(plain.bytes, prefix(0, 3) + "abc");

    // One letter repeated 4000 times shrinks well, so compression is sure to pay off.
    const std::string message(4000, 'm');
    auto packed = framed_request(message, true);
    ASSERT_TRUE(packed.compressed);
    ASSERT_GT(packed.bytes.size(), kPrefixBytes);
    // The length in the prefix is that of the compressed bytes that follow, not the 4000 of the
    // message.
    EXPECT_EQ(packed.bytes.substr(0, kPrefixBytes),
              prefix(1, static_cast<std::uint32_t>(packed.bytes.size() - kPrefixBytes)));
    // The limit given is exactly the message's size, which must be enough.
    auto back = decompress("zstd", std::string_view(packed.bytes).substr(kPrefixBytes), message.size());
    ASSERT_EQ(back.result, Inflate::Done);
    EXPECT_EQ(back.message, message);
}

TEST(OpenedMessage, FlagAndEncodingDecideHowAMessageIsRead) {
    const std::string message = "a message of some length, " + std::string(300, 'z');
    const std::string zstd = *zstd_compress(message);
    struct Case {
        const char* name;
        // The last number is the wire size. It is 8 for "abc" and left at 0 elsewhere, and the
        // expected results do not depend on it.
        Framed framed;
        const char* encoding;
        // Judged on the expanded size: the same zstd data opens at message.size() and is refused
        // at one byte less. The plain case opens 3 bytes under a limit of 2, so a plain message is
        // not measured again here.
        std::size_t limit;
        std::string text;  // the message, or the failure's text
        Code code;         // Ok when it opens
    } cases[] = {
        {"plain, whatever the encoding", {0, "abc", 8}, "zstd", 2, "abc", Code::Ok},
        {"zstd", {1, zstd, 0}, "zstd", message.size(), message, Code::Ok},
        {"a flag neither 0 nor 1",
         {2, "abc", 8},
         "zstd",
         1000,
         "The reply's message flag is 2, neither plain (0) nor compressed (1).",
         Code::Internal},
        {"flagged with no encoding",
         {1, zstd, 0},
         "",
         1000,
         "The reply is marked compressed but names no encoding.",
         Code::Internal},
        {"past the limit once expanded",
         {1, zstd, 0},
         "zstd",
         message.size() - 1,
         "The reply does not decompress within the message limit.",
         Code::ResourceExhausted},
        {"damaged", {1, "not zstd at all", 0}, "zstd", 1000, "The reply is not readable zstd data.", Code::Internal},
        {"unknown encoding",
         {1, zstd, 0},
         "br",
         1000,
         "The reply is compressed with \"br\", an encoding this program does not read.",
         Code::Unimplemented},
    };
    for (const auto& c : cases) {
        auto opened = opened_message(c.framed, c.encoding, c.limit);
        if (c.code == Code::Ok) {
            // The alternative is checked as fatal first, because std::get throws when the variant
            // holds the other one.
            ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << c.name;
            EXPECT_EQ(std::get<std::string>(opened), c.text) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<StatusError>(opened)) << c.name;
            EXPECT_EQ(std::get<StatusError>(opened).code(), c.code) << c.name;
            // The texts are compared in full, so a new wording in the codec needs the same change
            // in the table.
            EXPECT_EQ(std::get<StatusError>(opened).message(), c.text) << c.name;
        }
    }
}

}  // namespace
}  // namespace av::grpc
