// The change check on real folders with the real rclone: a dry run, samples read from the source
// and the guard's verdict; nothing is written when it blocks.
#include "backup/runs/steps/change_check.hpp"
#include "backup/runs/steps/copy_filters.hpp"
#include "copy_fixture.hpp"
#include "random_bytes.hpp"

namespace av::test {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;

using test::random_bytes;

// Each test lays out real files on both sides, then looks at which alternative the check returns:
// CheckedChanges when the run may go on, or a RunRecord when it ends as blocked, cancelled or
// failed. These are plain TEST_F tests, so the destination is a local folder and files can be put
// there directly.
class ChangeCheckTest : public CopyTest {
protected:
    // The source and the destination both hold `n` small files "docs/f<i>.txt".
    void same_files(int n) {
        // Identical text on both sides means no copy is planned for these files, so a test can
        // change some of them and know exactly which ones count.
        for (int i = 0; i < n; ++i) {
            auto name = "docs/f" + std::to_string(i) + ".txt";
            write_source(name, "line " + std::to_string(i) + " of a document\n");
            write_text(local_destination_ / name, "line " + std::to_string(i) + " of a document\n");
        }
    }

    // Both sides are listed under the plan's filters, then the lists go to the check together with
    // the verb that matches `mirror`. Source and destination folders exist before each call, since
    // the lists are dereferenced directly.
    runs::CheckResult check(bool mirror = true, std::optional<std::uint64_t> last_source_bytes = std::nullopt,
                            bool skip_guard = false) {
        auto j = job(target(), kStart);
        j.last_source_bytes = last_source_bytes;
        j.skip_guard = skip_guard;
        auto filters = runs::build_filter_args(plan_.spec);
        // The remote is left empty because both paths listed here are local folders.
        backup::RcloneContext lister{engine_, {}, {}, {}, {}};
        auto source = *rt::block_on(backup::rclone_list_files(lister, source_dir().string(), filters, false));
        auto destination = *rt::block_on(backup::rclone_list_files(lister, destination_path_, filters, true));
        return rt::block_on(runs::check_planned_changes(j, mirror ? "sync" : "copy", destination_path_, filters, source,
                                                        destination, mirror, false));
    }
};

// A table of small disasters and near misses. The passing cases sit just under a limit that a
// neighbouring case crosses, so a changed threshold shows up here.
TEST_F(ChangeCheckTest, GuardExamplesOnRealFiles) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // The eight bytes that open a PNG file. Pictures starting with them pass as real ones below,
    // while random bytes under a .png name count as encrypted.
    std::string png_header("\x89PNG\r\n\x1a\n", 8);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<std::uint64_t> last_source_bytes;
        std::string reason;  // the start of the first reason; "" = not blocked
    } cases[] = {
        {"a third of the files truncated",
         [this] {
             // 25 of 75 is 33%, over this limit of 30 but under the 50 the loop sets beforehand,
             // so without this override the case would not block on that share.
             plan_.spec.guard = {30, 1000};
             same_files(75);
             for (int i = 0; i < 25; ++i) fs::resize_file(source_dir() / ("docs/f" + std::to_string(i) + ".txt"), 3);
         },
         std::nullopt, "25 of 75 files (33%) would be replaced or deleted in one run; the limit is 30%."},
        {"two .locky files",
         [this] {
             // Two files with the extension pass and three, in the next case, block.
             write_source("a.locky", "x");
             write_source("b.locky", "x");
         },
         std::nullopt, ""},
        {"three .locky files",
         [this] {
             for (auto name : {"a.locky", "b.locky", "c.locky"}) write_source(name, "x");
         },
         std::nullopt, "3 files end in .locky, an extension used by ransomware."},
        {"a ransom note", [this] { write_source("docs/HOW_TO_DECRYPT.html", "<p>pay</p>"); }, std::nullopt,
         "1 new file named like a ransom note (for example HOW_TO_DECRYPT.html)."},
        {"2 of 6 sampled files look encrypted",
         [this, png_header] {
             // The old and new contents differ in size, so the six files are planned as updates.
             // p0 and p1 hold random bytes: 2 of 6 samples, about 33%, is enough to block.
             for (int i = 0; i < 6; ++i) {
                 auto name = "img/p" + std::to_string(i) + ".png";
                 write_text(local_destination_ / name, png_header + "old");
                 write_source(name, i < 2 ? random_bytes(300) : png_header + "new picture");
             }
         },
         std::nullopt, "2 of 6 sampled files look encrypted (p"},  // p0 or p1: the dry run's order
        {"a text file of random bytes among 7 samples",
         [this] {
             // t0 and t1 hold random bytes, which makes 2 of 7, about 29%, and the run is let
             // through.
             for (int i = 0; i < 7; ++i) {
                 auto name = "t" + std::to_string(i) + ".txt";
                 write_text(local_destination_ / name, "old");
                 write_source(name, i < 2 ? random_bytes(400) : "plain new text");
             }
         },
         std::nullopt, ""},
        {"the source halved from 200 MiB",
         [this] {
             // resize_file extends the empty file to 100 MiB without writing the data. The size it
             // is compared with, 200 MiB, comes from the case's last_source_bytes and not from an
             // earlier run.
             write_source("disk.img", "");
             fs::resize_file(source_dir() / "disk.img", 100 * MiB);  // sparse
         },
         200 * MiB, "The source size changed from 200.00 MB to 100.00 MB since the last successful run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left by the previous case would add to this one's counts; two leftover .locky
        // files, for example, would push a later case towards the limit.
        fs::remove_all(source_dir());
        fs::create_directories(source_dir());
        // `c` is a reference into the array, so the subtraction gives its index: dest-0 for the
        // first case up to dest-6 for the last. Iterating by value would break this.
        use_destination("dest-" + std::to_string(&c - cases));
        fs::create_directories(local_destination_);
        // The first case changes the limits, so they are reset before each arrange().
        plan_.spec.guard = {50, 500};
        c.arrange();
        // Taken after arrange(), which itself writes to the destination in some cases.
        auto before = destination_files();
        auto result = check(true, c.last_source_bytes);
        EXPECT_EQ(destination_files(), before) << "a check writes nothing";
        if (c.reason.empty()) {
            // The ASSERT stops the test here on the wrong alternative; std::get would throw
            // instead.
            ASSERT_TRUE(std::holds_alternative<runs::CheckedChanges>(result));
            EXPECT_FALSE(std::get<runs::CheckedChanges>(result).report.blocked);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<plans::RunRecord>(result));
        const auto& record = std::get<plans::RunRecord>(result);
        EXPECT_EQ(record.status, RunStatus::Blocked);
        EXPECT_EQ(record.message, runs::kBlockedMessage);
        ASSERT_TRUE(record.guard);
        ASSERT_FALSE(record.guard->reasons.empty());
        EXPECT_TRUE(record.guard->reasons.front().starts_with(c.reason)) << record.guard->reasons.front();
    }
}

