// The pure rules of the S3 layer: addressing, XML reading and writing, failure texts, retry
// decisions and date formats.
#include "platform/s3/detail/addressing.hpp"
#include "platform/s3/detail/errors.hpp"
#include "platform/s3/detail/retry.hpp"
#include "platform/s3/detail/xml.hpp"
#include "platform/s3/s3.hpp"

#include <gtest/gtest.h>

namespace av::s3 {
namespace {

using namespace detail;

// A row with an authority must parse to exactly that text; a row without one must be refused. The
// scheme and a closing slash drop out and the host is put in lower case, so S3.Example.com with a
// slash gives s3.example.com. A written port stays even when it is the scheme's default, as 443
// does over https. User names, queries, paths, a blank in the host, an empty port and the ports 0
// and 70000 are refused.
TEST(Addressing, EndpointsAcceptedAndRefused) {
    struct Case {
        const char* url;
        const char* authority;  // nullptr: refused
        // An IPv6 address in brackets counts as a literal too. The flag matters later, because a
        // bucket name cannot be put in front of an IP address.
        bool ip;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000", "127.0.0.1:9000", true},
        {"https://S3.Example.com/", "s3.example.com", false},
        {"https://s3.example.com:443", "s3.example.com:443", false},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"ftp://host", nullptr, false},
        {"http://host/path", nullptr, false},
        {"http://host?x=1", nullptr, false},
        {"http://user@host", nullptr, false},
        {"http://host:0", nullptr, false},
        {"http://host:70000", nullptr, false},
        {"http://host:", nullptr, false},
        {"http://", nullptr, false},
        {"host:9000", nullptr, false},
        {"http://bad host", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A refused row has no endpoint to compare. Without the continue, the parse below would
        // throw out of the loop and the rows after it would go unchecked.
        if (!c.authority) {
            EXPECT_THROW(parse_endpoint(c.url), S3Failure);
            continue;
        }
        auto ep = parse_endpoint(c.url);
        EXPECT_EQ(ep.authority, c.authority);
        EXPECT_EQ(ep.ip_literal, c.ip);
    }
}

// The bucket moves into the host only if several conditions hold together: the caller did not ask
// for path style, the endpoint is a name, the bucket works as a host name, and a bucket with dots
// is not used over https. A wildcard certificate covers a single label, so my.photos in front of
// the host would fail the certificate check. In the other cases the bucket becomes the first path
// segment.
TEST(Addressing, VirtualHostOnlyWhereTheBucketFitsAHostName) {
    struct Case {
        const char* endpoint;
        // True forces the bucket into the path. False is only a preference: the last five rows ask
        // for the host form and still get the path form.
        bool path_style;
        const char* bucket;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"http://s3.test:9000", true, "photos", "s3.test:9000", "/photos/a/b.txt"},
        {"http://s3.test:9000", false, "photos", "photos.s3.test:9000", "/a/b.txt"},
        {"http://s3.test:9000", false, "my.photos", "my.photos.s3.test:9000", "/a/b.txt"},
        {"https://s3.test", false, "my.photos", "s3.test", "/my.photos/a/b.txt"},         // dots over https
        {"http://127.0.0.1:9000", false, "photos", "127.0.0.1:9000", "/photos/a/b.txt"},  // IP literal
        {"http://s3.test:9000", false, "Photos", "s3.test:9000", "/Photos/a/b.txt"},      // not DNS-safe
        {"http://s3.test:9000", false, "my_photos", "s3.test:9000", "/my_photos/a/b.txt"},
        {"http://s3.test:9000", false, "192.168.1.1", "s3.test:9000", "/192.168.1.1/a/b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        // The key is the same in each row, so only the bucket's place varies. Its slash stays a
        // separator in the encoded path.
        auto t = address(parse_endpoint(c.endpoint), c.path_style, c.bucket, "a/b.txt");
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.encoded_path, c.path);
    }
    // Requests without a key still need a path. Path style gives "/" with no bucket and "/b" with
    // one, without a closing slash. In host style the bucket has left the path, so "/" is what
    // remains.
    auto ep = parse_endpoint("http://s3.test:9000");
    EXPECT_EQ(address(ep, true, "", "").encoded_path, "/");
    EXPECT_EQ(address(ep, true, "b", "").encoded_path, "/b");
    EXPECT_EQ(address(ep, false, "bucket", "").encoded_path, "/");
    // In path style this would become /a/b/k, which a server reads as bucket a and key b/k. The
    // name is refused because the request would reach another bucket.
    EXPECT_THROW(address(ep, true, "a/b", "k"), S3Failure);
}

// The EncodingType element decides how names are read. With "url" the keys and prefixes are
// form-decoded; without it their text is taken as it stands. The encoding lets a listing carry
// control characters, which XML 1.0 forbids.
TEST(Xml, ListingWithAndWithoutNamespaceAndUrlEncoding) {
    // The literal has to start with the XML declaration itself: a blank or line break before it
    // would make the document malformed.
    const char* with_ns = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>p%2F</Prefix>
<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated><NextContinuationToken>tok+en/=</NextContinuationToken>
<Contents><Key>p/a+b%01%C3%A9</Key><LastModified>2024-01-02T03:04:05.120Z</LastModified><ETag>&quot;abc&quot;</ETag>
<Size>12</Size><StorageClass>GLACIER_IR</StorageClass></Contents>
<CommonPrefixes><Prefix>p/sub%2B/</Prefix></CommonPrefixes></ListBucketResult>)";
    auto out = parse_list_objects_v2(with_ns);
    ASSERT_EQ(out.contents.size(), 1u);
    // Traced through the decoder: "+" becomes a space, %01 the control byte 1, and %C3%A9 the two
    // UTF-8 bytes of é.
    EXPECT_EQ(out.contents[0].key, "p/a b\x01\xC3\xA9");
    // The entities are resolved but the quotes are kept as part of the ETag. etag_md5_hex
    // therefore has to accept quoted values.
    EXPECT_EQ(out.contents[0].etag, "\"abc\"");
    EXPECT_EQ(out.contents[0].size, 12);
    EXPECT_EQ(out.contents[0].storage_class, "GLACIER_IR");
    // The fraction survives reading, and formatting drops its trailing zero: .120 goes in and .12
    // comes out.
    EXPECT_EQ(format_rfc3339(*out.contents[0].last_modified), "2024-01-02T03:04:05.12Z");
    // Decoding happens exactly once. %2B gives "+"; a second pass would turn that plus into a
    // space and name another prefix.
    EXPECT_EQ(out.common_prefixes, std::vector<std::string>{"p/sub+/"});
    EXPECT_TRUE(out.is_truncated);
    EXPECT_EQ(out.next_continuation_token, "tok+en/=");  // tokens are never decoded

