// The input rules of the storage commands: bucket names, bucket policies, content types and the
// destination keys of a copy between profiles.
#include "commands/storage/bucket_management.hpp"
#include "commands/storage/cross_copy.hpp"
#include "commands/storage/operations.hpp"
#include "error_text.hpp"
#include "storage/storage_context.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace av {
namespace {

using test::error_of;

// error_of gives an empty string when nothing is thrown, so the accepted names are compared with
// "".
TEST(BucketName, Rule) {
    const std::string refused =
        "Configuration error: Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and "
        "end with a letter or number.";
    for (std::string name : std::vector<std::string>{"abc", std::string(63, 'a'), "a.-b", "a-.b", "192.168.05.4",
                                                     "1.2.3", "1.2.3.4.5", "my-bucket.v2"})
        EXPECT_EQ(error_of([&] { validate_bucket_name(name); }), "") << name;
    // Covers both length limits from outside, at 2 and 64, then capitals, underscores, bad first
    // and last characters, two dots in a row, a space, and real IPv4 addresses.
    for (std::string name : std::vector<std::string>{"ab", std::string(64, 'a'), "Abc", "my_bucket", "-abc", "abc.",
                                                     "a..b", "10.0.0.1", "192.168.5.4", "255.255.255.255", "ab c", ""})
        EXPECT_EQ(error_of([&] { validate_bucket_name(name); }), refused) << name;
}

TEST(BucketPolicy, Validation) {
    // 20,480 is 20 times 1,024, the largest size accepted. The spaces after {} are valid JSON and
    // count towards it, so one more is refused.
    std::string exactly(20'480, ' ');
    exactly.replace(0, 2, "{}");
    EXPECT_EQ(error_of([&] { validate_bucket_policy(exactly); }), "");
    EXPECT_EQ(error_of([&] { validate_bucket_policy(exactly + " "); }),
              "Configuration error: Bucket policies must be at most 20 KB.");
    // 20,480 characters, but more bytes.
    std::string multibyte = "{\"a\":\"";
    // Each turn adds one character of two bytes. With the 8 bytes around them that is 20,608 bytes
    // but only 10,308 characters, so the limit has to count bytes.
    for (int i = 0; i < 10'300; ++i) multibyte += "\xC3\xA9";
    multibyte += "\"}";
    EXPECT_EQ(error_of([&] { validate_bucket_policy(multibyte); }),
              "Configuration error: Bucket policies must be at most 20 KB.");

    auto empty = error_of([] { validate_bucket_policy(""); });
    EXPECT_TRUE(empty.starts_with("Configuration error: Invalid policy JSON: ")) << empty;
    // The user keeps the position of the mistake, while the JSON library's own "[json.exception"
    // tag is removed from the message.
    EXPECT_NE(empty.find("line 1, column"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("[json.exception"), std::string::npos) << empty;
    EXPECT_EQ(error_of([] { validate_bucket_policy("[1]"); }),
              "Configuration error: A bucket policy must be a JSON object.");
    // When a member is repeated, the last value wins.
    EXPECT_EQ(validate_bucket_policy(R"({"a":1,"a":2})")["a"], 2);
}

TEST(BucketPolicy, ComparisonIgnoresOrderAndWhiteSpaceButNotNumberForms) {
    // Both texts pass through validate_bucket_policy first, so the comparison works on parsed
    // values and spacing is already gone.
    auto same = [](const char* a, const char* b) {
        return same_policy_value(validate_bucket_policy(a), validate_bucket_policy(b));
    };
    EXPECT_TRUE(same(R"({"a":1,"b":[1,{"x":null,"y":true}]})", R"({ "b" : [ 1 , { "y":true, "x":null } ], "a":1 })"));
    EXPECT_TRUE(same(R"({"n":-3,"f":1.5})", R"({"f":1.5,"n":-3})"));
    // The JSON library's own == treats 1 and 1.0 as equal, so a plain comparison would not be
    // enough here.
    EXPECT_FALSE(same(R"({"n":1})", R"({"n":1.0})"));
    // 1e2 is read as a floating-point number, so it differs from the integer 100.
    EXPECT_FALSE(same(R"({"n":100})", R"({"n":1e2})"));
    // Order is ignored for object members only; in arrays it counts.
    EXPECT_FALSE(same(R"({"a":[1,2]})", R"({"a":[2,1]})"));
    EXPECT_FALSE(same(R"({"a":1})", R"({"a":1,"b":1})"));
    EXPECT_FALSE(same(R"({"a":"1"})", R"({"a":1})"));
}

TEST(BucketPolicy, CompactTextSortsMembersByByte) {
    auto value = validate_bucket_policy(R"({
        "b": {"z": 1, "Z": 2, "\u00e9": 3},
        "a": [ {"y": "v w", "x": 2.5} ],
        "a": [ {"y": "last", "x": 2.5} ]
    })");
    EXPECT_EQ(compact_policy_text(value), R"({"a":[{"x":2.5,"y":"last"}],"b":{"Z":2,"z":1,"é":3}})");
}

TEST(ContentType, Normalisation) {
    struct Case {
        std::string input;
        std::string output;
    } accepted[] = {
        {"  TEXT/HTML  ", "text/html"},
        {"TEXT/HTML; Charset=UTF-8", "text/html; charset=utf-8"},
        {"text/plain; Format=Flowed", "text/plain; format=Flowed"},
        {"application/vnd.API+json", "application/vnd.api+json"},
        {"text/plain;charset=\"UTF-8\"", "text/plain;charset=\"utf-8\""},
        {"\xC2\xA0image/PNG\xE2\x80\x83", "image/png"},
    };
    // Type, subtype and parameter names become lower case. Of the parameter values only charset
    // does, so Flowed keeps its capital. Quotes and the spacing after the semicolon stay, and
    // Unicode spaces at the ends are trimmed.
    for (const auto& c : accepted) EXPECT_EQ(normalize_content_type(c.input), c.output) << c.input;

    // 2 + 253 makes 255, the longest value allowed. Trimming comes before the length check, or the
    // three added spaces would push it over.
    std::string long_ok = "a/" + std::string(253, 'b');
    EXPECT_EQ(normalize_content_type("  " + long_ok + " "), long_ok);
    EXPECT_EQ(error_of([&] { normalize_content_type(long_ok + "b"); }),
              "Configuration error: Content-Type cannot exceed 255 characters");
    EXPECT_EQ(error_of([] { normalize_content_type(" \t "); }), "Configuration error: Content-Type cannot be empty");
    // Wildcards have a message of their own, separate from the general one for malformed types.
    for (const char* wildcard : {"text/*", "*/*", "*/html"})
        EXPECT_EQ(error_of([&] { normalize_content_type(wildcard); }),
                  "Configuration error: Content-Type cannot contain a wildcard")
            << wildcard;
    // No slash, no subtype, no type, a parameter without a value, a space inside the subtype, and
    // a quote left open. The message repeats the input so the user can see what was refused.
    for (const char* bad : {"texthtml", "text/", "/html", "text/html; charset", "text/h tml", "text/html; a=\"x"})
        EXPECT_EQ(error_of([&] { normalize_content_type(bad); }),
                  "Configuration error: Invalid Content-Type '" + std::string(bad) +
                      "'. Use a media type such as text/html or application/json.")
            << bad;
}

TEST(WhiteSpace, TrimsUnicodeSpaceOnly) {
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 us-east-1\t\n"), "us-east-1");
    // The literal is split because a hex escape takes every hex digit that follows: written
    // together, the a would become part of \x8B.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space is not white space
    // U+0085, the next-line control character, counts as white space, so nothing is left.
    EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
}

TEST(CrossCopyKeys, Mapping) {
    CopyItem file{"src", "b", "r", "a/b.txt", false};
    CopyItem folder{"src", "b", "r", "a/photos/", true};
    // A file keeps only the part after its last slash, so a/ is dropped.
    EXPECT_EQ(map_copy_destination_key(file, "a/b.txt", "backup/"), "backup/b.txt");
    // A folder keeps its own name and everything below it. Only the path above the folder is
    // removed, so the copy arrives as photos/ and not as loose files.
    EXPECT_EQ(map_copy_destination_key(folder, "a/photos/2020/x.jpg", "backup/"), "backup/photos/2020/x.jpg");
    // The folder's own marker maps to a marker at the destination.
    EXPECT_EQ(map_copy_destination_key(folder, "a/photos/", "backup/"), "backup/photos/");
    EXPECT_EQ(map_copy_destination_key(file, "a/b.txt", ""), "b.txt");

    // The fields of item are profile, bucket, region, key and whether it is a folder. source is
    // the key being mapped, which for a folder can be any key listed below it.
    struct Case {
        CopyItem item;
        std::string source;
        std::string error;
    } refused[] = {
        {{"s", "b", "r", "", false}, "", "Configuration error: Select files or named folders, not a bucket root."},
        {{"s", "b", "r", "photos", true},
         "photos",
         "Configuration error: Select files or named folders, not a bucket root."},
        {{"s", "b", "r", "/", true}, "/x", "Configuration error: Invalid source name"},
        {{"s", "b", "r", "dir/", false}, "dir/", "Configuration error: Invalid source name"},
        {folder, "a/other/x", "S3 error: Source listing returned an unrelated key."},
        {file, "a/c.txt", "Configuration error: Source key mismatch"},
        {{"s", "b", "r", std::string(1020, 'k'), false},
         std::string(1020, 'k'),
         "Configuration error: Destination key exceeds 1,024 bytes."},
    };
    // The fixed prefix matters for the last case: 7 bytes of backup/ and 1,020 of the name make
    // 1,027, over the limit of 1,024, although the source key alone would fit.
    for (const auto& c : refused)
        EXPECT_EQ(error_of([&] { map_copy_destination_key(c.item, c.source, "backup/"); }), c.error) << c.item.key;
}

}  // namespace
}  // namespace av
