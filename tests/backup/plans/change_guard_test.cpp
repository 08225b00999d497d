// The change guard's rules, limits and sample lines, one scenario per rule edge.
#include "backup/plans/change_guard.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

// One guard call: the files on both sides, what the dry run planned and what the samples said.
struct Scenario {
    FileSizes source, destination;
    // The planned copies, each a path with its size. They cover new and replaced files alike;
    // which one a copy is depends on whether the destination already has the path.
    std::vector<std::pair<std::string, std::int64_t>> copies;
    std::vector<std::string> deletions;
    std::vector<ContentSample> samples;
    // The first number is the share limit in percent, the second the limit on changed files. These
    // defaults are high enough that neither gets in the way until a test lowers it.
    GuardSettings settings{100, 1000000};
    bool mirror = true;
    // The source size in bytes at the last successful run. It stays empty in tests that are not
    // about size changes.
    std::optional<std::uint64_t> previous;

    // `n` files "<folder>/f<i>.<ext>" of size 10 on the given side.
    static void add_files(FileSizes& side, int n, const std::string& folder, const std::string& ext, int from = 0) {
        for (int i = from; i < from + n; ++i) side[folder + "/f" + std::to_string(i) + "." + ext] = 10;
    }
    // The first `n` destination files are updated (copied again), the next `d` deleted.
    void change(int n, int d) {
        // Counts positions in the destination's own order, so the updated and deleted groups never
        // overlap. Only the plan is filled in; neither side's file list changes.
        int i = 0;
        for (const auto& [path, size] : destination) {
            if (i < n)
                copies.emplace_back(path, 10);
            else if (i < n + d)
                deletions.push_back(path);
            ++i;
        }
    }
    // The path is left out of the destination on purpose: that is what makes the copy a new file
    // and not a replaced one.
    void add_new(const std::string& path) {
        source[path] = 10;
        copies.emplace_back(path, 10);
    }
    // Builds the guard's input from the current fields on each call, so a test can change a
    // scenario and run it again. The values are matched by position and must keep the order of the
    // input type.
    GuardReport run() const {
        return check_mirror_guard({previous, copies, deletions, source, destination, settings, samples, mirror});
    }
};

// The same empty source is a danger for a mirror, which would delete everything, but not for a
// copy.
TEST(ChangeGuard, EmptySourceUnderAMirrorOnly) {
    Scenario s;
    Scenario::add_files(s.destination, 3, "docs", "txt");
    s.change(0, 3);
    auto report = s.run();
    EXPECT_TRUE(report.blocked);
    EXPECT_EQ(report.reasons, (std::vector<std::string>{
                                  "The source is empty, so mirroring would delete all 3 files at the destination. "
                                  "Check that the drive or server is connected."}));
    EXPECT_EQ(report.deleted_files, 3u);
    EXPECT_EQ(report.destination_files, 3u);
    // Sample lines for planned deletions begin with "delete", so the reader can tell them from
    // replacements and from plain file names.
    EXPECT_EQ(report.samples,
              (std::vector<std::string>{"delete docs/f0.txt", "delete docs/f1.txt", "delete docs/f2.txt"}));

    s.mirror = false;
    s.deletions.clear();
    EXPECT_FALSE(s.run().blocked) << "a copy never deletes, so an empty source is harmless";
}

// The share is judged only from 20 changes on, and both limits must be exceeded, not just reached.
// With 75 files and a limit of 30%, 25 changes give 2,500 against 2,250 and block the run.
TEST(ChangeGuard, ShareAndCountLimits) {
    struct Case {
        int destination, updated, deleted;
        GuardSettings settings;
        std::vector<std::string> reasons;
    } cases[] = {
        {19, 19, 0, {1, 1000}, {}},  // fewer than 20 changes never count as a share
        {20, 10, 10, {50, 1000}, {"20 of 20 files (100%) would be replaced or deleted in one run; the limit is 50%."}},
        {75, 20, 5, {30, 1000}, {"25 of 75 files (33%) would be replaced or deleted in one run; the limit is 30%."}},
        {75, 22, 0, {30, 1000}, {}},  // 2,200 is not above 2,250
        {40, 30, 0, {100, 30}, {}},   // equal to the file limit passes
        {40, 31, 0, {100, 30}, {"31 files would be replaced or deleted in one run; the limit is 30."}},
        {100,
         60,
         0,
         {50, 50},
         {"60 of 100 files (60%) would be replaced or deleted in one run; the limit is 50%.",
          "60 files would be replaced or deleted in one run; the limit is 50."}},
    };
    for (const auto& c : cases) {
        Scenario s;
        s.settings = c.settings;
        Scenario::add_files(s.destination, c.destination, "d", "bin");
        // Both sides hold the same files, so the empty-source rule cannot add a reason of its own.
        s.source = s.destination;
        s.change(c.updated, c.deleted);
        auto report = s.run();
        // Names the failing row, since the checks below do not say which case they belong to.
        SCOPED_TRACE(std::to_string(c.updated) + "+" + std::to_string(c.deleted) + " of " +
                     std::to_string(c.destination));
        // When both limits are passed, both reasons are given, with the share first. The
        // percentage is cut to a whole number: 25 of 75 shows as 33%.
        EXPECT_EQ(report.reasons, c.reasons);
        EXPECT_EQ(report.blocked, !c.reasons.empty());
        EXPECT_EQ(report.updated_files, std::uint64_t(c.updated));
        EXPECT_EQ(report.deleted_files, std::uint64_t(c.deleted));
        if (!c.reasons.empty()) {
            // At most six replaced and six deleted files are shown. With 20 updated and 5 deleted
            // that makes 6 + 5 = 11 lines, replacements first.
            std::size_t replaces = std::min(c.updated, 6), deletes = std::min(c.deleted, 6);
            ASSERT_EQ(report.samples.size(), replaces + deletes);
            EXPECT_TRUE(report.samples.front().starts_with("replace d/"));
        }
    }
}