    // No EncodingType here, so the key stays "a+b%20" although it looks encoded. Decoding it would
    // give "a b " and point to a different object.
    auto plain = parse_list_objects_v2(
        "<ListBucketResult><Contents><Key>a+b%20</Key></Contents><IsTruncated>false</IsTruncated></ListBucketResult>");
    EXPECT_EQ(plain.contents[0].key, "a+b%20");
    EXPECT_FALSE(plain.is_truncated);
    // A missing token is an empty optional, not an empty string, so a paging loop can use it as
    // its end condition.
    EXPECT_FALSE(plain.next_continuation_token);
}

// The answer mixes versions and delete markers, while the result holds them in two lists. Order is
// kept within each list, v2 before v3, but the order between the kinds is not. The second version
// has no ETag and is still accepted.
TEST(Xml, VersionsKeepAnswerOrderPerKind) {
    auto out = parse_list_object_versions(R"(<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
<IsTruncated>true</IsTruncated><NextKeyMarker>k</NextKeyMarker><NextVersionIdMarker>v3</NextVersionIdMarker>
<DeleteMarker><Key>k</Key><VersionId>v1</VersionId><IsLatest>true</IsLatest><LastModified>2024-01-02T03:04:05Z</LastModified></DeleteMarker>
<Version><Key>k</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest><ETag>"e2"</ETag><Size>3</Size></Version>
<Version><Key>k</Key><VersionId>v3</VersionId><IsLatest>false</IsLatest><Size>4</Size></Version>
</ListVersionsResult>)");
    ASSERT_EQ(out.versions.size(), 2u);
    ASSERT_EQ(out.delete_markers.size(), 1u);
    EXPECT_EQ(out.versions[0].version_id, "v2");
    EXPECT_EQ(out.versions[1].version_id, "v3");
    EXPECT_TRUE(out.delete_markers[0].is_latest);
    // Continuing needs both markers, since a page can end in the middle of one key's versions.
    // Here the page ends at version v3 of k, and the key alone would not say where to resume.
    EXPECT_EQ(out.next_key_marker, "k");
    EXPECT_EQ(out.next_version_id_marker, "v3");
}

