// Quick uploads in the real window against moto_server: two files dragged from another program
// onto an open folder, and two files handed over by a later launch with "--upload" (as the file
// manager's "Choose destination…" entry does), sent through the quick-upload dialog to a new folder
// that is then pinned and offered first for the next launch. What arrives is read back with the
// tests' own S3 client.
#include "eventually.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "s3_test_client.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Content no two files share, so a file stored under the other's name is seen.
std::string pattern(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = char((i * 131 + i / 7 + std::size_t(seed) * 17) & 0xff);
    return out;
}

fs::path write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

class QuickUploadWindow : public ::testing::Test {
protected:
    QuickUploadWindow() : s3_(MotoServer::shared().endpoint()) {}

    void make_bucket(const std::string& bucket) { run_request(s3_->create_bucket(bucket)); }

    // The objects under `prefix` with their bytes, once there are `count` of them (uploads run
    // after the page hears they are queued); whatever is there after a minute otherwise.
    std::map<std::string, std::string> objects(const std::string& bucket, const std::string& prefix,
                                               std::size_t count) {
        std::vector<s3::ListedObject> listed;
        eventually(
            [&] {
                listed = run_request(list(bucket, prefix));
                return listed.size() >= count;
            },
            60s, 100ms);
        std::map<std::string, std::string> found;
        for (const auto& object : listed) found[object.key] = get_body(*s3_, bucket, object.key);
        return found;
    }

    Json vars(const std::string& bucket) const {
        return {{"endpoint", MotoServer::shared().endpoint()}, {"bucket", bucket}};
    }

    TempDir work_;

private:
    rt::awaitable<std::vector<s3::ListedObject>> list(std::string bucket, std::string prefix) {
        s3::ListObjectsV2Request request{std::move(bucket), std::move(prefix)};
        auto page = co_await s3_->list_objects_v2(std::move(request));
        co_return page.contents;
    }

    TestS3Client s3_;
};

TEST_F(QuickUploadWindow, TwoFilesDroppedOnAnOpenFolderAreUploadedIntoIt) {
    const std::string bucket = "quick-drop";
    make_bucket(bucket);
    const std::map<std::string, std::string> files = {{"quarterly report.csv", "year,total\n2026,42\n"},
                                                      {"scan.bin", pattern(1536 * 1024, 1)}};
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) paths.push_back(write_file(work_ / "desktop" / name, bytes).string());

    PageSession page(work_.path(),
                     {kConnectProfileStep, R"(
await openFolder('s3://' + vars.bucket + '/inbox/');
return { opened: true };
)",
                      R"(
await shown('Queued 2 files for upload to s3://' + vars.bucket + '/inbox/', 60000);
return { queued: true };
)"},
                     vars(bucket));
    ASSERT_TRUE(page.step(0).is_object());
    ASSERT_TRUE(page.step(1).is_object());
    ASSERT_TRUE(page.drop_files(paths));
    ASSERT_TRUE(page.step(2).is_object());

    auto stored = objects(bucket, "inbox/", files.size());
    ASSERT_EQ(stored.size(), files.size()) << page.log();
    for (const auto& [name, bytes] : files) EXPECT_TRUE(stored["inbox/" + name] == bytes) << name;
}

// Finding things in the quick-upload dialog and choosing in its lists.
const char* const kDialogHelpers = R"(
const dialog = () => waitFor('the quick-upload dialog', () => [...document.querySelectorAll('[role=dialog]')]
  .find((d) => d.innerText.includes('Upload with Ambervault')));
const inDialog = async (label) => {
  const root = await dialog();
  return waitFor(label, () => [...root.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled));
};
const choose = async (label, option) => {
  const box = await field(label);
  await waitFor(label + ' usable', () => box.getAttribute('aria-disabled') !== 'true');
  box.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  (await waitFor(option, () => [...document.querySelectorAll('[role=option]')].find((o) => text(o) === option))).click();
  await waitFor(label + ' set', () => text(box) === option);
};
const destination = async (expected) => {
  const root = await dialog();
  await waitFor(expected, () => text(root.querySelector('[data-testid=quick-upload-destination]') || root) === expected);
  return expected;
};
const closed = () => waitFor('the dialog to close', () => ![...document.querySelectorAll('[role=dialog]')]
  .some((d) => d.innerText.includes('Upload with Ambervault')));
)";

TEST_F(QuickUploadWindow, ALaunchWithTwoFilesGoesThroughTheDialogToANewFolderThenItsPin) {
    const std::string bucket = "quick-dialog";
    for (const char* name : {"quick-aaa-elsewhere", "quick-dialog"}) make_bucket(name);
    const fs::path launched_from = work_ / "files";
    const std::map<std::string, std::string> files = {{"notes 1.txt", "first line\nsecond line\n"},
                                                      {"sub/data.bin", pattern(700 * 1024, 2)}};
    for (const auto& [name, bytes] : files) write_file(launched_from / name, bytes);
    write_file(launched_from / "late.txt", "came later\n");

    auto step = [](const std::string& body) { return std::string(kDialogHelpers) + body; };
    PageSession page(work_.path(),
                     {kConnectProfileStep, step(R"(
const root = await dialog();
await waitFor('2 files', () => root.innerText.includes('2 files'));
const items = [...root.querySelectorAll('.MuiList-root [title]')].map((e) => e.title);
await choose('Bucket', vars.bucket);
await type('New folder', 'reports/2026');
(await inDialog('Add')).click();
await destination('s3://' + vars.bucket + '/reports/2026/');
await painted();
return { items };
)"),
                      step(R"(
(await inDialog('Upload')).click();
await shown('2 files queued');
await closed();
return { uploaded: true };
)"),
                      step(R"(
const root = await dialog();
await waitFor('1 file', () => root.innerText.includes('1 file'));
const pinned = await waitFor('the pin chosen', () => root.querySelector('input[type=radio]:checked'));
const label = text(pinned.closest('label'));
await destination('s3://' + vars.bucket + '/reports/2026/');
(await inDialog('Upload')).click();
await shown('1 file queued');
await closed();
return { label };
)")},
                     vars(bucket));
    ASSERT_TRUE(page.step(0).is_object());

    // Relative paths, as a file manager passes them, are taken from the launch's folder.
    ASSERT_EQ(page.launch_again({"--upload", "notes 1.txt", "sub/data.bin"}, launched_from), 0);
    auto chosen = page.step(1);
    ASSERT_TRUE(chosen.is_object());
    EXPECT_EQ(chosen["items"],
              Json::array({(launched_from / "notes 1.txt").string(), (launched_from / "sub/data.bin").string()}));
    page.screenshot("real-window-quick-upload");
    ASSERT_TRUE(page.step(2).is_object());

    auto stored = objects(bucket, "reports/2026/", files.size());
    ASSERT_EQ(stored.size(), files.size()) << page.log();
    EXPECT_TRUE(stored["reports/2026/notes 1.txt"] == files.at("notes 1.txt"));
    EXPECT_TRUE(stored["reports/2026/data.bin"] == files.at("sub/data.bin"));

    // The destination was pinned on the way: the next launch offers it first.
    ASSERT_EQ(page.launch_again({"--upload", (launched_from / "late.txt").string()}, work_.path()), 0);
    auto again = page.step(3);
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again["label"], "Smoke MinIO › quick-dialog › reports › 2026") << again;
    EXPECT_EQ(objects(bucket, "reports/2026/late.txt", 1)["reports/2026/late.txt"], "came later\n");
}

}  // namespace
}  // namespace av::test
