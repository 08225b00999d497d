// The text editor's read and save, object metadata and permissions against moto_server, with
// boto3 reading back what was written.
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

namespace av::test {
namespace {

// A stale ETag, a malformed one and a write overtaken by another writer give the same text, so the
// tests below share it.
const char* const kObjectChanged =
    "S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving.";

class ObjectContent : public StorageCommandsTest {
protected:
    // This profile talks to the server directly. Tests that need a fault add "p2" over a proxy and
    // make it active, and then name "p2" as the expected profile.
    ObjectContent() {
        add_profile("p1", moto.endpoint());
        make_bucket("notes");
    }
    // Takes extra by value and fills in the common fields last, so they win over the same names in
    // extra. Requests for "p2" can't use this helper, since it sets "p1".
    Json args(const std::string& key, Json extra = Json::object()) {
        extra["bucketName"] = "notes";
        extra["key"] = key;
        extra["expectedProfileId"] = "p1";
        return extra;
    }
    // The result is base64, so bodies are compared in that form. An answer without the field gives
    // an empty string, which looks the same as an empty body.
    std::string body_of(const std::string& key) {
        auto got = boto("get_object", {{"Bucket", "notes"}, {"Key", key}});
        return got.contains("Body_b64") ? got["Body_b64"].get<std::string>() : "";
    }
};

TEST_F(ObjectContent, ReadsTextWithItsETag) {
    auto put = boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "hello\n"}});
    auto content = ok("get_object_content", args("a.txt"));
    EXPECT_EQ(content["content"], "hello\n");
    // The ETag is handed over with its quotes, just as S3 returned it, because a save compares it
    // character by character.
    EXPECT_EQ(content["e_tag"], put["ETag"]);
    EXPECT_EQ(content["profile_id"], "p1");

    boto("put_object", {{"Bucket", "notes"}, {"Key", "empty"}, {"Body", ""}});
    // An empty object is valid text and must open in the editor like any other.
    EXPECT_EQ(ok("get_object_content", args("empty"))["content"], "");
}

TEST_F(ObjectContent, RefusesLargeBinaryAndNonUtf8Bodies) {
    boto("put_object", {{"Bucket", "notes"}, {"Key", "big"}, {"Body", std::string(3 * 1024 * 1024, 'a')}});
    EXPECT_EQ(err("get_object_content", args("big")),
              "Invalid content: Object is too large to preview as text (3.00 MB; configured limit 2 MB). Increase the "
              "text preview limit in Settings or download it.");
    // A maxBytes of 0 does not mean "no limit": the object is still refused, and the message
    // rounds the limit to 0 MB.
    EXPECT_EQ(err("get_object_content", args("big", {{"maxBytes", 0}})),
              "Invalid content: Object is too large to preview as text (3.00 MB; configured limit 0 MB). Increase the "
              "text preview limit in Settings or download it.");
    // The limit is inclusive: 3145728 bytes pass a limit of 3145728.
    EXPECT_EQ(
        ok("get_object_content", args("big", {{"maxBytes", 3 * 1024 * 1024}}))["content"].get<std::string>().size(),
        3u * 1024 * 1024);

    boto("put_object", {{"Bucket", "notes"}, {"Key", "bin"}, {"Body_b64", "aGVsbG8Ad29ybGQ="}});  // "hello\0world"
    EXPECT_EQ(err("get_object_content", args("bin")),
              "Invalid content: This object appears to contain binary data and cannot be edited safely in the text "
              "editor. Download it to inspect locally.");
    // A lone 0xE9 is not valid UTF-8, so it can't travel in a JSON string and is sent as base64.
    // It passes the binary test and is stopped only by the decoding, hence the different message.
    boto("put_object", {{"Bucket", "notes"}, {"Key", "latin1"}, {"Body_b64", "Y2Fm6Q=="}});  // "caf\xE9"
    EXPECT_EQ(err("get_object_content", args("latin1")),
              "Invalid content: This object is not readable as UTF-8 text. Download it to inspect locally.");
}