// The type is an attribute in the XMLSchema-instance namespace, and its prefix is free. The first
// grant binds that namespace to xsi and the second to x, so a lookup by the literal name
// "xsi:type" would miss the second.
TEST(Xml, AclGranteeTypesComeFromXsiType) {
    auto acl = parse_acl(R"(<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
<Owner><ID>owner</ID><DisplayName>me</DisplayName></Owner><AccessControlList>
<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>owner</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>
<Grant><Grantee xmlns:x="http://www.w3.org/2001/XMLSchema-instance" x:type="Group"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>
<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="AmazonCustomerByEmail"><EmailAddress>a@b.c</EmailAddress></Grantee><Permission>WRITE</Permission></Grant>
<Grant><Permission>READ</Permission></Grant>
</AccessControlList></AccessControlPolicy>)");
    EXPECT_EQ(acl.owner_id, "owner");
    ASSERT_EQ(acl.grants.size(), 4u);
    EXPECT_EQ(acl.grants[0].grantee->type, "CanonicalUser");
    EXPECT_EQ(acl.grants[1].grantee->type, "Group");
    EXPECT_EQ(acl.grants[1].grantee->uri, "http://acs.amazonaws.com/groups/global/AllUsers");
    // Which field is filled depends on the kind of grantee: an ID for a user, a URI for a group,
    // an e-mail address here.
    EXPECT_EQ(acl.grants[2].grantee->email_address, "a@b.c");
    EXPECT_EQ(acl.grants[2].permission, "WRITE");
    // A grant without a grantee stays in the list with an empty optional. Code that walks the
    // grants has to test it before reading the type.
    EXPECT_FALSE(acl.grants[3].grantee);
}

// Each body must raise XmlError instead of giving a partial or empty listing, which a caller would
// take for an empty bucket. The rows are an empty body, one cut short, an error document, a
// document type with an external entity, a size with trailing text and an unreadable date. For
// "12x", a lenient number parser would have returned 12.
TEST(Xml, UnusableBodiesAreRefused) {
    const char* bodies[] = {
        "",
        "<ListBucketResult><Contents>",
        "<Error><Code>InternalError</Code></Error>",
        R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><ListBucketResult><Name>&e;</Name></ListBucketResult>)",
        "<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Key>k</Key><LastModified>yesterday</LastModified></Contents></ListBucketResult>",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_THROW(parse_list_objects_v2(body), XmlError);
    }
    // Well-formed XML is not enough here. An empty upload id is refused at once, because the later
    // part, complete and abort calls all have to name the upload.
    EXPECT_THROW(
        parse_upload_id("<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>"),
        XmlError);
}

