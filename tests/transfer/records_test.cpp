// The JSON form of transfer records: what the journal, "transfer-added" and list_transfers carry.
#include "transfer/records.hpp"
#include "base/error.hpp"
#include "transfer/speed.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

Json parse(const std::string& text) { return json::parse_strict(text); }

TEST(TransferRecords, NewJobWritesEveryKeyWithNullsInOrder) {
    auto job = new_transfer_job(TransferType::Upload, "p1", "b", std::nullopt, "k", "/tmp/f", 5);
    Json j = transfer_job_to_json(job);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url_import",
                                              "multipart",
                                              "phase",
                                              "id",
                                              "profile_id",
                                              "bucket",
                                              "bucket_region",
                                              "key",
                                              "local_path",
                                              "sync_source",
                                              "remote_source",
                                              "restore_guard",
                                              "ambrel",
                                              "bandwidth_limit",
                                              "transfer_type",
                                              "status",
                                              "total_bytes",
                                              "processed_bytes",
                                              "bytes_per_second",
                                              "created_at",
                                              "finished_at",
                                              "parent_group_id",
                                              "group_name",
                                              "is_group_root"}));
    int nulls = 0;
    for (const auto& v : j) nulls += v.is_null();
    EXPECT_EQ(nulls, 12);
    EXPECT_EQ(j["status"], "Pending");
    EXPECT_EQ(j["processed_bytes"], 0);
    EXPECT_EQ(j["bytes_per_second"], 0);
    EXPECT_EQ(j["is_group_root"], false);
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(j["id"].get<std::string>()[14], '4');
    EXPECT_EQ(json::compact(j).find(' '), std::string::npos);
}

TEST(TransferRecords, FullJobRoundTripsAndMemoryOnlyPartsAreNotWritten) {
    auto job = new_transfer_job(TransferType::Download, "p1", "b", "eu-west-1", "k", "/tmp/f", 5);
    job.kind = VersionRestore{RemoteSource{"p2", "p2:", "p1:", "src", "us-east-1", "sk", "\"e\"", "v1", 9, true},
                              RestoreGuard{"v0", std::nullopt, true}};
    job.multipart = MultipartResume{"u", 134217728, 200000000, 17, {{1, "\"a\""}, {2, "\"b\""}}};
    job.phase = "Fetching source";
    job.ambrel = AmbrelTarget{"proj"};
    job.bandwidth_limit = 65536;
    job.status = TransferStatus::failed("He said \"no\"\n");
    job.finished_at = 42;
    job.parent_group_id = "g";
    job.group_name = "s3://b/";
    job.is_group_root = true;
    job.download_destination = nullptr;
    // One job per kind that carries records; the plain kind's permission is in memory only.
    auto web = job;
    web.kind = UrlSource{0, 100, "AB", "\"e\"", "p1:x", "https://user:secret@example.com/f", {{"Authorization", "x"}}};
    auto sync = job;
    sync.kind = SyncSource{"p1:", "/home/u", "a/b.txt", "00ff", 3, std::nullopt, true};
    auto plain = job;
    plain.kind = PlainTransfer{"\"asked\""};

    std::string text = transfer_jobs_to_text({job, web, sync, plain});
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("Authorization"), std::string::npos);
    EXPECT_EQ(text.find("asked"), std::string::npos);
    Json j = parse(text)[0];
    EXPECT_EQ(j["ambrel"], (Json{{"projectId", "proj"}}));
    EXPECT_EQ(j["status"], (Json{{"Failed", "He said \"no\"\n"}}));
    EXPECT_FALSE(j["remote_source"].is_null());
    EXPECT_FALSE(j["restore_guard"].is_null());

    auto read = transfer_jobs_from_text(text);
    const auto& back = read.at(0);
    EXPECT_EQ(transfer_job_to_json(back), transfer_job_to_json(job));
    EXPECT_EQ(transfer_job_to_json(read.at(1)), transfer_job_to_json(web));
    EXPECT_EQ(transfer_job_to_json(read.at(2)), transfer_job_to_json(sync));
    EXPECT_FALSE(read.at(1).url_import()->source_url);
    EXPECT_TRUE(read.at(1).url_import()->headers.empty());
    EXPECT_FALSE(back.remote_source()->made_this_run);
    EXPECT_EQ(back.restore_guard()->current_version, "v0");
    EXPECT_FALSE(read.at(2).sync_source()->made_this_run);
    EXPECT_FALSE(read.at(3).plain()->may_replace);
    EXPECT_FALSE(back.download_destination);
    ASSERT_TRUE(back.speed_meter);
    EXPECT_NE(back.speed_meter, job.speed_meter);
}