// A cut text is never loaded with the object's ETag: saving it would overwrite the whole object.
TEST_F(ObjectContent, ACutBodyIsNeverLoaded) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "the whole text of the note\n"}});
    // Both faults are caught by content: the ETag of a small object stored in one plain PUT is the
    // MD5 of its body, so 8 bytes of the note cannot match it.
    for (const auto& fault : {S3FaultProxy::cut_unframed(8), S3FaultProxy::short_length(8)}) {
        // Rules with times = -1 do not run out, so the fault of the previous round has to be
        // removed before the next one is added.
        proxy.clear_rules();
        proxy.add_rule({.method = "GET", .path_contains = "/notes/a.txt", .times = -1, .fault = fault});
        auto refused =
            err("get_object_content", {{"bucketName", "notes"}, {"key", "a.txt"}, {"expectedProfileId", "p2"}});
        EXPECT_TRUE(refused.starts_with("S3 error: error reading the object body: the bytes received do not match"))
            << refused;
    }
}

// An object made in parts has no MD5 to check a body against: answered without a length and cut
// after 201 of its 400 lines, it is neither loaded into the editor (so never saved back short) nor
// downloaded; its size comes from a HEAD of the same ETag.
TEST_F(ObjectContent, ACutBodyOfAnObjectMadeInPartsIsNeitherLoadedNorDownloaded) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    std::string text;
    for (int line = 1; line <= 400; ++line) text += "line " + std::to_string(line) + " of the notes\n";
    std::size_t cut = 0;
    // Each step moves just past the next line feed, so the cut falls between two lines and the
    // short text looks complete. The lines take 19 characters plus their digits, which puts the
    // cut at byte 4314 of 8692.
    for (int line = 0; line < 201; ++line) cut = text.find('\n', cut) + 1;
    auto upload = boto("create_multipart_upload", {{"Bucket", "notes"}, {"Key", "parts.txt"}});
    // One part is enough: the ETag of a completed multipart upload is derived from the part
    // checksums, even for a single part, and so is not the MD5 of the body. As the last part, it
    // is also exempt from the minimum part size.
    auto part = boto("upload_part", {{"Bucket", "notes"},
                                     {"Key", "parts.txt"},
                                     {"UploadId", upload["UploadId"]},
                                     {"PartNumber", 1},
                                     {"Body", text}});
    boto("complete_multipart_upload",
         {{"Bucket", "notes"},
          {"Key", "parts.txt"},
          {"UploadId", upload["UploadId"]},
          {"MultipartUpload", {{"Parts", {{{"PartNumber", 1}, {"ETag", part["ETag"]}}}}}}});
    proxy.add_rule(
        {.method = "GET", .path_contains = "/notes/parts.txt", .times = -1, .fault = S3FaultProxy::cut_unframed(cut)});

    const Json read{{"bucketName", "notes"}, {"key", "parts.txt"}, {"expectedProfileId", "p2"}};
    EXPECT_EQ(err("get_object_content", read), "S3 error: error reading the object body: the answer ended after " +
                                                   std::to_string(cut) + " of " + std::to_string(text.size()) +
                                                   " bytes");
    // The download reuses the same arguments and adds a target path, so the editor and the
    // download are tested against the same fault.
    Json download = read;
    download["localPath"] = (dir / "parts.txt").string();
    EXPECT_TRUE(err("get_object", download).starts_with("S3 error: error reading the object body: the answer ended"));
    EXPECT_FALSE(std::filesystem::exists(dir / "parts.txt")) << "nothing short is left in place";

    proxy.clear_rules();
    // The counterpart of the cut: the answer again has no length but carries the whole text. It
    // shows that the refusal above came from the missing bytes and not from the missing length.
    proxy.add_rule({.method = "GET",
                    .path_contains = "/notes/parts.txt",
                    .times = -1,
                    .fault = S3FaultProxy::cut_unframed(text.size())});
    EXPECT_EQ(ok("get_object_content", read)["content"], text) << "a whole answer without a length still loads";
}

