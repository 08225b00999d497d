/*
 * Turns S3 answer bodies into the client's records with pugixml and writes two request bodies by
 * appending strings. A reader loads the body into a local Document, which refuses malformed XML
 * and document types, then picks values out by local name through the small lookup helpers. Absent
 * elements end as empty optionals, empty lists or defaults, while a number or date that is present
 * but malformed throws XmlError. Nodes are handles into the Document, so text is copied out before
 * the reader returns. The error-element reader differs: a body it cannot parse counts as no error
 * element.
 */
#include "platform/s3/detail/xml.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

namespace av::s3::detail {
namespace {

// Cuts at the first colon, so "s3:Key" gives "Key" and "Key" stays whole. The view points into the
// node's own name and lives no longer than the document.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// First direct child element of that name, or a null node. A null node has no children in pugixml,
// so nested lookups through a missing parent simply find nothing.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

template <typename F>
void each_child(pugi::xml_node node, std::string_view name, F&& fn) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) fn(c);
}

// Keeps a missing element (none) apart from an empty one (an empty string). Only the element's
// first text run is taken, with entities already decoded by the parser.
std::optional<std::string> text(pugi::xml_node node, std::string_view name) {
    auto c = child(node, name);
    if (!c) return std::nullopt;
    return std::string(c.child_value());
}

std::string text_or_empty(pugi::xml_node node, std::string_view name) { return text(node, name).value_or(""); }

template <typename T>
std::optional<T> number(pugi::xml_node node, std::string_view name) {
    auto t = text(node, name);
    if (!t) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x". An empty element or a value too large for T throws as well; only a missing element
    // gives none.
    if (ec != std::errc() || end != t->data() + t->size())
        throw XmlError("element " + std::string(name) + " is not a number");
    return value;
}

// Only the exact text "true" counts; a missing element, "True" or "1" reads as false.
bool flag(pugi::xml_node node, std::string_view name) { return text(node, name) == "true"; }

std::optional<Timestamp> date(pugi::xml_node node, std::string_view name) {
    auto t = text(node, name);
    if (!t) return std::nullopt;
    auto parsed = parse_iso8601(*t);
    if (!parsed) throw XmlError("element " + std::string(name) + " is not an ISO 8601 date");
    return parsed;
}

// "%41+b" -> "A b", as S3's encoding-type=url writes keys.
std::string url_decode(std::string_view in) { return percent_decode(in, true); }

// Owns the parsed tree. Nodes from root or load refer into it, so the Document must outlive each
// use of them, which is why readers keep it as a local variable.
class Document {
public:
    // The root element. Its name is not checked (servers differ: moto answers
    // GetBucketVersioningResponse where S3 says VersioningConfiguration), but an Error is no answer.
    pugi::xml_node root(std::string_view body) {
        auto r = load(body);
        if (!r) throw XmlError("the answer holds no XML element");
        if (local_name(r.name()) == "Error") throw XmlError("the answer is an Error document");
        return r;
    }
    pugi::xml_node load(std::string_view body) {
        // By default pugixml skips a DOCTYPE silently; parse_doctype turns it into a node so that
        // the loop below can find and refuse it. The encoding is fixed to UTF-8 rather than
        // detected from the bytes.
        auto result =
            doc_.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
        if (!result) throw XmlError(std::string("malformed XML: ") + result.description());
        for (auto n : doc_.children())
            if (n.type() == pugi::node_doctype) throw XmlError("document type declarations are not accepted");
        return doc_.document_element();
    }

private:
    pugi::xml_document doc_;
};

// Appends `value` escaped for element content; refuses what XML 1.0 cannot carry.
void append_escaped(std::string& out, std::string_view value) {
    // Validating the whole value first lets the loop below step from one whole code point to the
    // next.
    if (!is_valid_utf8(value)) throw XmlError("text is not valid UTF-8");
    for (std::size_t i = 0; i < value.size();) {
        const auto [cp, len] = utf8_at(value, i);
        // Tab, LF and CR are the only control characters below 0x20 let through; surrogates,
        // U+FFFE and U+FFFF are refused. The last range needs no upper bound because valid UTF-8
        // ends at U+10FFFF.
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) throw XmlError("text holds a character that XML cannot carry");
        // Quotes are left as they are, which is fine between tags but not inside an attribute
        // value.
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;  // a literal CR would be read back as LF
        default: out.append(value.substr(i, len));
        }
        i += len;
    }
}

constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

std::optional<ErrorElement> parse_error_element(std::string_view body) {
    // A plain search spares the parse for bodies that cannot hold such an element. A hit proves
    // nothing yet, as the word may sit in a key or a message.
    if (body.find("Error") == std::string_view::npos) return std::nullopt;
    pugi::xml_node root;
    Document doc;
    try {
        // Uses load, not root, because root throws on the very Error document wanted here.
        root = doc.load(body);
    } catch (const XmlError&) {
        return std::nullopt;
    }
    if (!root || local_name(root.name()) != "Error") return std::nullopt;
    return ErrorElement{text(root, "Code"), text(root, "Message"), text(root, "RequestId"), text(root, "Region")};
}

std::vector<ListedBucket> parse_list_buckets(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    std::vector<ListedBucket> out;
    each_child(child(root, "Buckets"), "Bucket", [&](pugi::xml_node b) {
        out.push_back({text_or_empty(b, "Name"), date(b, "CreationDate")});
    });
    return out;
}

std::string parse_location_constraint(std::string_view body) {
    Document doc;
    // The constraint is the root element's own text, copied into the returned string before the
    // Document goes away; an empty element gives an empty string.
    return doc.root(body).child_value();
}

ListObjectsV2Output parse_list_objects_v2(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    // The flag covers the whole answer, so it is read before any key. With it, "a%2Bb+c" becomes
    // "a+b c"; without it the same text is a literal key and must stay untouched.
    const bool encoded = text(root, "EncodingType") == "url";
    auto decode = [&](std::string s) { return encoded ? url_decode(s) : s; };
    ListObjectsV2Output out;
    each_child(root, "Contents", [&](pugi::xml_node c) {
        out.contents.push_back({decode(text_or_empty(c, "Key")), date(c, "LastModified"), text(c, "ETag"),
                                number<std::int64_t>(c, "Size"), text(c, "StorageClass")});
    });
    each_child(root, "CommonPrefixes",
               [&](pugi::xml_node p) { out.common_prefixes.push_back(decode(text_or_empty(p, "Prefix"))); });
    out.is_truncated = flag(root, "IsTruncated");
    // The token is not a key, so it is passed on exactly as received, even in a url-encoded
    // answer.
    out.next_continuation_token = text(root, "NextContinuationToken");
    return out;
}

ListObjectVersionsOutput parse_list_object_versions(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    const bool encoded = text(root, "EncodingType") == "url";
    // Works on optionals so that an absent key marker stays none instead of becoming an empty one.
    auto decode = [&](std::optional<std::string> s) -> std::optional<std::string> {
        if (s && encoded) return url_decode(*s);
        return s;
    };
    ListObjectVersionsOutput out;
    // One pass sorts both element kinds into two lists. Each list keeps the answer's order, but
    // how versions and delete markers were interleaved is lost.
    for (auto c : root.children()) {
        if (c.type() != pugi::node_element) continue;
        auto name = local_name(c.name());
        if (name == "Version") {
            out.versions.push_back({decode(text(c, "Key")).value_or(""), text(c, "VersionId"), flag(c, "IsLatest"),
                                    date(c, "LastModified"), text(c, "ETag"), number<std::int64_t>(c, "Size")});
        } else if (name == "DeleteMarker") {
            out.delete_markers.push_back({decode(text(c, "Key")).value_or(""), text(c, "VersionId"),
                                          flag(c, "IsLatest"), date(c, "LastModified")});
        }
    }
    out.is_truncated = flag(root, "IsTruncated");
    // The key marker is encoded like the keys and needs decoding; the version id marker below is
    // taken raw.
    out.next_key_marker = decode(text(root, "NextKeyMarker"));
    out.next_version_id_marker = text(root, "NextVersionIdMarker");
    return out;
}

std::optional<std::string> parse_versioning_status(std::string_view body) {
    Document doc;
    return text(doc.root(body), "Status");
}

CopyObjectOutput parse_copy_result(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    // No version id is looked up in the body, so that field is left as none.
    return {text(root, "ETag"), std::nullopt, date(root, "LastModified")};
}