// One file of each kind: old.txt exists just at the destination, new.txt just in the source,
// changed.txt differs and same.txt matches. Each side therefore holds three files, with one new,
// one updated and one deleted.
TEST_F(ChangeCheckTest, PlannedChangesApprovalAndSkippedGuard) {
    fs::create_directories(local_destination_);
    write_text(local_destination_ / "old.txt", "old");
    write_text(local_destination_ / "same.txt", "same");
    write_source("same.txt", "same");
    write_source("new.txt", "new");
    write_source("changed.txt", "version 2");
    write_text(local_destination_ / "changed.txt", "v1");
    auto result = check();
    ASSERT_TRUE(std::holds_alternative<runs::CheckedChanges>(result));
    const auto& checked = std::get<runs::CheckedChanges>(result);
    std::vector<std::string> copies;
    for (const auto& [path, size] : checked.planned.copies) copies.push_back(path);
    // The dry run's order is not fixed, so the paths are sorted before comparing.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"changed.txt", "new.txt"}));
    EXPECT_EQ(checked.planned.deletions, (std::vector<std::string>{"old.txt"}));
    EXPECT_EQ(checked.report.new_files, 1u);
    EXPECT_EQ(checked.report.updated_files, 1u);
    EXPECT_EQ(checked.report.deleted_files, 1u);
    EXPECT_EQ(checked.report.source_files, 3u);
    EXPECT_EQ(checked.report.destination_files, 3u);

    // An empty source under a mirror blocks; with the dumps' switch the guard is not asked at all.
    fs::remove_all(source_dir());
    // The folder must exist and be empty; a missing source is a different outcome, a failed run,
    // as CancelAndFailure shows.
    fs::create_directories(source_dir());
    auto blocked = check();
    ASSERT_TRUE(std::holds_alternative<plans::RunRecord>(blocked));
    EXPECT_EQ(std::get<plans::RunRecord>(blocked).status, RunStatus::Blocked);
    auto skipped = check(true, std::nullopt, true);
    ASSERT_TRUE(std::holds_alternative<runs::CheckedChanges>(skipped));
    // An untouched default report shows that the guard did not run, while the dry run still did:
    // its three deletions are old.txt, same.txt and changed.txt, left in place by the checks
    // before.
    EXPECT_EQ(std::get<runs::CheckedChanges>(skipped).report, plans::GuardReport{});
    EXPECT_EQ(std::get<runs::CheckedChanges>(skipped).planned.deletions.size(), 3u);
}

