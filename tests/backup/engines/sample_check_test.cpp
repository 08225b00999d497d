// The content check: verdicts on real files' first bytes, and which files get sampled.
#include "backup/engines/sample_check.hpp"
#include "engines_fixture.hpp"
#include "random_bytes.hpp"

#include <algorithm>
#include <random>

namespace av::backup {
namespace {
namespace fs = std::filesystem;

using test::random_bytes;

// The 256 byte values in a shuffled order: as random-looking as 256 bytes get (8 bits per byte).
std::string shuffled_bytes() {
    std::string out;
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    // The fixed seed keeps runs repeatable. The order itself has no effect on entropy, which
    // depends only on how often each value occurs.
    std::shuffle(out.begin(), out.end(), std::mt19937(3));
    return out;
}

TEST(SampleCheck, VerdictsOnRealFiles) {
    test::TempDir dir;
    std::string png_header("\x89PNG\r\n\x1a\n", 8);
    // The extension is matched in any letter case. The 256 shuffled bytes are flagged in a .txt
    // file, but one byte fewer passes. An empty file gets no verdict, an empty zip's signature is
    // enough for .docx, and two bytes are too few for .jpeg.
    struct Case {
        std::string name, content;
        std::optional<std::string> verdict;
    } cases[] = {
        {"good.png", png_header + "rest", std::nullopt},
        {"bad.png", "GIF89a but named png", "not a valid .png file"},
        {"one.PNG", "x", "not a valid .png file"},
        {"notes.txt", shuffled_bytes(), "random-looking content in a .txt file"},
        {"short.txt", shuffled_bytes().substr(1), std::nullopt},
        {"plain.txt", std::string(4096, 'a'), std::nullopt},
        {"empty.pdf", "", std::nullopt},
        {"doc.docx", std::string("PK\x05\x06", 4) + "zip", std::nullopt},
        {"old.xls", std::string("\xD0\xCF\x11\xE0", 4), std::nullopt},
        {"photo.jpeg", "\xFF\xD8", "not a valid .jpeg file"},
        {"data.bin", random_bytes(4096), std::nullopt},  // neither known nor text-like
        {"noext", random_bytes(4096), std::nullopt},
    };
    for (const auto& c : cases) {
        test::write_text(dir.path() / c.name, c.content);
        auto head = read_file_bytes(dir.path() / c.name);
        // The head is capped at kSampleBytes, and a shorter file is returned whole.
        EXPECT_EQ(head.size(), std::min<std::size_t>(c.content.size(), kSampleBytes)) << c.name;
        EXPECT_EQ(check_sample_content(c.name, head), c.verdict) << c.name;
    }
    test::write_text(dir.path() / "big.txt", random_bytes(100000));
    EXPECT_EQ(read_file_bytes(dir.path() / "big.txt").size(), kSampleBytes) << "one read of at most 4,096 bytes";
    // A file that cannot be read gives an empty head instead of an exception.
    EXPECT_TRUE(read_file_bytes(dir.path() / "gone.txt").empty());
    EXPECT_TRUE(read_file_bytes(dir.path()).empty()) << "a folder reads as nothing";
}

TEST(SampleCheck, Entropy) {
    EXPECT_EQ(byte_entropy(""), 0);
    EXPECT_EQ(byte_entropy("aaaa"), 0);
    // Two values at one half each need 1 bit per byte; 256 values once each need log2(256) = 8,
    // the maximum.
    EXPECT_DOUBLE_EQ(byte_entropy("abab"), 1.0);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_DOUBLE_EQ(byte_entropy(all), 8.0);
}

TEST(SampleCheck, ChoosingSamples) {
    std::vector<std::string> modified, added;
    for (int i = 0; i < 20; ++i) modified.push_back("m" + std::to_string(i) + ".txt");
    for (int i = 0; i < 10; ++i) added.push_back("n" + std::to_string(i) + ".txt");
    std::vector<std::string> expected;
    // Twelve are taken at even distances, index k * 20 / 12 rounded down: k = 2 gives 3 and k = 11
    // gives 18. The changed files fill the choice, so no new file is taken.
    for (int i : {0, 1, 3, 5, 6, 8, 10, 11, 13, 15, 16, 18}) expected.push_back("m" + std::to_string(i) + ".txt");
    EXPECT_EQ(select_snapshot_samples(added, modified), expected);

    // With only 3 changed files all are taken, and 6 of the 10 new ones follow at k * 10 / 6
    // rounded down, giving 0, 1, 3, 5, 6, 8.
    modified.resize(3);
    auto few = select_snapshot_samples(added, modified);
    EXPECT_EQ(few, (std::vector<std::string>{"m0.txt", "m1.txt", "m2.txt", "n0.txt", "n1.txt", "n3.txt", "n5.txt",
                                             "n6.txt", "n8.txt"}));

    // The guard's choice: only copies of non-zero size with a checkable extension; replaced files first.
    plans::FileSizes destination = {{"r.pdf", 1}, {"r.bin", 1}, {"z.txt", 1}};
    std::vector<std::pair<std::string, std::int64_t>> copies = {{"new.txt", 5}, {"r.bin", 5}, {"z.txt", 0},
                                                                {"r.pdf", 9},   {"noext", 3}, {"new.png", 1}};
    // r.pdf leads because the destination already has it. r.bin and noext drop out for their
    // extension and z.txt for its size 0, while the new files keep their given order.
    EXPECT_EQ(select_guard_samples(copies, destination), (std::vector<std::string>{"r.pdf", "new.txt", "new.png"}));
}

}  // namespace
}  // namespace av::backup