TEST_F(ObjectContent, StaleETagChangesNothing) {
    auto first = boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "one"}});
    auto second = boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "two"}});
    EXPECT_EQ(err("put_object_content", args("a.txt", {{"content", "mine"}, {"expectedEtag", first["ETag"]}})),
              kObjectChanged);
    // Takes off the first and last character, the quotes. This is the ETag of the current object,
    // yet it is refused, because the comparison includes the quotes.
    std::string unquoted = second["ETag"].get<std::string>();
    unquoted = unquoted.substr(1, unquoted.size() - 2);
    EXPECT_EQ(err("put_object_content", args("a.txt", {{"content", "mine"}, {"expectedEtag", unquoted}})),
              kObjectChanged);
    // An empty ETag is refused like a stale one and is not read as "save without a check". After
    // three refused saves the body is still "two".
    EXPECT_EQ(err("put_object_content", args("a.txt", {{"content", "mine"}, {"expectedEtag", ""}})), kObjectChanged);
    EXPECT_EQ(body_of("a.txt"), "dHdv");  // "two"
}

TEST_F(ObjectContent, OverlappingSavesLoseNothing) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    // This ETag is current when the save starts, so a comparison made before the write passes.
    // Only a condition carried by the write itself can notice the object stored in between.
    auto put = boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "one"}});
    // The other editor's save lands after this save looked at the object, just before it writes.
    proxy.add_rule({.method = "PUT",
                    .path_contains = "/notes/a.txt",
                    .fault = S3FaultProxy::act_first([this] {
                        boto("put_object", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"Body", "theirs"}});
                    })});
    EXPECT_EQ(err("put_object_content", {{"bucketName", "notes"},
                                         {"key", "a.txt"},
                                         {"content", "mine"},
                                         {"expectedEtag", put["ETag"]},
                                         {"expectedProfileId", "p2"}}),
              kObjectChanged);
    // The later writer is refused and the earlier save stays whole; nothing is merged.
    EXPECT_EQ(body_of("a.txt"), "dGhlaXJz");  // "theirs"
}

TEST_F(ObjectContent, SaveKeepsHeadersTagsAndGrants) {
    // An S3 PUT replaces headers, metadata, tags and ACL along with the body, so a save has to
    // read them first and send them again. The blank in "team a" checks that tags are encoded
    // again on the way back.
    auto put = boto("put_object", {{"Bucket", "notes"},
                                   {"Key", "a.txt"},
                                   {"Body", "old"},
                                   {"ContentType", "text/markdown"},
                                   {"CacheControl", "max-age=60"},
                                   {"Metadata", {{"owner", "ana"}}},
                                   {"Tagging", "project=alpha&owner=team%20a"}});
    boto("put_object_acl", {{"Bucket", "notes"}, {"Key", "a.txt"}, {"ACL", "public-read"}});
    // Kept as the reference, so the test compares the grants before and after without spelling
    // them out.
    auto acl_before = boto("get_object_acl", {{"Bucket", "notes"}, {"Key", "a.txt"}});

    auto etag = ok("put_object_content", args("a.txt", {{"content", "new text"}, {"expectedEtag", put["ETag"]}}));
    auto head = boto("head_object", {{"Bucket", "notes"}, {"Key", "a.txt"}});
    // The command returns the ETag of the object it has just written. The editor needs it as the
    // expected ETag of its next save, or that save would be refused as stale.
    EXPECT_EQ(etag, head["ETag"]);
    EXPECT_EQ(body_of("a.txt"), "bmV3IHRleHQ=");  // "new text"
    EXPECT_EQ(head["ContentType"], "text/markdown");
    EXPECT_EQ(head["CacheControl"], "max-age=60");
    EXPECT_EQ(head["Metadata"], Json({{"owner", "ana"}}));
    EXPECT_EQ(boto("get_object_tagging", {{"Bucket", "notes"}, {"Key", "a.txt"}})["TagSet"],
              Json::parse(R"([{"Key":"project","Value":"alpha"},{"Key":"owner","Value":"team a"}])"));
    EXPECT_EQ(boto("get_object_acl", {{"Bucket", "notes"}, {"Key", "a.txt"}})["Grants"], acl_before["Grants"]);

    // The next save goes with the ETag the last one returned.
    ok("put_object_content", args("a.txt", {{"content", "newer"}, {"expectedEtag", etag}}));
}

