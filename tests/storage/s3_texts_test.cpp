// Pure rules of the S3 side: grant and tag carry-over, the failure texts, the part plan and the
// copy-source check.
#include "error_text.hpp"
#include "storage/acl.hpp"
#include "storage/errors.hpp"
#include "storage/multipart.hpp"
#include "storage/versions.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

using test::error_of;

// Puts the value into the one grantee field that belongs to the type. An absent value gives a
// grantee without its identity, which the refusal cases need. "Other" stands for an unknown type
// and still carries an ID, so its refusal can only be about the type or the permission.
s3::Grant grant(std::string type, std::optional<std::string> value, std::string permission) {
    s3::Grantee g;
    g.type = type;
    if (type == "CanonicalUser") g.id = value;
    if (type == "AmazonCustomerByEmail") g.email_address = value;
    if (type == "Group") g.uri = value;
    if (type == "Other") g.id = value;
    return {g, permission};
}

TEST(AclGrants, ListsByPermission) {
    s3::ObjectAcl acl;
    acl.owner_id = "owner";
    acl.grants = {grant("CanonicalUser", "owner", "FULL_CONTROL"),
                  grant("Group", "http://acs.amazonaws.com/groups/global/AllUsers", "READ"),
                  grant("CanonicalUser", "u\"2\\", "READ_ACP"),
                  grant("AmazonCustomerByEmail", "a@b.test", "WRITE_ACP"),
                  {std::nullopt, std::string("READ")},                             // no grantee: skipped
                  {s3::Grantee{"CanonicalUser", "x", {}, {}, {}}, std::nullopt}};  // no permission: skipped
    // Each grant lands in the list of its permission, as a key="value" item whose key follows the
    // grantee type: id, uri or emailAddress.
    GrantLists lists = preserve_acl_grants(acl);
    EXPECT_EQ(lists.full_control, std::vector<std::string>{"id=\"owner\""});
    EXPECT_EQ(lists.read, std::vector<std::string>{"uri=\"http://acs.amazonaws.com/groups/global/AllUsers\""});
    EXPECT_EQ(lists.read_acp, std::vector<std::string>{"id=\"u\\\"2\\\\\""});
    EXPECT_EQ(lists.write_acp, std::vector<std::string>{"emailAddress=\"a@b.test\""});

    s3::AccessHeaders headers;
    // A second entry is added by hand to show how apply_to joins a list: one header value, with
    // the items separated by a comma and a space.
    lists.read.push_back("id=\"second\"");
    lists.apply_to(headers);
    EXPECT_EQ(headers.grant_read, "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\", id=\"second\"");
    EXPECT_EQ(headers.grant_full_control, "id=\"owner\"");

    s3::AccessHeaders none;
    preserve_acl_grants(s3::ObjectAcl{}).apply_to(none);
    // An empty list must leave its header unset. A header that is present but empty would count as
    // a value here and fail the check.
    EXPECT_FALSE(none.grant_full_control || none.grant_read || none.grant_read_acp || none.grant_write_acp);
}

TEST(AclGrants, RefusalsStopEverything) {
    struct Case {
        std::vector<s3::Grant> grants;
        const char* text;
    };
    // The first case puts a valid READ before the unsupported WRITE, and the call must still throw
    // instead of returning a partial list. "Other" with WRITE is wrong twice and the text names
    // the type, so the grantee is judged before the permission. The bytes C2 85 encode U+0085, a
    // control character that a test for bytes below 0x20 would miss.
    const Case cases[] = {
        {{grant("CanonicalUser", "ok", "READ"), grant("CanonicalUser", "ok", "WRITE")},
         "Invalid content: Cannot safely preserve unsupported object ACL permission 'WRITE'"},
        {{grant("CanonicalUser", "ok", "READ_WRITE")},
         "Invalid content: Cannot safely preserve unsupported object ACL permission 'READ_WRITE'"},
        {{grant("CanonicalUser", std::nullopt, "READ")},
         "Invalid content: Object ACL canonical user is missing its ID"},
        {{grant("AmazonCustomerByEmail", std::nullopt, "READ")},
         "Invalid content: Object ACL email grantee is missing its address"},
        {{grant("Group", std::nullopt, "READ")}, "Invalid content: Object ACL group grantee is missing its URI"},
        {{grant("Other", "x", "WRITE")},
         "Invalid content: Cannot safely preserve unsupported ACL grantee type 'Other'"},
        {{grant("CanonicalUser", "tab\there", "READ")},
         "Invalid content: Object ACL contains an invalid control character"},
        {{grant("CanonicalUser", "c1\xc2\x85", "READ")},
         "Invalid content: Object ACL contains an invalid control character"},
    };
    for (const auto& c : cases) {
        s3::ObjectAcl acl;
        acl.grants = c.grants;
        EXPECT_EQ(error_of([&] { preserve_acl_grants(acl); }), c.text);
    }
}