TEST(TransferRecords, ReadingDefaultsAndRefusals) {
    Json base = transfer_job_to_json(new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 0));
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool reads;
    };
    std::vector<Case> cases = {
        {"no bytes_per_second reads as 0", [](Json& j) { j.erase("bytes_per_second"); }, true},
        {"unknown key is ignored", [](Json& j) { j["later_field"] = 1; }, true},
        {"no is_group_root", [](Json& j) { j.erase("is_group_root"); }, false},
        {"no created_at", [](Json& j) { j.erase("created_at"); }, false},
        {"no status", [](Json& j) { j.erase("status"); }, false},
        {"bare Failed", [](Json& j) { j["status"] = "Failed"; }, false},
        {"unknown status", [](Json& j) { j["status"] = "Running"; }, false},
        {"unknown type", [](Json& j) { j["transfer_type"] = "Copy"; }, false},
        {"negative size", [](Json& j) { j["total_bytes"] = -1; }, false},
        {"float size", [](Json& j) { j["total_bytes"] = 1.5; }, false},
        {"multipart without completed or modified_ms",
         [](Json& j) {
             j["multipart"] = {{"upload_id", "u"}, {"part_size", 1}, {"file_size", 2}};
         },
         true},
        {"url import without max_attempts",
         [](Json& j) {
             j["url_import"] = {{"max_bytes", 5}, {"profile_identity", "p:"}};
         },
         true},
        {"max_attempts out of range",
         [](Json& j) {
             j["url_import"] = {{"max_attempts", 256}, {"max_bytes", 5}, {"profile_identity", "p:"}};
         },
         false},
        // A copy source without ETag cannot run, but must not make the whole journal unreadable.
        {"remote source without etag",
         [](Json& j) {
             j["remote_source"] = {{"profile_id", "a"},
                                   {"profile_identity", "a:"},
                                   {"destination_identity", "b:"},
                                   {"bucket", "s"},
                                   {"region", "r"},
                                   {"key", "k"},
                                   {"size", 3}};
         },
         true},
    };
    for (auto& c : cases) {
        Json j = base;
        c.change(j);
        if (c.reads) {
            EXPECT_NO_THROW(transfer_job_from_json(j)) << c.what;
        } else {
            EXPECT_THROW(transfer_job_from_json(j), AppError) << c.what;
        }
    }
    Json j = base;
    j["multipart"] = {{"upload_id", "u"}, {"part_size", 1}, {"file_size", 2}};
    j["url_import"] = {{"max_bytes", 5}, {"profile_identity", "p:"}};
    auto job = transfer_job_from_json(j);
    EXPECT_TRUE(job.multipart->completed.empty());
    EXPECT_FALSE(job.multipart->modified_ms);
    EXPECT_EQ(job.url_import()->max_attempts, 3);
    EXPECT_THROW(transfer_jobs_from_text(R"([{"id":"a","id":"b"}])"), AppError);
}

TEST(TransferRecords, StatusTextsAndUpdatePayload) {
    EXPECT_EQ(TransferStatus::failed("a \"b\" \\ \x01").text(), R"(Failed("a \"b\" \\ \u{1}"))");
    EXPECT_EQ(TransferStatus::in_progress().text(), "InProgress");
    EXPECT_TRUE(TransferStatus::cancelled().is_final());
    EXPECT_FALSE(TransferStatus::paused().is_final());

    auto job = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 10);
    job.processed_bytes = 4;
    job.status = TransferStatus::completed();
    job.finished_at = 9;
    EXPECT_EQ(
        json::compact(transfer_update_json(job)),
        R"({"phase":null,"job_id":")" + job.id +
            R"(","bytes_per_second":0.0,"processed_bytes":4,"total_bytes":10,"status":"Completed","finished_at":9})");
}

TEST(TransferRecords, PlainUploadIsAnUploadWithNothingAttached) {
    auto job = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 0);
    EXPECT_TRUE(is_plain_upload(job));
    auto with = [&](auto change) {
        auto j = job;
        change(j);
        return is_plain_upload(j);
    };
    EXPECT_FALSE(with([](TransferJob& j) { j.transfer_type = TransferType::Download; }));
    EXPECT_FALSE(with([](TransferJob& j) { j.ambrel = AmbrelTarget{"x"}; }));
    EXPECT_FALSE(with([](TransferJob& j) { j.kind = VersionRestore{RemoteSource{}, RestoreGuard{"v", {}, false}}; }));
    EXPECT_FALSE(with([](TransferJob& j) { j.kind = SyncSource{}; }));
    EXPECT_FALSE(with([](TransferJob& j) { j.kind = RemoteSource{}; }));
    EXPECT_FALSE(with([](TransferJob& j) { j.kind = UrlSource{}; }));
    // Leave to replace is still a plain upload (it resumes like one).
    EXPECT_TRUE(with([](TransferJob& j) { j.kind = PlainTransfer{kAnyVersion}; }));
}

TEST(TransferRecords, SyncPathThatIsNotUtf8CannotBeWritten) {
    auto job = new_transfer_job(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 0);
    job.kind = SyncSource{"p:", "/home", std::string("bad\xff"), "", 0, std::nullopt, true};
    try {
        transfer_jobs_to_text({job});
        FAIL() << "written";
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Serialization error: path contains invalid UTF-8 characters");
    }
}

}  // namespace
}  // namespace av
