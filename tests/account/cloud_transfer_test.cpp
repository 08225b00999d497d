// Cloud uploads and downloads through the transfer manager, against the double: parts four at a
// time, pending uploads over a killed process, ranged resumes, unique local names, open with app.
#include "account_fixture.hpp"
#include "eventually.hpp"

#include "account/cloud_queue.hpp"
#include "account/cloud_transfer.hpp"
#include "account/endpoints.hpp"
#include "account/open_with_app.hpp"
#include "account/sign_in.hpp"
#include "account/storage_api.hpp"
#include "base/sha256.hpp"
#include "commands/account/account_commands.hpp"
#include "transfer/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <thread>

extern char** environ;

namespace av::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kill test sets both variables for its child. The data folder variable is also the switch
// that lets the child's test run instead of being skipped.
constexpr const char* kChildDataVariable = "AV_CLOUD_CHILD_DATA";
constexpr const char* kChildFileVariable = "AV_CLOUD_CHILD_FILE";
constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `size` bytes that differ from block to block, written in pieces; its SHA-256.
std::string write_pattern_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    Sha256 digest;
    std::string block(kMiB, '\0');
    for (std::uint64_t done = 0, n = 0; done < size; ++n) {
        // Only each eighth byte is set; the rest stay zero. Block 0 starts with 0 and has 1 at
        // offset 8, block 1 starts with 131 and has 132 there. As 131 is odd, the first 256 blocks
        // all differ, so swapped or repeated parts change the digest.
        for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>((n * 131 + i / 8) & 0xff);
        // The last piece is cut to the bytes still missing when the size is not a whole number of
        // MiB.
        auto piece =
            std::string_view(block).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done)));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        digest.update(piece);
        done += piece.size();
    }
    return digest.hex();
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 digest;
    std::string buffer(kMiB, '\0');
    // A short last read sets the stream's fail state but still leaves a byte count, so the second
    // condition lets that piece into the digest. The read after it yields zero bytes and ends the
    // loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    return digest.hex();
}

// Adds a transfer manager with the cloud runner to the signed-in account fixture. Jobs run in the
// background, so tests poll for final states before they look at files, requests or waits.
class CloudTransferTest : public AccountTest {
public:
    void SetUp() override {
        // The base setup makes the app and the registry that the lines below use. The manager is
        // handed to the app before any queue command can run.
        AccountTest::SetUp();
        manager = std::make_shared<TransferManager>();
        manager->set_cloud_runner(account::cloud_transfer_runner());
        auto timing = manager->timing();
        timing.body_chunk = 5s;  // a stalled body is given up within seconds
        manager->set_timing(timing);
        app->manage(manager);
        sign_in_plain();
    }
    void TearDown() override {
        // Jobs are cancelled and the manager is idle before the base class signs out and the
        // fixture goes away, so a test that stopped early leaves no transfer running into the next
        // one.
        for (const auto& job : manager->snapshot_transfers()) manager->cancel_transfer(job.id);
        EXPECT_TRUE(eventually([&] { return manager->is_idle(); }));
        // The openers set by the tests capture local variables by reference, so none may outlive
        // its test.
        account::set_file_opener(nullptr);
        AccountTest::TearDown();
    }

    // Every job final; their copies.
    std::vector<TransferJob> finished_jobs() {
        // The check for an empty list matters: all_of is true for no jobs, and the wait would end
        // before anything was queued. On a timeout the test is marked failed but the snapshot is
        // still returned, so callers check the size before indexing.
        EXPECT_TRUE(eventually([&] {
            auto jobs = manager->snapshot_transfers();
            return !jobs.empty() &&
                   std::all_of(jobs.begin(), jobs.end(), [](const TransferJob& j) { return j.status.is_final(); });
        }));
        return manager->snapshot_transfers();
    }

    // Returns the key and status text of each job that did not complete, so that a failed check
    // prints the reasons and not just a count.
    static std::vector<std::string> failures(const std::vector<TransferJob>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs)
            if (j.status.kind() != TransferStatus::Kind::Completed) out.push_back(j.key + ": " + j.status.text());
        return out;
    }

    std::shared_ptr<TransferManager> manager;
};

