// Copies between two profiles (both on moto_server): the copied object keeps the source's content
// headers and metadata, and a source that changed since the copy was queued is refused.
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

namespace av::test {
namespace {

// The fixture puts one source object on the server before a test runs, and copy_job() describes a
// copy of it. Tests then alter the object, the profile or the job between queuing and running, to
// see which of them the copy checks.
class RemoteCopyTest : public TransferTest {
protected:
    RemoteCopyTest() {
        add_profile("p1");
        add_profile("src");
        make_bucket("dst");
        make_bucket("srcb");
        boto("put_object", {{"Bucket", "srcb"},
                            {"Key", "a.bin"},
                            {"Body", "source bytes"},
                            {"ContentType", "text/x-custom"},
                            {"CacheControl", "max-age=60"},
                            {"ContentDisposition", "attachment"},
                            {"ContentLanguage", "vi"},
                            {"Metadata", {{"owner", "amber"}}}});
        // The ETag is read back after the put, so the job carries the server's own value for this
        // exact content.
        etag = boto("head_object", {{"Bucket", "srcb"}, {"Key", "a.bin"}})["ETag"];
    }

    // The default of 12 is the length of "source bytes". The job's total is twice the size, 24
    // here, which is what processed_bytes must reach when the copy completes.
    TransferJob copy_job(std::uint64_t size = 12) {
        auto job = new_transfer_job(TransferType::Upload, "p1", "dst", std::nullopt, "copied.bin", "", 2 * size);
        // Both client keys are taken when the job is built, so a profile edited afterwards no
        // longer matches the key in the job.
        job.kind = RemoteSource{"src",
                                profile_client_key(profiles->lookup_profile("src")),
                                profile_client_key(profiles->lookup_profile("p1")),
                                "srcb",
                                "us-east-1",
                                "a.bin",
                                etag,
                                std::nullopt,
                                size,
                                true};
        return job;
    }

    std::string etag;
};

TEST_F(RemoteCopyTest, TheCopyKeepsContentHeadersAndMetadata) {
    auto job = copy_job();
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    auto copied = digest("dst", "copied.bin");
    EXPECT_EQ(copied["size"], 12);
    EXPECT_EQ(copied["content_type"], "text/x-custom");
    EXPECT_EQ(copied["metadata"], (Json{{"owner", "amber"}}));
    EXPECT_EQ(copied["headers"]["CacheControl"], "max-age=60");
    EXPECT_EQ(copied["headers"]["ContentDisposition"], "attachment");
    EXPECT_EQ(copied["headers"]["ContentLanguage"], "vi");
    EXPECT_EQ(manager->get_transfer(job.id)->processed_bytes, 24u);
}

TEST_F(RemoteCopyTest, AChangedSourceIsRefusedAndNothingIsWritten) {
    // The ETag still matches here; only the declared size of 13 differs from the 12 bytes stored.
    auto declared_other_size = copy_job(13);
    run_one(declared_other_size);
    EXPECT_EQ(status(declared_other_size.id),
              TransferStatus::failed("S3 error: Source changed since the copy was queued. Copy again."));

    auto job = copy_job();
    // The new body is also 12 bytes long, so the size cannot give the change away and the stale
    // ETag has to.
    boto("put_object", {{"Bucket", "srcb"}, {"Key", "a.bin"}, {"Body", "rewritten!!!"}});
    run_one(job);
    EXPECT_TRUE(status(job.id).message().starts_with("S3 error: Cannot read source object: "))
        << status(job.id).message();
    // One check covers both refusals, since both jobs name the same destination key.
    EXPECT_EQ(boto("head_object", {{"Bucket", "dst"}, {"Key", "copied.bin"}})["error"], "404");
}

TEST_F(RemoteCopyTest, EditedProfilesOrARestartMakeTheCopyRefuse) {
    const auto text = TransferStatus::failed(
        "Configuration error: Copy profile settings changed or the app restarted. Copy the objects again.");
    auto from_journal = copy_job();
    from_journal.remote_source()->made_this_run = false;
    run_one(from_journal);
    EXPECT_EQ(status(from_journal.id), text);

    auto edited = copy_job();
    // The touch has to come after copy_job(), or the job would pick up the new key and run.
    touch_profile("src");
    run_one(edited);
    EXPECT_EQ(status(edited.id), text);
}

TEST_F(RemoteCopyTest, AnEmptySourceIsCopiedAsAnEmptyObject) {
    boto("put_object", {{"Bucket", "srcb"}, {"Key", "a.bin"}, {"Body", ""}});
    // The put replaced the object, so the ETag from the constructor is stale and would get the
    // copy refused as changed.
    etag = boto("head_object", {{"Bucket", "srcb"}, {"Key", "a.bin"}})["ETag"];
    auto job = copy_job(0);
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    EXPECT_EQ(digest("dst", "copied.bin")["size"], 0);
}

}  // namespace
}  // namespace av::test