// These answers differ in what a blank means: an empty string, an absent value or a plain success.
// The cases pin down which one each parser returns.
TEST(Xml, SmallAnswers) {
    // The namespace is the arbitrary text "x", so the parser goes by the element's name and does
    // not insist on the S3 namespace.
    EXPECT_EQ(parse_location_constraint("<LocationConstraint xmlns=\"x\">eu-west-1</LocationConstraint>"), "eu-west-1");
    // An empty element is a valid answer, not a failure: S3 reports its default region this way.
    EXPECT_EQ(parse_location_constraint("<LocationConstraint/>"), "");
    // No Status means that versioning was not set on the bucket. That is kept apart from
    // "Suspended", which a bucket has after versioning was switched off again.
    EXPECT_EQ(parse_versioning_status("<VersioningConfiguration/>"), std::nullopt);
    EXPECT_EQ(parse_versioning_status("<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"),
              "Suspended");
    // Tags stay in the order of the answer, b before a, and an empty Value element gives an empty
    // string.
    auto tags = parse_tagging(
        "<Tagging><TagSet><Tag><Key>b</Key><Value>2</Value></Tag><Tag><Key>a</Key><Value/></Tag>"
        "</TagSet></Tagging>");
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].key, "b");
    EXPECT_EQ(tags[1].value, "");
    // Only the Error entries are returned and the Deleted ones are skipped, so an empty result
    // means that no key was reported as failed.
    auto errors = parse_delete_result(
        "<DeleteResult><Deleted><Key>x</Key></Deleted><Error><Key>y</Key><Code>AccessDenied"
        "</Code><Message>no</Message></Error></DeleteResult>");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].key, "y");
    EXPECT_EQ(errors[0].code, "AccessDenied");
    auto parts = parse_list_parts(
        "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2"
        "</NextPartNumberMarker><Part><PartNumber>2</PartNumber><ETag>\"e\"</ETag><Size>5"
        "</Size></Part></ListPartsResult>");
    EXPECT_EQ(parts.next_part_number_marker, 2);
    // at() throws on an empty list, which fails the test cleanly where an index would read past
    // the end.
    EXPECT_EQ(parts.parts.at(0).size, 5);
    // An empty ETag is passed on as an empty string, unlike the empty upload id above.
    EXPECT_EQ(
        parse_complete_result("<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>").etag, "");
}