// Builds the failure of a request the service answered with an error. Code and message may be
// absent, as in an incomplete error answer, to reach the fallback texts.
s3::S3Failure service(std::optional<std::string> code, std::optional<std::string> message, int status = 400) {
    s3::S3Failure::Details d;
    d.status = status;
    d.code = std::move(code);
    d.message = std::move(message);
    d.host = "s3.test";
    return s3::S3Failure(s3::FailureKind::Service, d);
}

// For failures told apart by kind alone; the details stay empty.
s3::S3Failure of_kind(s3::FailureKind kind) { return s3::S3Failure(kind, {}); }

TEST(S3ErrorTexts, DescribeAndClassify) {
    // The text is "code: message". A missing code becomes S3Error and a missing message becomes
    // Request failed, each on its own, so the four combinations are checked.
    EXPECT_EQ(describe_s3_error(service("NoSuchBucket", "The bucket does not exist")),
              "NoSuchBucket: The bucket does not exist");
    EXPECT_EQ(describe_s3_error(service("NoSuchKey", std::nullopt)), "NoSuchKey: Request failed");
    EXPECT_EQ(describe_s3_error(service(std::nullopt, "Gone")), "S3Error: Gone");
    EXPECT_EQ(describe_s3_error(service(std::nullopt, std::nullopt)), "S3Error: Request failed");
    // These kinds carry no code or message, so each has one fixed text.
    EXPECT_EQ(describe_s3_error(of_kind(s3::FailureKind::Timeout)), "request has timed out");
    EXPECT_EQ(describe_s3_error(of_kind(s3::FailureKind::Dispatch)), "dispatch failure");
    EXPECT_EQ(describe_s3_error(of_kind(s3::FailureKind::Construction)), "failed to construct request");
    EXPECT_EQ(describe_s3_error(of_kind(s3::FailureKind::Response)), "response error");
    // Names the kind only; the code X and the message Y do not appear.
    EXPECT_EQ(s3_failure_kind_text(service("X", "Y")), "service error");

    // Classification works on the finished text, not on the failure object. The second row holds
    // both an unsupported code and Access Denied, and unsupported wins. "status code: 403" counts
    // as denied but "x403" does not, so the number must stand apart from other characters. A null
    // kind means the text must stay unclassified.
    const std::pair<const char*, const char*> cases[] = {
        {"AccessControlListNotSupported: The bucket does not allow ACLs", "unsupported"},
        {"AccessControlListNotSupported: Access Denied", "unsupported"},
        {"NotImplemented: A header you provided implies functionality that is not implemented", "unsupported"},
        {"MethodNotAllowed: nope", "unsupported"},
        {"AccessDenied: Access Denied", "access_denied"},
        {"S3Error: Forbidden", "access_denied"},
        {"status code: 403", "access_denied"},
        {"S3Error: Request failed", nullptr},
        {"dispatch failure", nullptr},
        {"x403", nullptr},
    };
    for (const auto& [text, kind] : cases) {
        auto result = classify_acl_error(text);
        EXPECT_EQ(result.has_value(), kind != nullptr) << text;
        // Both sides are tested first because the line above only records a mismatch and goes on;
        // an empty result must not be dereferenced.
        if (result && kind) EXPECT_EQ(result->kind, kind) << text;
    }

    // A recognised kind replaces the service's own words with advice for the user, so the message
    // "no" is gone from the text.
    EXPECT_EQ(acl_update_error(service("AccessControlListNotSupported", "no")).text(),
              "S3 error: ACL permissions are not supported for this bucket or provider. The bucket may use Object "
              "Ownership with ACLs disabled.");
    EXPECT_EQ(acl_update_error(service("AccessDenied", "Access Denied", 403)).text(),
              "S3 error: Your credentials do not allow viewing or changing ACL permissions for this object.");
    // An unclassified failure keeps its plain description behind the "S3 error: " prefix.
    EXPECT_EQ(acl_update_error(of_kind(s3::FailureKind::Dispatch)).text(), "S3 error: dispatch failure");
}