// Into a destination without files the source's listing stands for the dry run: rclone plans
// exactly those files, with their sizes and under the same filters, and deletes nothing.
TEST_F(ChangeCheckTest, TheSourceListingIsTheDryRunIntoAnEmptyDestination) {
    plan_.spec.exclude = {"*.tmp", "cache/**"};
    plan_.spec.include = {"docs/**", "*.txt"};
    write_source("a.txt", "alpha\n");
    write_source("empty.txt", "");
    write_source("docs/Zoë résumé.txt", "r\n");
    write_source("docs/deep/er/n.md", "nested\n");
    write_source("docs/draft.tmp", "excluded\n");
    write_source("cache/c.txt", "excluded\n");
    write_source("other.bin", "not included\n");
    write_source(".ambrel-run.json", "never copied\n");
    const auto filters = runs::build_filter_args(plan_.spec);
    backup::RcloneContext lister{engine_, {}, {}, {}, {}};
    auto source = *rt::block_on(backup::rclone_list_files(lister, source_dir().string(), filters, false));
    auto listed = runs::planned_into_empty(source);
    std::sort(listed.copies.begin(), listed.copies.end());
    EXPECT_EQ(listed.copies.size(), 4u);
    // The missing folder has to come first, because creating it cannot be undone by the later
    // pass. The dry runs leave it missing.
    for (bool made : {false, true}) {
        SCOPED_TRACE(made ? "an empty folder" : "no folder");
        if (made) fs::create_directories(local_destination_);
        auto j = job(target(), kStart);
        // With nothing to delete, sync and copy must plan the same files.
        for (const char* verb : {"sync", "copy"}) {
            auto dry = rt::block_on(runs::dry_run_changes(j, verb, destination_path_, filters, false));
            ASSERT_TRUE(std::holds_alternative<backup::PlannedChanges>(dry));
            auto planned = std::get<backup::PlannedChanges>(std::move(dry));
            std::sort(planned.copies.begin(), planned.copies.end());
            // Compares sizes as well as paths, since each entry holds both.
            EXPECT_EQ(planned.copies, listed.copies) << verb;
            EXPECT_TRUE(planned.deletions.empty()) << verb;
        }
    }
}

// The file lists are passed in by hand, so no listing runs first and the outcome comes from the
// dry run itself.
TEST_F(ChangeCheckTest, CancelAndFailure) {
    write_source("a.txt", "a");
    auto j = job(target(), kStart);
    // Set before the check starts, so the result does not depend on timing.
    j.run.cancel->set(true);
    // A destination with files, or there would be no dry run to cancel or fail.
    plans::FileSizes none, held{{"old.txt", 3}};
    auto cancelled =
        rt::block_on(runs::check_planned_changes(j, "sync", destination_path_, {}, none, held, true, false));
    ASSERT_TRUE(std::holds_alternative<plans::RunRecord>(cancelled));
    EXPECT_EQ(std::get<plans::RunRecord>(cancelled).status, RunStatus::Cancelled);
    EXPECT_EQ(std::get<plans::RunRecord>(cancelled).message, "Cancelled while checking.");

    // A fresh job, because the cancel source of `j` is already set and would end this check as
    // cancelled.
    auto k = job(target(), kStart);
    // The dry run fails on a source folder that does not exist.
    k.source_path = (work_ / "missing").string();
    auto failed = rt::block_on(runs::check_planned_changes(k, "sync", destination_path_, {}, none, held, true, false));
    ASSERT_TRUE(std::holds_alternative<plans::RunRecord>(failed));
    EXPECT_EQ(std::get<plans::RunRecord>(failed).status, RunStatus::Failed);
    // Just the start is compared; the rest of the message is free to vary.
    EXPECT_TRUE(std::get<plans::RunRecord>(failed).message.starts_with("Checking changes failed"))
        << std::get<plans::RunRecord>(failed).message;
}

}  // namespace
}  // namespace av::test