// With no files at the destination there is nothing to take a share of. Even limits of 1 let a
// first backup of 500 files through.
TEST(ChangeGuard, EmptyDestinationNeverGivesAShare) {
    Scenario s;
    for (int i = 0; i < 500; ++i) s.add_new("n/f" + std::to_string(i) + ".bin");
    s.settings = {1, 1};
    auto report = s.run();
    EXPECT_FALSE(report.blocked) << "new files are no changes";
    EXPECT_EQ(report.new_files, 500u);
    EXPECT_EQ(report.source_files, 500u);
    EXPECT_EQ(report.source_bytes, 5000u);
}

TEST(ChangeGuard, RansomNotes) {
    Scenario s;
    s.add_new("docs/HOW_TO_DECRYPT.html");
    auto report = s.run();
    EXPECT_EQ(report.reasons,
              (std::vector<std::string>{"1 new file named like a ransom note (for example HOW_TO_DECRYPT.html)."}));
    EXPECT_EQ(report.samples, (std::vector<std::string>{"docs/HOW_TO_DECRYPT.html"})) << "no replace or delete lines";
    // The name after a backslash counts too, so Windows paths are covered. The reason turns plural
    // but still quotes the first note found.
    s.add_new("a\\README!!!.txt");
    EXPECT_EQ(s.run().reasons.front(), "2 new files named like a ransom note (for example HOW_TO_DECRYPT.html).");

    // The match ignores case and folders. An ordinary readme or "recover.txt" is not enough, so
    // common file names do not block a run.
    for (auto [name, note] : {std::pair{"Readme.txt", false},
                              {"README!!!.txt", true},
                              {"x/how-to-restore.pdf", true},
                              {"notes_readme.txt", true},
                              {"recover.txt", false}})
        EXPECT_EQ(is_ransom_note_name(name), note) << name;

    Scenario updated;  // a replaced file with such a name is no new ransom note
    // The file is already at the destination with another size, so its copy is a replacement.
    updated.destination["HOW_TO_DECRYPT.html"] = 1;
    updated.source["HOW_TO_DECRYPT.html"] = 10;
    updated.copies.emplace_back("HOW_TO_DECRYPT.html", 10);
    EXPECT_FALSE(updated.run().blocked);
}

// A known ransomware extension needs three files before it blocks, and upper and lower case count
// together: "b.LOCKY" is the second.
TEST(ChangeGuard, RansomwareAndNewExtensions) {
    Scenario two;
    two.add_new("a.locky");
    two.add_new("b.LOCKY");
    EXPECT_FALSE(two.run().blocked);
    two.add_new("c.locky");
    EXPECT_EQ(two.run().reasons, (std::vector<std::string>{"3 files end in .locky, an extension used by ransomware."}));

    // 20 documents at the destination; 20 of them come back as "<name>.docx.abc".
    Scenario renamed;
    // The rule needs all of this at once: 20 destination files, 20 new files with the same unknown
    // extension, and another extension inside their names. The scenarios below each take one
    // condition away.
    Scenario::add_files(renamed.destination, 20, "d", "docx");
    for (int i = 0; i < 20; ++i) renamed.add_new("d/f" + std::to_string(i) + ".docx.abc");
    auto report = renamed.run();
    EXPECT_EQ(report.reasons,
              (std::vector<std::string>{"20 files gained a new extension .abc that the destination has never had (for "
                                        "example f0.docx.abc)."}));
    // Of the 20 renamed files, five are listed as samples.
    EXPECT_EQ(report.samples.size(), 5u);

    Scenario photos = renamed;  // without an inner extension it is just a new kind of file
    // Clearing the copies takes the renamed files out of the plan, although they stay in the
    // source. Only the planned copies must count for this rule.
    photos.copies.clear();
    for (int i = 0; i < 20; ++i) photos.add_new("p/photo" + std::to_string(i) + ".abc");
    EXPECT_FALSE(photos.run().blocked);

    Scenario known = renamed;  // an extension the destination already has
    known.destination["old.abc"] = 1;
    EXPECT_FALSE(known.run().blocked);

    Scenario few = renamed;  // fewer than 20 destination files
    few.destination.erase("d/f0.docx");
    EXPECT_FALSE(few.run().blocked);
}