TEST_F(ObjectContent, MetadataOfAnObject) {
    boto("put_object", {{"Bucket", "notes"},
                        {"Key", "m.txt"},
                        {"Body", "12345"},
                        {"ContentType", "text/plain"},
                        {"Metadata", {{"a", "1"}}}});
    auto meta = ok("get_object_metadata", args("m.txt"));
    EXPECT_EQ(meta["key"], "m.txt");
    EXPECT_EQ(meta["size"], 5);
    EXPECT_EQ(meta["content_type"], "text/plain");
    EXPECT_EQ(meta["user_metadata"], Json({{"a", "1"}}));
    // S3 leaves the storage class header out for STANDARD objects, and the missing value is passed
    // on as null.
    EXPECT_TRUE(meta["storage_class"].is_null());
    EXPECT_TRUE(meta["last_modified"].get<std::string>().ends_with("Z"));

    boto("put_object", {{"Bucket", "notes"}, {"Key", "plain"}, {"Body", ""}});
    // Without user metadata the answer is an empty object and not null, so a reader can iterate
    // over it without a test.
    EXPECT_EQ(ok("get_object_metadata", args("plain"))["user_metadata"], Json::object());
    EXPECT_EQ(err("get_object_metadata", args("missing")), "S3 error: Retry head failed: service error");
}

TEST_F(ObjectContent, PermissionsOfObjectsAndFolders) {
    moto.put_objects("notes", {"photos/b.jpg", "photos/a.jpg"});
    // A folder is a key prefix, and this empty object is its marker. It counts as a target of its
    // own, which makes three with the two photos.
    boto("put_object", {{"Bucket", "notes"}, {"Key", "photos/"}, {"Body", ""}});
    boto("put_object_acl", {{"Bucket", "notes"}, {"Key", "photos/"}, {"ACL", "public-read"}});

    auto folder = ok("get_object_permissions", args("photos/", {{"isFolder", true}}));
    EXPECT_EQ(folder["status"], "available");
    EXPECT_EQ(folder["target_count"], 3);
    EXPECT_TRUE(folder["message"].is_null());
    bool all_users_read = false;
    // Only the marker was made public-read, so finding the group grant shows that the folder's
    // answer gathers grants from its objects and does not depend on one photo.
    for (const auto& g : folder["grants"])
        all_users_read = all_users_read || (g["grantee_type"] == "Group" && g["permission"] == "READ");
    EXPECT_TRUE(all_users_read) << folder.dump();

    // ACL names are compared by exact case, so this one is refused although its lower-case form is
    // valid.
    EXPECT_EQ(err("set_object_permissions", args("photos/", {{"isFolder", true}, {"cannedAcl", "Public-Read"}})),
              "Configuration error: Unsupported object ACL 'Public-Read'");
    EXPECT_EQ(ok("set_object_permissions", args("photos/", {{"isFolder", true}, {"cannedAcl", "public-read"}})),
              Json({{"affected_count", 3}}));
    auto grants = boto("get_object_acl", {{"Bucket", "notes"}, {"Key", "photos/b.jpg"}})["Grants"];
    // public-read consists of two grants, the owner's FULL_CONTROL and READ for all users. A
    // private object has only the first, and the next test uses these counts to tell changed
    // objects from unchanged ones.
    EXPECT_EQ(grants.size(), 2u) << grants.dump();

    auto one = ok("get_object_permissions", args("photos/a.jpg", {{"isFolder", false}}));
    EXPECT_EQ(one["target_count"], 1);
    EXPECT_EQ(ok("set_object_permissions", args("photos/a.jpg", {{"isFolder", false}, {"cannedAcl", "private"}})),
              Json({{"affected_count", 1}}));
}