std::string parse_upload_id(std::string_view body) {
    Document doc;
    auto id = text(doc.root(body), "UploadId");
    // An empty id is refused like a missing one, so a caller that gets a value has a non-empty
    // upload id.
    if (!id || id->empty()) throw XmlError("the answer has no UploadId");
    return *id;
}

ListPartsOutput parse_list_parts(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    ListPartsOutput out;
    each_child(root, "Part", [&](pugi::xml_node p) {
        // A part without a PartNumber is kept with number 0, whereas an unparsable number fails
        // the whole answer.
        out.parts.push_back(
            {number<int>(p, "PartNumber").value_or(0), number<std::int64_t>(p, "Size"), text(p, "ETag")});
    });
    out.is_truncated = flag(root, "IsTruncated");
    out.next_part_number_marker = number<int>(root, "NextPartNumberMarker");
    return out;
}

CompleteMultipartUploadOutput parse_complete_result(std::string_view body) {
    Document doc;
    return {text(doc.root(body), "ETag"), std::nullopt};
}

ObjectAcl parse_acl(std::string_view body) {
    Document doc;
    auto root = doc.root(body);
    ObjectAcl out;
    // If Owner is missing this is a null node, and both owner fields come out as none.
    auto owner = child(root, "Owner");
    out.owner_id = text(owner, "ID");
    out.owner_display_name = text(owner, "DisplayName");
    each_child(child(root, "AccessControlList"), "Grant", [&](pugi::xml_node g) {
        Grant grant;
        if (auto ge = child(g, "Grantee")) {
            Grantee grantee;
            for (auto a : ge.attributes())
                if (local_name(a.name()) == "type" && std::strncmp(a.name(), "xmlns", 5) != 0) grantee.type = a.value();
            grantee.id = text(ge, "ID");
            grantee.display_name = text(ge, "DisplayName");
            grantee.email_address = text(ge, "EmailAddress");
            grantee.uri = text(ge, "URI");
            grant.grantee = std::move(grantee);
        }
        // Read outside the Grantee branch, so a grant without a grantee still keeps its
        // permission.
        grant.permission = text(g, "Permission");
        out.grants.push_back(std::move(grant));
    });
    return out;
}

std::vector<Tag> parse_tagging(std::string_view body) {
    Document doc;
    std::vector<Tag> out;
    each_child(child(doc.root(body), "TagSet"), "Tag", [&](pugi::xml_node t) {
        out.push_back({text_or_empty(t, "Key"), text_or_empty(t, "Value")});
    });
    return out;
}

std::vector<DeleteError> parse_delete_result(std::string_view body) {
    Document doc;
    std::vector<DeleteError> out;
    // These Error elements are per-key failures below the root; root refuses only a document that
    // is itself an Error. An empty result means the answer listed no failed key.
    each_child(doc.root(body), "Error", [&](pugi::xml_node e) {
        out.push_back({text_or_empty(e, "Key"), text(e, "Code"), text(e, "Message")});
    });
    return out;
}

bool parse_object_lock_configuration(std::string_view body) {
    Document doc;
    // root throws instead of returning a null node, so a readable document other than Error gives
    // true, whatever elements it holds.
    return static_cast<bool>(doc.root(body));
}

std::string build_delete_request(const std::vector<std::string>& keys) {
    std::string out(kXmlHeader);
    out += "<Delete xmlns=\"";
    out += kS3Namespace;
    out += "\">";
    for (const auto& key : keys) {
        out += "<Object><Key>";
        // Keys go in as plain text, XML-escaped but not percent-encoded. One key that cannot be
        // carried throws, and the partly built document is dropped with it.
        append_escaped(out, key);
        out += "</Key></Object>";
    }
    return out + "</Delete>";
}

std::string build_complete_request(const std::vector<CompletedPart>& parts) {
    std::string out(kXmlHeader);
    out += "<CompleteMultipartUpload xmlns=\"";
    out += kS3Namespace;
    out += "\">";
    // Parts are written in the order given, without sorting; S3 expects ascending part numbers, so
    // the caller must supply them that way.
    for (const auto& p : parts) {
        out += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>";
        append_escaped(out, p.etag);
        out += "</ETag></Part>";
    }
    return out + "</CompleteMultipartUpload>";
}

}  // namespace av::s3::detail
