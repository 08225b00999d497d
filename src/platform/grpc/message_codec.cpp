/*
 * Decompresses single gRPC messages in zstd, gzip or deflate under a size limit, compresses
 * requests with zstd, and searches a header's list of encodings. Both decompressors let the output
 * grow to one byte past the limit at most, so a small message that expands hugely is stopped
 * early. Failures come back as an Inflate value with empty text, not as partial output.
 */
#include "platform/grpc/message_codec.hpp"

#include "base/text.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace av::grpc {
namespace {

Inflated zstd_decompress(std::string_view frame, std::size_t limit) {
    // One context per thread: making one per message cost more than decompressing a disk chunk.
    thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    // The context is reused, so a frame that failed midway on this thread must not leave its state
    // to the next one.
    if (!dctx || ZSTD_isError(ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only))) return {Inflate::Damaged, {}};
    std::string out;
    // A single frame that states its size goes into one buffer of that size: growing the buffer
    // piece by piece copied each message about twice.
    const auto stated = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (stated == ZSTD_CONTENTSIZE_ERROR) return {Inflate::Damaged, {}};
    // The stated size is that of the first frame alone, so it is used only when that frame fills
    // the whole input; several frames in a row go through the loop below.
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN &&
        ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size()) {
        if (stated > limit) return {Inflate::TooLarge, {}};
        out.resize(static_cast<std::size_t>(stated));
        const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame.size());
        if (ZSTD_isError(n)) return {Inflate::Damaged, {}};
        out.resize(n);
        return {Inflate::Done, std::move(out)};
    }
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t last = 1;
    while (in.pos < in.size || last != 0) {
        // The extra byte tells a full message from one too large. With a limit of 100 and 100
        // bytes out, room is 1: if a byte comes, the size is 101 and the result TooLarge; if none
        // comes, the message fits.
        std::size_t room = std::min<std::size_t>(limit + 1 - out.size(), ZSTD_DStreamOutSize());
        if (room == 0) return {Inflate::TooLarge, {}};
        std::size_t had = out.size();
        out.resize(had + room);
        ZSTD_outBuffer o{out.data() + had, room, 0};
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        out.resize(had + o.pos);
        if (ZSTD_isError(last)) return {Inflate::Damaged, {}};
        if (out.size() > limit) return {Inflate::TooLarge, {}};
        if (o.pos == 0 && in.pos == in.size && last != 0) return {Inflate::Damaged, {}};  // truncated frame
    }
    return {Inflate::Done, std::move(out)};
}

// gzip (a gzip header) or deflate (gRPC's "deflate" is the zlib format).
Inflated zlib_decompress(std::string_view frame, std::size_t limit, bool gzip) {
    z_stream z{};
    // Adding 16 makes zlib expect a gzip header and trailer instead of its own.
    if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return {Inflate::Damaged, {}};
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    z.avail_in = static_cast<uInt>(frame.size());
    std::string out;
    for (;;) {
        std::size_t room = std::min<std::size_t>(limit + 1 - out.size(), 256 * 1024);
        if (room == 0) return {Inflate::TooLarge, {}};
        std::size_t had = out.size();
        out.resize(had + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z, Z_NO_FLUSH);
        out.resize(had + room - z.avail_out);
        if (out.size() > limit) return {Inflate::TooLarge, {}};
        // The stream must end exactly where the input does: bytes after it, even a second gzip
        // member, count as damage.
        if (rc == Z_STREAM_END)
            return z.avail_in == 0 ? Inflated{Inflate::Done, std::move(out)} : Inflated{Inflate::Damaged, {}};
        // Input used up with output room to spare means the end is missing. If the room is used up
        // too, output may still be pending, so the loop goes on.
        if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) return {Inflate::Damaged, {}};  // broken or cut short
    }
}

}  // namespace

Inflated decompress(std::string_view encoding, std::string_view frame, std::size_t limit) {
    if (encoding == "zstd") return zstd_decompress(frame, limit);
    if (encoding == "gzip" || encoding == "deflate") return zlib_decompress(frame, limit, encoding == "gzip");
    return {Inflate::UnknownEncoding, {}};
}

std::optional<std::string> zstd_compress(std::string_view message) {
    // The bound covers the worst case, so incompressible input still fits.
    std::string packed(ZSTD_compressBound(message.size()), '\0');
    std::size_t n = ZSTD_compress(packed.data(), packed.size(), message.data(), message.size(), 1);
    if (ZSTD_isError(n)) return std::nullopt;
    packed.resize(n);
    return packed;
}

// Only the list's items are lowered, so `encoding` must be given in lower case: "gzip, ZSTD"
// matches "zstd" at its second item, after trimming.
bool lists_encoding(std::string_view header, std::string_view encoding) {
    while (!header.empty()) {
        auto comma = header.find(',');
        if (ascii_lower(trim_white_space(header.substr(0, comma))) == encoding) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace av::grpc