TEST_F(ObjectContent, PermissionsStopAtTheFirstFailedObject) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    // Five keys put the failing one in the middle, with objects on either side to show what was
    // done before it and what was left alone.
    moto.put_objects("notes", {"f/1", "f/2", "f/3", "f/4", "f/5"});
    proxy.add_rule({.method = "PUT",
                    .path_contains = "/notes/f/3?acl",
                    .fault = S3FaultProxy::reply(403, S3FaultProxy::error_xml("AccessDenied", "Access Denied"))});
    EXPECT_EQ(err("set_object_permissions", {{"bucketName", "notes"},
                                             {"key", "f/"},
                                             {"isFolder", true},
                                             {"cannedAcl", "public-read"},
                                             {"expectedProfileId", "p2"}}),
              "S3 error: Your credentials do not allow viewing or changing ACL permissions for this object.");
    auto grants_of = [&](const std::string& key) {
        return boto("get_object_acl", {{"Bucket", "notes"}, {"Key", key}})["Grants"].size();
    };
    // The change is not undone: f/1 and f/2 keep their new ACL after the error, while f/4 and f/5
    // still have the owner's grant only. A caller that sees the error must expect a folder changed
    // in part.
    EXPECT_EQ(grants_of("f/1"), 2u);
    EXPECT_EQ(grants_of("f/2"), 2u);
    EXPECT_EQ(grants_of("f/4"), 1u);
    EXPECT_EQ(grants_of("f/5"), 1u);
    // One PUT each for f/1, f/2 and f/3: the objects are handled in order, and the 403 is not
    // tried again.
    EXPECT_EQ(proxy.count("PUT", "acl"), 3);
}

TEST_F(ObjectContent, AclLessProviderIsAStatusNotAnError) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    moto.put_objects("notes", {"a.txt"});
    // No method is set, so the rule answers both reading and writing an ACL, and it stays in force
    // for the save and the content-type change further down.
    proxy.add_rule({.query_has = "acl",
                    .times = -1,
                    .fault = S3FaultProxy::reply(400, S3FaultProxy::error_xml("AccessControlListNotSupported",
                                                                              "The bucket does not allow ACLs"))});
    Json a{{"bucketName", "notes"}, {"key", "a.txt"}, {"isFolder", false}, {"expectedProfileId", "p2"}};
    // Reading reports the missing support as a status, so the caller can show the message in place
    // of the grants. Changing the ACL can't be carried out, so the same cause is an error there.
    auto permissions = ok("get_object_permissions", a);
    EXPECT_EQ(permissions["status"], "unsupported");
    EXPECT_EQ(permissions["message"],
              "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with "
              "ACLs disabled.");
    EXPECT_TRUE(permissions["grants"].empty());
    a["cannedAcl"] = "private";
    EXPECT_EQ(err("set_object_permissions", a),
              "S3 error: ACL permissions are not supported for this bucket or provider. The bucket may use Object "
              "Ownership with ACLs disabled.");

    // A save on such a bucket keeps the tags and sends no grant headers.
    auto put = boto("put_object", {{"Bucket", "notes"}, {"Key", "t.txt"}, {"Body", "x"}, {"Tagging", "k=v"}});
    // Saving normally reads the ACL in order to send the grants again. Here that read fails, which
    // must not block the save, as there are no grants to lose.
    ok("put_object_content", {{"bucketName", "notes"},
                              {"key", "t.txt"},
                              {"content", "y"},
                              {"expectedEtag", put["ETag"]},
                              {"expectedProfileId", "p2"}});
    EXPECT_EQ(boto("get_object_tagging", {{"Bucket", "notes"}, {"Key", "t.txt"}})["TagSet"],
              Json::parse(R"([{"Key":"k","Value":"v"}])"));

    // So does a content-type change.
    ok("set_object_content_type",
       {{"bucketName", "notes"}, {"key", "t.txt"}, {"contentType", "text/csv"}, {"expectedProfileId", "p2"}});
    EXPECT_EQ(boto("head_object", {{"Bucket", "notes"}, {"Key", "t.txt"}})["ContentType"], "text/csv");
    EXPECT_EQ(boto("get_object_tagging", {{"Bucket", "notes"}, {"Key", "t.txt"}})["TagSet"],
              Json::parse(R"([{"Key":"k","Value":"v"}])"));
}