// The last dot of the file name decides, and the result is in lower case. A dot at the very start
// or end gives no extension, nor does a dot in a folder name. Twelve characters are accepted,
// thirteen are not.
TEST(ChangeGuard, Extensions) {
    for (auto [path, extension] :
         std::initializer_list<std::pair<const char*, std::optional<std::string>>>{{".bashrc", std::nullopt},
                                                                                   {"name.", std::nullopt},
                                                                                   {"archive.tar.gz", "gz"},
                                                                                   {"a/B.PnG", "png"},
                                                                                   {"x.abcdefghijkl", "abcdefghijkl"},
                                                                                   {"x.abcdefghijklm", std::nullopt},
                                                                                   {"dir.d/file", std::nullopt},
                                                                                   {"c:\\x\\y.TXT", "txt"}})
        EXPECT_EQ(file_extension(path), extension) << path;
}

TEST(ChangeGuard, EncryptedLookingSamples) {
    Scenario s;
    // Only the first two of the seven samples carry a problem text; an empty one means that the
    // content looked right.
    for (int i = 0; i < 7; ++i)
        s.samples.push_back({"s" + std::to_string(i) + ".pdf",
                             i < 2 ? std::optional<std::string>("not a valid .pdf file") : std::nullopt});
    EXPECT_FALSE(s.run().blocked) << "2 of 7 is below 30%";
    // Removes a good sample, which raises the share from 2 of 7 (about 29%) to 2 of 6 (about 33%).
    s.samples.pop_back();
    auto report = s.run();
    EXPECT_EQ(report.reasons,
              (std::vector<std::string>{"2 of 6 sampled files look encrypted (s0.pdf: not a valid .pdf file)."}));
    // Only the files that failed the content check are listed, not all that were sampled.
    EXPECT_EQ(report.samples, (std::vector<std::string>{"s0.pdf", "s1.pdf"}));
}

// A change of half the previous size or more blocks, whether the source shrinks or grows. From 200
// MiB, 100 MiB blocks but one byte more passes; from 100 MiB, 150 MiB blocks but 149 MiB passes.
TEST(ChangeGuard, SourceSizeChange) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // Rows without a third value are not blocked. The first one shows that a previous size below
    // 100 MiB is not compared, even when almost everything is gone.
    struct Case {
        std::uint64_t previous, now;
        bool blocked;
    } cases[] = {{100 * MiB - 1, 1},
                 {200 * MiB, 100 * MiB, true},
                 {200 * MiB, 100 * MiB + 1},
                 {100 * MiB, 150 * MiB, true},
                 {100 * MiB, 149 * MiB}};
    for (const auto& c : cases) {
        Scenario s;
        s.source["big"] = c.now;
        s.previous = c.previous;
        auto report = s.run();
        EXPECT_EQ(report.blocked, c.blocked) << c.previous << " -> " << c.now;
        if (c.blocked && c.previous == 200 * MiB)
            EXPECT_EQ(report.reasons.front(),
                      "The source size changed from 200.00 MB to 100.00 MB since the last successful run.");
        // A size change concerns the source as a whole, so no single file is named as a sample.
        EXPECT_TRUE(report.samples.empty());
    }
}

TEST(ChangeGuard, SamplesStayFewAndDistinct) {
    Scenario s;
    s.settings = {1, 1};
    Scenario::add_files(s.destination, 40, "d", "txt");
    s.change(20, 20);
    for (int i = 0; i < 10; ++i) s.add_new("n/restore_files" + std::to_string(i) + ".locky");
    // The same path is reported four times, and two other rules can name it as well, so repeats
    // must be filtered out.
    for (int i = 0; i < 4; ++i) s.samples.push_back({"n/restore_files0.locky", "not a valid .x file"});
    auto report = s.run();
    EXPECT_EQ(report.reasons.size(), 5u);
    EXPECT_EQ(report.samples.size(), 20u);
    // A sorted copy puts equal lines next to each other, which is the only place adjacent_find
    // looks for them.
    auto sorted = report.samples;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

    std::vector<std::string> samples = {"a", "b"};
    std::vector<std::string> more = {"b", "c", "a", "d"};
    // Lines already present are skipped and the rest are appended in their own order, so earlier
    // samples keep their places.
    push_guard_sample(samples, more);
    EXPECT_EQ(samples, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace av::plans
