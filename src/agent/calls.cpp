/*
 * Walks a serialized message beside its descriptor and compares the wire type of each known field
 * with the declared one. It is meant to run on bytes the protobuf parser has already accepted, and
 * it looks at tags and lengths rather than values. Nested messages are walked by recursion under a
 * pushed length limit.
 */
#include "agent/calls.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace av::agent {
namespace {
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

bool fields_match(const Descriptor& type, CodedInputStream& in, int depth) {
    // The outermost message is depth 0; nesting past 32 counts as a mismatch, which bounds the
    // recursion.
    if (depth > 32) return false;
    for (;;) {
        const std::uint32_t tag = in.ReadTag();
        if (tag == 0) return true;  // the end of the message (the parser has judged the framing)
        const auto wire = WireFormatLite::GetTagWireType(tag);
        const FieldDescriptor* field = type.FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
        if (!field) {
            if (!WireFormatLite::SkipField(&in, tag)) return false;
            continue;
        }
        const auto expected =
            WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->type()));
        // A repeated int32 may come as separate varints or as one length-delimited run; a singular
        // int32 sent as fixed32 fails.
        const bool packed = field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
        if (wire != expected && !packed) return false;
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            std::uint32_t length = 0;
            if (!in.ReadVarint32(&length)) return false;
            // The limit makes ReadTag return 0 at the nested message's end. PopLimit then restores
            // the outer limit, without which the fields after it would go unread.
            auto limit = in.PushLimit(static_cast<int>(length));
            if (!fields_match(*field->message_type(), in, depth + 1) || !in.ConsumedEntireMessage()) return false;
            in.PopLimit(limit);
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) return false;
    }
}

}  // namespace

bool wire_types_match(const Descriptor& type, std::string_view body) {
    CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<int>(body.size()));
    return fields_match(type, in, 0) && in.ConsumedEntireMessage();
}

}  // namespace av::agent