TEST_F(ObjectContent, ContentTypeChangeKeepsEverythingElse) {
    S3FaultProxy proxy(moto.port());
    add_profile("p2", proxy.endpoint());
    set_active("p2");
    // With versioning on, the rewrite gets a version id of its own, which the test uses below to
    // tell a new version from an untouched object.
    boto("put_bucket_versioning", {{"Bucket", "notes"}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
    auto first = boto("put_object", {{"Bucket", "notes"},
                                     {"Key", "page"},
                                     {"Body", "<p>hi</p>"},
                                     {"ContentType", "text/plain"},
                                     {"CacheControl", "max-age=60"},
                                     {"Metadata", {{"owner", "ana"}}},
                                     {"Tagging", "project=alpha"}});
    boto("put_object_acl", {{"Bucket", "notes"}, {"Key", "page"}, {"ACL", "public-read"}});
    auto acl_before = boto("get_object_acl", {{"Bucket", "notes"}, {"Key", "page"}});

    Json args{{"bucketName", "notes"},
              {"key", "page"},
              {"contentType", " TEXT/HTML; Charset=UTF-8 "},
              {"expectedProfileId", "p2"}};
    // The type was sent with outer blanks and mixed case; it is trimmed and put in lower case
    // before it is stored. The command itself returns null.
    EXPECT_EQ(ok("set_object_content_type", args), Json());
    auto head = boto("head_object", {{"Bucket", "notes"}, {"Key", "page"}});
    EXPECT_EQ(head["ContentType"], "text/html; charset=utf-8");
    EXPECT_EQ(head["CacheControl"], "max-age=60");
    EXPECT_EQ(head["Metadata"], Json({{"owner", "ana"}}));
    // S3 cannot edit the headers of a stored object, so a new type means writing the object again,
    // and the id must differ from the first one.
    EXPECT_NE(head["VersionId"], first["VersionId"]);
    EXPECT_EQ(body_of("page"), "PHA+aGk8L3A+");  // "<p>hi</p>"
    EXPECT_EQ(boto("get_object_tagging", {{"Bucket", "notes"}, {"Key", "page"}})["TagSet"],
              Json::parse(R"([{"Key":"project","Value":"alpha"}])"));
    EXPECT_EQ(boto("get_object_acl", {{"Bucket", "notes"}, {"Key", "page"}})["Grants"], acl_before["Grants"]);
    EXPECT_NE(proxy.count("PUT", "/notes/page"), 0);

    // The type it already has: one look, nothing written.
    const auto requests = proxy.requests().size();
    args["contentType"] = "text/html; charset=utf-8";
    EXPECT_EQ(ok("set_object_content_type", args), Json());
    // One HEAD is enough to see that the stored type equals the normalized one. On a versioned
    // bucket a needless rewrite would leave an additional version behind.
    ASSERT_EQ(proxy.requests().size(), requests + 1);
    EXPECT_EQ(proxy.requests().back().method, "HEAD");

    // Wildcards are valid in an Accept header but do not name the type of a stored object, so they
    // get a message of their own.
    for (const char* wildcard : {"text/*", "*/*"}) {
        args["contentType"] = wildcard;
        EXPECT_EQ(err("set_object_content_type", args), "Configuration error: Content-Type cannot contain a wildcard");
    }
    args["contentType"] = "texthtml";
    EXPECT_EQ(err("set_object_content_type", args),
              "Configuration error: Invalid Content-Type 'texthtml'. Use a media type such as text/html or "
              "application/json.");
    // The count still includes just the one HEAD from the unchanged type: all three bad values
    // were turned down before the peer was asked.
    EXPECT_EQ(proxy.requests().size(), requests + 1) << "refused before any request";
}

}  // namespace
}  // namespace av::test