TEST_F(CloudTransferTest, LargeUploadSendsTwentyFivePartsFourAtATimeAndCompletesInOrder) {
    const auto file = data->path() / "big.bin";
    // 200 MiB in 25 parts makes 8 MiB a part. The digest taken while writing is compared with that
    // of the stored object further down.
    const auto sha = write_pattern_file(file, 200 * kMiB);
    EXPECT_EQ(
        call("ambrel_queue_upload",
             {{"projectId", "p1"}, {"bucket", "b1"}, {"prefix", "backup"}, {"paths", Json::array({file.string()})}}),
        1);
    auto jobs = finished_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status.kind(), TransferStatus::Kind::Completed) << jobs[0].status.text();
    EXPECT_EQ(jobs[0].profile_id, "ambrel-account");
    EXPECT_EQ(jobs[0].key, "backup/big.bin");

    // Exactly 25 part requests also means that no part was sent twice.
    EXPECT_EQ(requests("storage", "/part/").size(), 25u);
    auto stats = cloud.stats();
    // Only the upper bound is checked, since how many parts really overlap depends on timing.
    EXPECT_LE(stats["partsMax"].get<int>(), 4);
    ASSERT_EQ(stats["completed"].size(), 1u);
    // Parts may finish in any order, but the completing request has to list them as 1 to 25.
    std::vector<int> ascending(25);
    std::iota(ascending.begin(), ascending.end(), 1);
    EXPECT_EQ(stats["completed"][0]["numbers"].get<std::vector<int>>(), ascending);
    auto stored = cloud.object_digest("p1", "b1", "backup/big.bin");
    EXPECT_EQ(stored["sha256"], sha);
    EXPECT_EQ(stored["size"], 200 * kMiB);
    // Completed: nothing is left to abort.
    EXPECT_TRUE(account::load_pending_uploads().empty());
    EXPECT_FALSE(fs::exists(*account::pending_uploads_path()));
}

// The upload a killed child process started: its part requests are held by the double until the
// kill, so the program never finishes or aborts it itself.
TEST_F(CloudTransferTest, KilledUploadStaysPendingAndTheNextSignInAbortsIt) {
    const auto file = data->path() / "killed.bin";
    write_pattern_file(file, 20 * kMiB);
    // 20 MiB makes three parts of 8, 8 and 4 MiB, and each one gets a held answer. If one went
    // unscripted, it could finish, but the upload still could not complete.
    cloud.script("PUT /part/", Json::array({{{"hold", 60}}, {{"hold", 60}}, {{"hold", 60}}}));

    // The child is this same test program, started again with a filter that selects only the child
    // test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kParentDoubleVariable) + "=" + cloud.folder().string());
    // Sharing the data folder lets this process read the pending upload list that the child leaves
    // behind.
    env_text.push_back(std::string(kChildDataVariable) + "=" + data->path().string());
    env_text.push_back(std::string(kChildFileVariable) + "=" + file.string());
    // Pointers are taken only after the last string was added, because a growing vector may move
    // its strings and leave earlier pointers dangling. Both arrays must end with a null pointer,
    // and the strings must live until the spawn call returns.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CloudUploadChild.*";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // Only standard output is silenced; what the child writes to standard error still shows up.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);

    // A part request at the double proves that the upload exists there. Only then is the child
    // killed, and waitpid makes sure it is gone before its list is read.
    ASSERT_TRUE(eventually([&] { return !requests("storage", "/part/").empty(); }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    auto pending = account::load_pending_uploads();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].key, "killed.bin");
    EXPECT_EQ(pending[0].project_id, "p1");
    // SIGKILL cannot be caught, so the child had no chance to abort the upload on its way out.
    EXPECT_TRUE(cloud.stats()["aborted"].empty());

    // The account is already signed in from the setup; this further sign-in is the one that finds
    // the entry left by the child. The clean-up is polled for, because it need not be over when
    // the command answers.
    sign_in_plain();
    ASSERT_TRUE(eventually([&] { return account::load_pending_uploads().empty(); }));
    EXPECT_EQ(cloud.stats()["aborted"], Json::array({pending[0].upload_id}));
}