// Markup characters and the carriage return are escaped; line feed, tab and é pass unchanged. An
// XML reader turns a raw carriage return into a line feed, so without &#13; the server would look
// for a different key.
TEST(Xml, RequestDocumentsEscapeAndRefuseWhatXmlCannotCarry) {
    EXPECT_EQ(build_delete_request({"a&b<c>", "cr\rlf\n\ttab", "é"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<Object><Key>a&amp;b&lt;c&gt;</Key></Object><Object><Key>cr&#13;lf\n\ttab</Key></Object>"
              "<Object><Key>é</Key></Object></Delete>");
    // XML 1.0 cannot carry these even as character references: NUL, the bell, a truncated UTF-8
    // sequence, a surrogate, U+FFFE and an overlong slash. The first string is built with its
    // length, 5, because otherwise it would stop at the NUL and be the valid key "nul".
    for (std::string bad : {std::string("nul\0x", 5), std::string("bell\x07"), std::string("\xC3"),
                            std::string("\xED\xA0\x80"), std::string("\xEF\xBF\xBE"), std::string("\xC0\xAF")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(build_delete_request({bad}), XmlError);
    }
    // Double quotes need no escape inside element text, so the ETags go back just as the upload
    // calls returned them.
    EXPECT_EQ(build_complete_request({{1, "\"a\""}, {2, "\"b\""}}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/"
              "2006-03-01/\"><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part><Part><PartNumber>2</PartNumber>"
              "<ETag>\"b\"</ETag></Part></CompleteMultipartUpload>");
}

// Builds a response in memory, so the failure rules can be tested with any status, body and
// headers and without a server.
http::Response answer(int status, std::string body, http::Headers headers = {}) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// An ETag is taken for an MD5 only if exactly 32 hex digits remain once the quotes are removed,
// and the result is in lower case. The refused rows have a part count of 2, a weak-validator
// prefix, 31 digits, a "g" among the digits, and nothing at all. The ETag of a multipart upload is
// not the MD5 of the whole body.
TEST(ETags, SinglePartMd5) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* etag;
        std::optional<std::string> md5;
    };
    for (const auto& c :
         {Case{"\"0123456789abcdef0123456789abcdef\"", md5}, Case{"0123456789ABCDEF0123456789ABCDEF", md5},
          Case{"\"0123456789abcdef0123456789abcdef-2\"", std::nullopt},
          Case{"W/\"0123456789abcdef0123456789abcdef\"", std::nullopt},
          Case{"\"0123456789abcdef0123456789abcde\"", std::nullopt},
          Case{"\"0123456789abcdef0123456789abcdeg\"", std::nullopt}, Case{"", std::nullopt}})
        EXPECT_EQ(etag_md5_hex(c.etag), c.md5) << c.etag;
}

// A failure has three renderings: what() gives only the kind, diagnostic() the technical fields,
// and full_text() a sentence for the user.
TEST(Failures, KindTextsAndRenderings) {
    EXPECT_STREQ(failure_kind_text(FailureKind::Construction), "failed to construct request");
    EXPECT_STREQ(failure_kind_text(FailureKind::Timeout), "request has timed out");
    EXPECT_STREQ(failure_kind_text(FailureKind::Dispatch), "dispatch failure");
    EXPECT_STREQ(failure_kind_text(FailureKind::Response), "response error");
    EXPECT_STREQ(failure_kind_text(FailureKind::Service), "service error");

    // The body carries a Key element on purpose. The exact comparison of the diagnostic shows that
    // neither this key nor the server's message gets into it.
    auto f = service_failure(answer(404,
                                    "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
                                    "<RequestId>R1</RequestId><Key>secret/path</Key></Error>"),
                             "s3.test:9000", false);
    EXPECT_EQ(f.kind(), FailureKind::Service);
    EXPECT_EQ(f.code(), "NoSuchKey");
    EXPECT_EQ(f.message(), "The specified key does not exist.");
    EXPECT_EQ(f.request_id(), "R1");
    EXPECT_STREQ(f.what(), "service error");
    EXPECT_EQ(f.diagnostic(),
              "ServiceError { status: 404, code: \"NoSuchKey\", request_id: \"R1\", host: \"s3.test:9000\" }");
    // The object's name comes from set_request, not from the answer's Key element, and only its
    // last segment is shown: docs/notes.txt becomes notes.txt.
    f.set_request("docs/notes.txt", "");
    EXPECT_EQ(f.full_text(), "The object notes.txt does not exist.") << "no code, no request id";
}

// The detailed text is a sentence for people; the code and the request id stay in the diagnostic.
TEST(Failures, TextsForPeople) {
    // A null code or message leaves the element out, which is not the same as an empty one. Each
    // body carries the request id R9, so the loop below can check that it stays out of the
    // sentence.
    auto service = [](int status, const char* code, const char* message, std::string key = "",
                      std::string condition = "") {
        std::string body = "<Error>";
        if (code) body += std::string("<Code>") + code + "</Code>";
        if (message) body += std::string("<Message>") + message + "</Message>";
        body += "<RequestId>R9</RequestId></Error>";
        auto f = service_failure(answer(status, body), "127.0.0.1:9000", false);
        // The answer does not say which condition was sent. A 412 means "name taken" after
        // If-None-Match but "changed since read" after If-Match, so the request's side has to be
        // added here.
        f.set_request(std::move(key), std::move(condition));
        return f;
    };
    // Built apart from the table because it needs a header and an empty body, which the lambda
    // does not offer.
    auto redirect = service_failure(answer(301, "", {{"x-amz-bucket-region", "eu-west-1"}}), "h", true);
    struct Case {
        const char* name;
        S3Failure failure;
        // Many rows give "x" as the server's message and expect a sentence without it: for known
        // codes the wording comes from the code. For other codes the server's message is quoted,
        // and without a message the code itself.
        const char* text;
    } cases[] = {
        {"upload onto an existing name",
         service(412, "PreconditionFailed", "At least one condition failed", "docs/notes.txt", "If-None-Match"),
         "An object named notes.txt is already in this folder; nothing was overwritten."},
        {"replacement of a changed object", service(412, "PreconditionFailed", "x", "notes.txt", "If-Match"),
         "The object notes.txt changed since it was read; nothing was overwritten."},
        {"conflicting writes", service(409, "ConditionalRequestConflict", "x", "a/b.txt", "If-None-Match"),
         "Another write to b.txt was under way; nothing was overwritten. Try again."},
        {"access denied", service(403, "AccessDenied", "Access Denied"),
         "The server refused the request: access denied."},
        {"unknown access key", service(403, "InvalidAccessKeyId", "x"),
         "The server refused the request: it does not know the access key. Check the profile's access key."},
        {"wrong secret", service(403, "SignatureDoesNotMatch", "x"),
         "The server refused the request: the secret key does not match the access key. Check the profile's "
         "secret key."},
        {"no bucket", service(404, "NoSuchBucket", "x"), "The bucket does not exist on the server."},
        {"no object", service(404, "NoSuchKey", "x", "k"), "The object k does not exist."},
        {"no upload", service(404, "NoSuchUpload", "x", "k"), "The multipart upload is no longer on the server."},
        {"busy", service(503, "SlowDown", "Reduce your request rate"),
         "The server is busy or failing (HTTP 503); try again later."},
        {"other refusal with a message", service(400, "InvalidArgument", "Bad tag value"),
         "The server refused the request: Bad tag value."},
        {"other refusal, code only", service(400, "EntityTooSmall", nullptr),
         "The server refused the request: EntityTooSmall."},
        {"redirect", redirect, "The service redirected the request (HTTP 301); the bucket is in region eu-west-1."},
        {"unreachable",
         transport_failure(http::Error(http::ErrorKind::Connect, "Connection refused"), "127.0.0.1:9000"),
         "The server at 127.0.0.1:9000 could not be reached (Connection refused)."},
        {"time-out", timeout_failure("the time limit passed", "127.0.0.1:9000"),
         "The server at 127.0.0.1:9000 did not answer in time."},
        {"unreadable answer", response_failure("malformed XML: no root", answer(200, "<x"), "h"),
         "The server's answer could not be read: malformed XML: no root."},
        {"request not built", construction_failure("the byte range is empty", "h"),
         "The request could not be made: the byte range is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.failure.full_text(), c.text);
        EXPECT_EQ(c.failure.full_text().find("R9"), std::string::npos);
    }
}

TEST(Failures, BodylessAnswers) {
    // The last argument being true marks an answer that has no body to read, as after a HEAD
    // request. The code NotFound is then derived from status 404, and the request id comes from
    // its header.
    auto head404 = service_failure(answer(404, "", {{"x-amz-request-id", "R2"}}), "h", true);
    EXPECT_EQ(head404.code(), "NotFound");
    EXPECT_FALSE(head404.message());
    EXPECT_EQ(head404.request_id(), "R2");
    // Only the region is known for this redirect. No code or message is made up for it.
    auto redirect = service_failure(answer(301, "", {{"x-amz-bucket-region", "eu-west-1"}}), "h", true);
    EXPECT_FALSE(redirect.code());
    EXPECT_FALSE(redirect.message());
    EXPECT_EQ(redirect.region(), "eu-west-1");
    // Here a body was expected, and it is not an S3 error document. The code stays empty instead
    // of becoming NotFound, since such a page may come from something other than S3.
    auto get404 = service_failure(answer(404, "<html>not S3</html>"), "h", false);
    EXPECT_FALSE(get404.code());
    // S3 can send status 200 for a long copy and report its failure only in the body. The root
    // element decides: a result document gives no failure, an Error document does.
    EXPECT_FALSE(error_in_success(answer(200, "<CopyObjectResult><ETag>e</ETag></CopyObjectResult>"), "h"));
    // The leading line breaks stand for the white space that S3 sends to keep a slow connection
    // open. They must not hide the error.
    auto in200 = error_in_success(answer(200, "\n\n<Error><Code>InternalError</Code></Error>"), "h");
    ASSERT_TRUE(in200);
    // The failure keeps status 200, so the retry rule has to look at the code as well.
    EXPECT_EQ(in200->status(), 200);
}

TEST(Failures, DiagnosticEscapesWhatItQuotes) {
    S3Failure::Details d;
    d.code = "Bad\"Code\n";
    auto f = S3Failure(FailureKind::Service, d);
    EXPECT_EQ(f.diagnostic(), "ServiceError { code: \"Bad\\\"Code\\u{a}\" }");
}

// Status and code both count. 500, 503 and 429 are enough by status; a 400 or a 200 needs a code
// that names a passing condition. Thus 400 is retried with ThrottlingException and not with
// AuthorizationHeaderMalformed, which would fail the same way again.
TEST(Retries, WhichFailuresAreRetried) {
    auto service = [](int status, std::optional<std::string> code) {
        S3Failure::Details d;
        d.status = status;
        d.code = std::move(code);
        return S3Failure(FailureKind::Service, d);
    };
    EXPECT_TRUE(is_retryable(service(503, "SlowDown")));
    EXPECT_TRUE(is_retryable(service(500, std::nullopt)));
    EXPECT_TRUE(is_retryable(service(429, std::nullopt)));
    EXPECT_TRUE(is_retryable(service(400, "RequestTimeout")));
    EXPECT_TRUE(is_retryable(service(200, "InternalError")));
    EXPECT_TRUE(is_retryable(service(400, "ThrottlingException")));
    EXPECT_FALSE(is_retryable(service(404, "NoSuchKey")));
    EXPECT_FALSE(is_retryable(service(412, "PreconditionFailed")));
    EXPECT_FALSE(is_retryable(service(301, std::nullopt)));
    EXPECT_FALSE(is_retryable(service(400, "AuthorizationHeaderMalformed")));
    // Connection, time-out and transfer errors may pass on a new attempt. A request that could not
    // be built fails before anything is sent and would do so each time.
    EXPECT_TRUE(is_retryable(transport_failure(http::Error(http::ErrorKind::Connect, "reset"), "h")));
    EXPECT_TRUE(is_retryable(transport_failure(http::Error(http::ErrorKind::Timeout, "slow"), "h")));
    EXPECT_TRUE(is_retryable(transport_failure(http::Error(http::ErrorKind::Transfer, "cut"), "h")));
    EXPECT_FALSE(is_retryable(transport_failure(http::Error(http::ErrorKind::Build, "bad"), "h")));
    // An answer that arrived but cannot be read is final, although its status is 200.
    EXPECT_FALSE(is_retryable(response_failure("malformed XML", answer(200, "<"), "h")));
}

TEST(Retries, FullJitterBackoffWithinTheCap) {
    RetryPolicy p;
    using std::chrono::milliseconds;
    EXPECT_EQ(backoff_delay(p, 1, 0.0), milliseconds(0));
    EXPECT_EQ(backoff_delay(p, 1, 0.5), milliseconds(500));
    EXPECT_EQ(backoff_delay(p, 2, 0.5), milliseconds(1000));
    EXPECT_EQ(backoff_delay(p, 3, 0.999), milliseconds(3996));
    EXPECT_EQ(backoff_delay(p, 6, 0.999), milliseconds(19980));
    // Attempt 40 would double the base 39 times, far beyond 32 bits of milliseconds. The result
    // must still be half the cap.
    EXPECT_EQ(backoff_delay(p, 40, 0.5), milliseconds(10000));
}

}  // namespace
}  // namespace av::s3