TEST(S3CarryOver, TaggingAndCopySource) {
    // The pairs keep their order, and a space becomes %20, not a plus sign.
    EXPECT_EQ(encode_object_tagging({{"project", "alpha"}, {"owner", "team a"}}), "project=alpha&owner=team%20a");
    // The letter é is two UTF-8 bytes and so two escapes. The & and = inside the value are escaped
    // too, or they would read as separators between tags.
    EXPECT_EQ(encode_object_tagging({{"k/\xc3\xa9", "a&b=c"}}), "k%2F%C3%A9=a%26b%3Dc");
    // No tags gives no value at all, which a caller can tell apart from an empty string.
    EXPECT_EQ(encode_object_tagging({}), std::nullopt);
    // Only the slash between bucket and key stays literal. Those inside the key become %2F, and
    // the version ID follows as a query.
    EXPECT_EQ(copy_source_value("photos", "dir/a b+c.txt", "42"), "photos/dir%2Fa%20b%2Bc.txt?versionId=42");
    // Dots and the tilde are left as they are and ".." is not resolved, since a key is plain text
    // and not a path. Without a version there is no query.
    EXPECT_EQ(copy_source_value("b", "a/../x~y", std::nullopt), "b/a%2F..%2Fx~y");
}

TEST(MultipartPlan, WorkedValues) {
    struct Case {
        std::uint64_t size;
        std::uint64_t part_size;
        std::size_t parts;
        std::uint64_t last_length;
    };
    // 134,217,728 bytes is 128 MiB, and 10,000 such parts hold exactly 1,342,177,280,000 bytes.
    // One byte more would need part 10,001, so the part size grows to 129 MiB and 9,923 parts are
    // enough. For the largest size, 50,000,000,000,000 / 10,000 is 5,000,000,000 bytes, which
    // rounded up to a whole MiB is 5,000,658,944.
    const Case cases[] = {
        {1, 134'217'728, 1, 1},
        {134'217'728, 134'217'728, 1, 134'217'728},
        {134'217'729, 134'217'728, 2, 1},
        {268'435'456, 134'217'728, 2, 134'217'728},  // an exact multiple ends in a full part
        {1'342'177'280'000, 134'217'728, 10'000, 134'217'728},
        {1'342'177'280'001, 135'266'304, 9'923, 1'342'177'280'001 - 9'922ull * 135'266'304},
        {50'000'000'000'000, 5'000'658'944, 9'999, 50'000'000'000'000 - 9'998ull * 5'000'658'944},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto plan = plan_multipart_parts(c.size);
        EXPECT_EQ(plan.part_size, c.part_size);
        ASSERT_EQ(plan.parts.size(), c.parts);
        EXPECT_EQ(plan.parts.back().length, c.last_length);
        EXPECT_EQ(plan.parts.back().part_number, static_cast<std::int32_t>(c.parts));
        // With the first offset at 0, this ties the end of the last part to the object's size, so
        // the plan neither stops short nor runs past it.
        EXPECT_EQ(plan.parts.back().offset + plan.parts.back().length, c.size);
        EXPECT_EQ(plan.parts.front().offset, 0u);
    }
    EXPECT_EQ(error_of([] { plan_multipart_parts(0); }),
              "Configuration error: Cannot create a multipart upload for an empty object");
    // The limit is inclusive: 50,000,000,000,000 is planned in the table above, and one byte more
    // is refused.
    EXPECT_EQ(error_of([] { plan_multipart_parts(50'000'000'000'001); }),
              "Configuration error: Object size 50000000000001 bytes exceeds the S3 multipart object limit of "
              "50000000000000 bytes");
}

TEST(CopySourceCheck, Rules) {
    // One head is changed step by step and earlier problems are left in place, so each expected
    // text also fixes the order of the checks: encryption with a customer key first, then the
    // ETag, then the length.
    s3::ObjectHead head;
    head.etag = "\"e\"";
    // An empty object is a valid copy source, although plan_multipart_parts refuses size 0, so a
    // caller has to treat that size separately.
    head.content_length = 0;
    EXPECT_EQ(check_copy_source(head), (std::pair<std::string, std::uint64_t>{"\"e\"", 0}));
    head.content_length = 50'000'000'000'001;
    EXPECT_NE(error_of([&] { check_copy_source(head); }).find("exceeds the S3 multipart object limit"),
              std::string::npos);
    head.content_length = -1;
    EXPECT_EQ(error_of([&] { check_copy_source(head); }), "S3 error: Source has no valid content length.");
    head.etag = "";
    EXPECT_EQ(error_of([&] { check_copy_source(head); }), "S3 error: Source has no ETag; safe copy is unavailable.");
    // The ETag is still empty and the length still -1 here, yet the encryption is what gets
    // reported.
    head.sse_customer_algorithm = "AES256";
    EXPECT_EQ(error_of([&] { check_copy_source(head); }),
              "Configuration error: SSE-C objects cannot be copied or restored by this workflow.");
}

}  // namespace
}  // namespace av