// Runs only as the child of the test above.
TEST(CloudUploadChild, QueuesAnUploadAndWaitsToBeKilled) {
    // In a normal run of the whole program the variable is unset and the test skips. It does not
    // use the fixture, whose setup would reset the double that the parent has just scripted and
    // would record a different data folder.
    const char* data_dir = std::getenv(kChildDataVariable);
    if (!data_dir) GTEST_SKIP() << "the child of KilledUploadStaysPendingAndTheNextSignInAbortsIt";
    account::record_app_data_dir(data_dir);
    rt::block_on(account::sign_in("plain@example.com", "Secret pass 1", false, std::nullopt));
    auto shell = std::make_shared<RecordingShell>();
    App app(shell);
    auto manager = std::make_shared<TransferManager>();
    manager->set_cloud_runner(account::cloud_transfer_runner());
    app.manage(manager);
    CommandRegistry registry;
    register_account_commands(registry);
    auto answer = call_command(app, registry, "ambrel_queue_upload",
                               {{"projectId", "p1"},
                                {"bucket", "b1"},
                                {"prefix", ""},
                                {"paths", Json::array({std::getenv(kChildFileVariable)})}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // pause returns after a handled signal, hence the loop. Leaving it would destroy the manager
    // in the middle of the upload, and the test needs a process that ends without any clean-up.
    for (;;) ::pause();
}

TEST_F(CloudTransferTest, FolderDownloadResumesAfterAStallAndA503WithUniqueNames) {
    for (const char* key : {"photos/a.jpg", "photos/b.jpg", "photos/sub/c.jpg"})
        cloud.put_object("p1", "b1", key, {{"size", 3 * kMiB}});
    const auto local = data->path() / "downloads";
    fs::create_directories(local);
    // This file takes the name of the first download, which therefore has to become "a (1).jpg"
    // and leave these contents alone.
    std::ofstream(local / "a.jpg") << "mine";
    manager->set_max_concurrency(1);  // one object at a time: the faults meet known requests
    // The first request stops after 1 MiB for longer than the 5 seconds the setup allows a body,
    // and the second gets a 503. Later requests find the script used up and are answered normally.
    cloud.script("GET /get/", Json::array({{{"stall", 30}, {"after", kMiB}}, {{"status", 503}}}));

    // One folder item becomes three jobs, one for each object under it; the base prefix is cut
    // from the local paths, so photos/sub/c.jpg is saved as sub/c.jpg.
    EXPECT_EQ(call("ambrel_queue_download", {{"projectId", "p1"},
                                             {"bucket", "b1"},
                                             {"items", Json::array({{{"key", "photos/"}, {"folder", true}}})},
                                             {"basePrefix", "photos/"},
                                             {"localDir", local.string()}}),
              3);
    auto jobs = finished_jobs();
    EXPECT_TRUE(failures(jobs).empty()) << Json(failures(jobs)).dump();
    for (const auto& job : jobs) EXPECT_EQ(job.group_name, "photos");

    std::ifstream mine(local / "a.jpg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
    const std::pair<const char*, const char*> saved[] = {
        {"photos/a.jpg", "a (1).jpg"}, {"photos/b.jpg", "b.jpg"}, {"photos/sub/c.jpg", "sub/c.jpg"}};
    for (auto [key, name] : saved)
        EXPECT_EQ(file_sha256(local / name), cloud.object_digest("p1", "b1", key)["sha256"]) << name;

    // The stalled body went on from its first MiB with a fresh link; the 503 was retried.
    std::vector<std::string> ranges;
    for (const auto& r : requests("storage", "/get/"))
        ranges.push_back(r["range"].is_string() ? r["range"].get<std::string>() : std::string());
    // The first object takes three requests: the whole body, which stalls, then the rest from byte
    // 1048576, which gets the 503, then the same range again. The other two objects take one
    // request each, without a range.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1048576-", "bytes=1048576-", "", ""}));
    // Each of the five requests asked for its own link, so a retry never reuses the previous one.
    EXPECT_EQ(requests("ambr", "/api/v1/projects/p1/object-storage/buckets/b1/objects:presignDownload").size(), 5u);
    // One second after the stall and two after the 503: the progress made in between does not
    // start the waits over.
    EXPECT_EQ(waits(), (std::vector<std::int64_t>{1, 2}));
    // Nothing but the files: no temporary file is left.
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(local); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file();
    // Three downloads and the file that was there before.
    EXPECT_EQ(entries, 4u);
}

TEST_F(CloudTransferTest, SingleUploadRetriesWithFreshLinks) {
    const auto file = data->path() / "note.txt";
    std::ofstream(file) << "hello cloud";
    // The first two attempts fail and the third is answered normally, which gives three upload
    // requests and three links below.
    cloud.script("PUT /put/", Json::array({{{"status", 403}}, {{"status", 503}}}));
    EXPECT_EQ(call("ambrel_queue_upload",
                   {{"projectId", "p1"}, {"bucket", "b1"}, {"prefix", ""}, {"paths", Json::array({file.string()})}}),
              1);
    auto jobs = finished_jobs();
    EXPECT_TRUE(failures(jobs).empty()) << Json(failures(jobs)).dump();
    EXPECT_EQ(requests("ambr", "/api/v1/projects/p1/object-storage/buckets/b1/uploads").size(), 3u);
    // The 403 leads to a new link at once, yet it counts as an attempt: the wait after the 503 is
    // the 2 seconds of a second failure, not 1.
    EXPECT_EQ(waits(), std::vector<std::int64_t>{2});  // none after the 403
    EXPECT_EQ(cloud.object_digest("p1", "b1", "note.txt")["size"], 11);
    EXPECT_EQ(requests("storage", "/put/").size(), 3u);
}

TEST_F(CloudTransferTest, FailingPartFailsTheJobAndAbortsTheUpload) {
    const auto file = data->path() / "two-parts.bin";
    // 9 MiB makes one part of 8 MiB and one of 1 MiB, so the eight scripted failures cover two
    // parts with four attempts each.
    write_pattern_file(file, 9 * kMiB);
    // Both parts fail four times.
    cloud.script("PUT /part/", Json(std::vector<Json>(8, Json{{"status", 500}})));
    call("ambrel_queue_upload",
         {{"projectId", "p1"}, {"bucket", "b1"}, {"prefix", ""}, {"paths", Json::array({file.string()})}});
    auto jobs = finished_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status,
              TransferStatus::failed("Connection failed: A part kept failing. Check the connection and retry."));
    // Each part waits 1, 2 and 4 seconds between its four attempts. The two parts run side by side
    // and their waits mix in any order, so the list is sorted before the comparison.
    auto waited = waits();
    std::sort(waited.begin(), waited.end());
    EXPECT_EQ(waited, (std::vector<std::int64_t>{1, 1, 2, 2, 4, 4}));
    // The abort and the removal of the pending entry are polled for, since the job can be final
    // before they are done.
    ASSERT_TRUE(eventually([&] { return cloud.stats()["aborted"].size() == 1; }));
    ASSERT_TRUE(eventually([&] { return account::load_pending_uploads().empty(); }));
    EXPECT_TRUE(cloud.stats()["completed"].empty());
}

TEST_F(CloudTransferTest, QueueCommandsRefuseBadArguments) {
    const auto local = data->path().string();
    // An existing folder without files gets a different error from a path that does not exist; the
    // last two cases tell them apart.
    fs::create_directories(data->path() / "empty-folder");
    const Json file_item = Json::array({{{"key", "a.txt"}}});
    // Each case has one bad argument among good ones, so the error text shows which check refused
    // it. A relative folder and one containing ".." are both refused, and a key ending in a slash
    // with no objects under it counts as nothing to download.
    struct Case {
        const char* command;
        Json args;
        const char* error;
    } cases[] = {
        {"ambrel_queue_download",
         {{"projectId", ""}, {"bucket", "b1"}, {"items", file_item}, {"basePrefix", ""}, {"localDir", local}},
         "Configuration error: Invalid project"},
        {"ambrel_queue_download",
         {{"projectId", "p1"}, {"bucket", "b1"}, {"items", file_item}, {"basePrefix", ""}, {"localDir", "downloads"}},
         "Configuration error: Choose a download folder"},
        {"ambrel_queue_download",
         {{"projectId", "p1"},
          {"bucket", "b1"},
          {"items", file_item},
          {"basePrefix", ""},
          {"localDir", local + "/../x"}},
         "Configuration error: Choose a download folder"},
        {"ambrel_queue_download",
         {{"projectId", "p1"},
          {"bucket", "b1"},
          {"items", Json::array({{{"key", "a\nb"}}})},
          {"basePrefix", ""},
          {"localDir", local}},
         "Configuration error: Invalid key"},
        {"ambrel_queue_download",
         {{"projectId", "p1"}, {"bucket", "b1"}, {"items", Json::array()}, {"basePrefix", ""}, {"localDir", local}},
         "Configuration error: There is nothing to download here"},
        {"ambrel_queue_download",
         {{"projectId", "p1"},
          {"bucket", "b1"},
          {"items", Json::array({{{"key", "empty/"}}})},
          {"basePrefix", ""},
          {"localDir", local}},
         "Configuration error: There is nothing to download here"},
        {"ambrel_queue_upload",
         {{"projectId", "p1"}, {"bucket", "b1"}, {"prefix", ""}, {"paths", Json::array({local + "/missing"})}},
         "Configuration error: The files are no longer there"},
        {"ambrel_queue_upload",
         {{"projectId", "p1"}, {"bucket", "b1"}, {"prefix", ""}, {"paths", Json::array({local + "/empty-folder"})}},
         "Configuration error: There are no files to upload"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args.dump();
    // A refused command must leave no job behind, not even one that has already failed.
    EXPECT_TRUE(manager->snapshot_transfers().empty());
}

// A base that starts the key is cut off; with any other base only the last segment is kept, so
// photos/2024/a.jpg under music/ becomes a.jpg. A ".." segment and an empty remainder both become
// "file", which keeps the result inside the download folder, and ':' and '?' become '_'.
TEST(CloudLocalNames, KeysBecomeSafeRelativePaths) {
    struct Case {
        const char* key;
        const char* base;
        const char* path;
    } cases[] = {
        {"photos/2024/a.jpg", "photos/", "2024/a.jpg"},
        {"photos/2024/a.jpg", "music/", "a.jpg"},
        {"x/../y", "", "x/file/y"},
        {"a/b:c?.txt", "a/", "b_c_.txt"},
        {"photos/", "photos/", "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(account::local_relative_path_for_key(c.key, c.base), c.path) << c.key;
}

TEST(CloudLocalNames, TakenNamesGetANumber) {
    TempDir dir;
    std::ofstream(dir.path() / "a.txt") << "x";
    // The link's target does not exist, so a plain existence check, which follows links, would
    // call the name free. It has to count as taken.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "broken");
    // The set is carried from case to case, so their order matters: the second a.txt gets (2)
    // because (1) was given out before, though no such file is on disk. The number goes before the
    // last extension, a leading dot starts no extension, and sub/a.txt is free because whole
    // relative paths are compared.
    std::set<fs::path> chosen;
    struct Case {
        const char* wanted;
        const char* given;
    } cases[] = {{"a.txt", "a (1).txt"},
                 {"a.txt", "a (2).txt"},
                 {"archive.tar.gz", "archive.tar.gz"},
                 {"archive.tar.gz", "archive.tar (1).gz"},
                 {".env", ".env"},
                 {".env", ".env (1)"},
                 {"notes", "notes"},
                 {"notes", "notes (1)"},
                 {"broken", "broken (1)"},
                 {"sub/a.txt", "sub/a.txt"}};
    for (const auto& c : cases)
        EXPECT_EQ(account::choose_unique_local_path(dir.path(), c.wanted, chosen), c.given) << c.wanted;
}

TEST_F(CloudTransferTest, OpenWithAppHandsTheDownloadedCopyToTheDesktop) {
    cloud.put_object("p1", "b1", "docs/report.txt", {{"text", "quarterly"}});
    std::vector<fs::path> opened;
    std::mutex opened_mutex;
    // An opener returns nothing when it succeeded and an error text when it failed.
    account::set_file_opener([&](const fs::path& path) -> std::optional<std::string> {
        std::lock_guard lock(opened_mutex);
        opened.push_back(path);
        return std::nullopt;
    });
    const Json args = {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "docs/report.txt"}};
    EXPECT_EQ(call("ambrel_open_with_app", args), nullptr);
    EXPECT_EQ(call("ambrel_open_with_app", args), nullptr);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0], opened[1]);  // two copies in two folders
    for (const auto& path : opened) {
        EXPECT_EQ(path.filename(), "report.txt");
        // Each copy lies in a folder of its own under open, so the file keeps its real name even
        // when the same object is opened twice.
        EXPECT_EQ(path.parent_path().parent_path(), data->path() / "ambrel-temp" / "open");
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "quarterly");
    }

    account::set_file_opener([](const fs::path&) { return std::optional<std::string>("no handler for text/plain"); });
    EXPECT_EQ(error("ambrel_open_with_app", args),
              "IO error: No program could open this file: no handler for text/plain");
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(data->path() / "ambrel-temp" / "open"))
        copies += entry.is_directory();
    // Two folders from the successful calls and one from the call whose opener failed.
    EXPECT_EQ(copies, 3u);  // the last copy stays until the preview files are cleared
    EXPECT_EQ(error("ambrel_open_with_app", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", ""}}),
              "Configuration error: Invalid key");
}

// The desktop's opener may run a launcher or a script instead of showing it.
TEST_F(CloudTransferTest, OpenWithAppRefusesFilesThatStartPrograms) {
    std::atomic<int> opened{0};
    account::set_file_opener([&](const fs::path&) -> std::optional<std::string> {
        ++opened;
        return std::nullopt;
    });
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF would be read as one. The zero bytes only pad the content after the header's
    // start.
    const std::string elf = std::string("\x7f") + "ELF\x02\x01\x01" + std::string(64, '\0');
    struct Case {
        const char* key;
        std::string content;
    };
    // The first three are refused by name, whatever they contain and whatever the case of the
    // extension (.SH). The other three have harmless names and are refused by their first bytes:
    // "#!" or the ELF mark.
    const Case cases[] = {
        {"apps/Start.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c evil\n"},
        {"tools/setup.SH", "echo hi\n"},
        {"tools/tool.AppImage", "anything"},
        {"notes", "#!/bin/sh\nrm -rf ~\n"},
        {"readme.txt", "#!/usr/bin/python3\nprint(1)\n"},
        {"program", elf},
    };
    for (const auto& c : cases) {
        cloud.put_object("p1", "b1", c.key, {{"text", c.content}});
        EXPECT_EQ(error("ambrel_open_with_app", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", c.key}}),
                  "Configuration error: This file can start programs (a launcher, script or program), so it is not "
                  "opened. Download it and check it first.")
            << c.key;
    }
    // Refusal has to come before the opener is called, not only in the answer.
    EXPECT_EQ(opened, 0);
    // Only the last extension counts: ".desktop" in the middle of a .txt name does not stop plain
    // text from being opened.
    cloud.put_object("p1", "b1", "photo.desktop.txt", {{"text", "plain words"}});
    EXPECT_EQ(call("ambrel_open_with_app", {{"projectId", "p1"}, {"bucket", "b1"}, {"key", "photo.desktop.txt"}}),
              nullptr);
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace av::test
