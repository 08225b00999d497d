/*
 * Packs one message into a request body and cuts a reply's bytes back into messages. Reply bytes
 * collect in the reader until a prefix and its payload are both whole; the flag travels with the
 * message unjudged until it is opened, where decompression failures become the status the call
 * ends with. The size limit applies twice: to the length stated on the wire, then to the expanded
 * content.
 */
#include "platform/grpc/message_framing.hpp"

#include "platform/grpc/message_codec.hpp"

#include <cstdint>
#include <string>

namespace av::grpc {

FramedRequest framed_request(std::string message, bool zstd) {
    bool compressed = false;
    if (zstd) {
        // When compression fails, `message` is untouched and the flag stays 0, so prefix and
        // payload still agree.
        if (auto packed = zstd_compress(message)) {
            message = std::move(*packed);
            compressed = true;
        }
    }
    std::string bytes(kPrefixBytes, '\0');
    bytes[0] = compressed ? 1 : 0;
    auto size = static_cast<std::uint32_t>(message.size());
    // A length of 300 gives the bytes 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(1 + i)] = static_cast<char>(size >> (24 - 8 * i));
    return {bytes + message, compressed};
}

FrameReader::Fed FrameReader::feed(std::string_view bytes, std::deque<Framed>& done) {
    partial_.append(bytes);
    while (partial_.size() >= kPrefixBytes) {
        std::uint32_t size = 0;
        // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits.
        for (std::size_t i = 1; i < kPrefixBytes; ++i) size = (size << 8) | static_cast<std::uint8_t>(partial_[i]);
        // The refused prefix stays in front, so later feeds answer TooLarge again until clear().
        if (size > limit_) return Fed::TooLarge;
        const std::size_t wire = kPrefixBytes + std::size_t{size};
        // An empty message is whole with its 5 prefix bytes alone.
        if (partial_.size() < wire) break;
        done.push_back({static_cast<std::uint8_t>(partial_[0]), partial_.substr(kPrefixBytes, size), wire});
        partial_.erase(0, wire);
    }
    return Fed::Ok;
}

std::variant<std::string, StatusError> opened_message(Framed framed, std::string_view encoding, std::size_t limit) {
    if (framed.flag == 0) return std::move(framed.payload);
    if (framed.flag != 1)
        return StatusError(Code::Internal, "The reply's message flag is " + std::to_string(framed.flag) +
                                               ", neither plain (0) nor compressed (1).");
    if (encoding.empty()) return StatusError(Code::Internal, "The reply is marked compressed but names no encoding.");
    auto plain = decompress(encoding, framed.payload, limit);
    switch (plain.result) {
    case Inflate::Done: return std::move(plain.message);
    case Inflate::TooLarge:
        return StatusError(Code::ResourceExhausted, "The reply does not decompress within the message limit.");
    case Inflate::Damaged:
        return StatusError(Code::Internal, "The reply is not readable " + std::string(encoding) + " data.");
    case Inflate::UnknownEncoding: break;
    }
    return StatusError(Code::Unimplemented, "The reply is compressed with \"" + bounded_status_text(encoding) +
                                                "\", an encoding this program does not read.");
}

}  // namespace av::grpc
