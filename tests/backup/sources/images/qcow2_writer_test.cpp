// The qcow2 writer against qemu-img, the independent reader: every fixture's image must check
// clean with the expected cluster counts and read back exactly the bytes that were fed.
#include "backup/sources/images/qcow2_writer.hpp"
#include "random_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "backup/sources/images/chunk_channel.hpp"
#include "base/error.hpp"
#include "shell_run.hpp"
#include "temp_dir.hpp"

namespace av::sources {
namespace {

// Feeds known disks to the image writer and lets qemu-img judge the file that comes out.
// fixtures() describes disks as pieces of data with zeros between them; write_raw puts the pieces
// in a raw file while feed streams them to the writer, so the two can be compared. Other tests
// read the image's own bytes to pin its layout, or check the error texts for a wrong size, a wrong
// byte count or a bad path. A writer is used in a fixed order: create, set_threads if wanted, the
// disk's bytes from first to last, then finish, which consumes the writer and returns the file's
// length.
constexpr std::uint64_t kCluster = 65536;
constexpr std::uint64_t kTiB = 1ull << 40;

using test::random_bytes;

// Repeats a 62-byte line until at least n bytes are there, then cuts to exactly n: for n = 100 two
// lines give 124 bytes, cut to 100. The repetition makes each full cluster of it compress well; n
// = 0 gives an empty string.
std::string text_bytes(std::size_t n) {
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again. ";
    std::string out;
    while (out.size() < n) out += line;
    out.resize(n);
    return out;
}

struct Piece {
    std::uint64_t offset;
    std::string bytes;
};

// A disk and what qemu-img check must count in its image. Whatever no piece covers is zeros, and
// compressed is the part of allocated that is stored deflated, so four clusters of text count as 4
// and 4.
struct Fixture {
    std::string name;
    std::uint64_t size;
    std::vector<Piece> pieces;  // in ascending order, not overlapping
    int allocated;
    int compressed;
};

// Feeds the disk in order: gaps as runs of zeros, data in odd-sized slices so nothing is aligned.
void feed(Qcow2Writer& writer, const Fixture& f) {
    // The end of what has been fed so far. The gap p.offset - at is unsigned, so a piece that
    // began before it would wrap to a huge run of zeros. For "partial last cluster" this feeds 100
    // zeros, then 131996 bytes as slices of 100003 and 31993, and ends at 132096, the disk's size,
    // which leaves no zeros for the last call.
    std::uint64_t at = 0;
    for (const Piece& p : f.pieces) {
        writer.write_zeros(p.offset - at);
        for (std::size_t k = 0; k < p.bytes.size(); k += 100'003)
            writer.write(std::string_view(p.bytes).substr(k, 100'003));
        at = p.offset + p.bytes.size();
    }
    writer.write_zeros(f.size - at);
}

void write_raw(const std::filesystem::path& path, const Fixture& f) {
    // Callers use the same path for one fixture after another. Without O_TRUNC the earlier disk's
    // bytes would stay in the gaps, which this function leaves unwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Setting the length first leaves the gaps as holes that read as zeros, so the 5 TiB fixture
    // needs room for its few pieces alone.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.size)), 0);
    for (const Piece& p : f.pieces)
        ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
                  static_cast<ssize_t>(p.bytes.size()));
    ::close(fd);
}

// A failed command is recorded with its output but does not end the test. The parse runs with
// exceptions off, so output that is not JSON gives a discarded value instead of a parse error.
nlohmann::json qemu_json(const std::string& command) {
    auto [status, out] = test_shell::run_shell(command);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return nlohmann::json::parse(out, nullptr, false);
}

// The mixed fixture must stay last and keep its single piece from offset 0 to the disk's end: two
// tests take it with back(), and one of them streams pieces[0] as the whole disk.
std::vector<Fixture> fixtures() {
    std::string mixed;
    // Of the 150 clusters 50 are random, 50 text and 50 zeros. The zeros take no data cluster and
    // the random ones do not shrink, hence 100 allocated and 50 compressed.
    for (int k = 0; k < 150; ++k)
        mixed += k % 3 == 0 ? random_bytes(kCluster, k) : k % 3 == 1 ? text_bytes(kCluster) : std::string(kCluster, 0);
    // The counts follow from the clusters a piece touches. In the 5 TiB disk the text at 1 TiB + 5
    // is three clusters long but starts off a boundary, so it touches four; with the random first
    // cluster and the text in the last one that makes 6 allocated, 5 of them compressed. Clusters
    // 8191 and 8192 lie on either side of an L2 table's end, as a 64 KiB table holds 8192 entries
    // of 8 bytes.
    return {
        {"random cluster", 3 * kCluster, {{kCluster, random_bytes(kCluster, 1)}}, 1, 0},
        {"repeated text", 4 * kCluster, {{0, text_bytes(4 * kCluster)}}, 4, 4},
        {"zeros", 16 * kCluster, {}, 0, 0},
        // Sizes stay whole 512-byte sectors: qemu-img reads a disk in sectors.
        {"partial last cluster", 2 * kCluster + 1024, {{100, text_bytes(2 * kCluster + 924)}}, 3, 3},
        {"clusters 8191 and 8192",
         8200 * kCluster,
         {{8191 * kCluster, random_bytes(kCluster, 2) + text_bytes(kCluster)}},
         2,
         1},
        {"sparse 5 TiB disk",
         5 * kTiB,
         {{0, random_bytes(kCluster, 3)},
          {kTiB + 5, text_bytes(3 * kCluster)},
          {5 * kTiB - kCluster, text_bytes(kCluster)}},
         6,
         5},
        {"mixed batches", mixed.size(), {{0, mixed}}, 100, 50},
    };
}

class Qcow2WriterTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(Qcow2WriterTest, EveryFixtureReadsBackUnderQemuImg) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // The names are the same for each fixture, so create also has to replace the image of the
        // one before.
        auto raw = dir / "disk.raw", image = dir / "disk.qcow2";
        write_raw(raw, f);
        Qcow2Writer writer = Qcow2Writer::create(image, f.size);
        feed(writer, f);
        std::uint64_t length = std::move(writer).finish();
        EXPECT_EQ(length, std::filesystem::file_size(image));

        auto check = qemu_json("qemu-img check --output=json '" + image.string() + "'");
        // A report without check-errors fails here because the default is -1. The counts below
        // default to 0, so a count that the report leaves out is taken as none, which is what the
        // "zeros" fixture expects.
        EXPECT_EQ(check.value("check-errors", -1), 0) << check.dump();
        EXPECT_EQ(check.value("allocated-clusters", 0), f.allocated) << check.dump();
        EXPECT_EQ(check.value("compressed-clusters", 0), f.compressed) << check.dump();
        EXPECT_EQ(check.value("leaks", 0), 0) << check.dump();
        EXPECT_EQ(check.value("corruptions", 0), 0) << check.dump();

        auto info = qemu_json("qemu-img info --output=json '" + image.string() + "'");
        EXPECT_EQ(info.value("format", ""), "qcow2");
        EXPECT_EQ(info.value("virtual-size", std::uint64_t{0}), f.size);
        EXPECT_EQ(info.value("cluster-size", 0), 65536);

        // Both formats are named so that qemu-img does not guess them from the content. It exits
        // with 0 only when the two disks read the same.
        auto [same, out] =
            test_shell::run_shell("qemu-img compare -f raw -F qcow2 '" + raw.string() + "' '" + image.string() + "'");
        EXPECT_EQ(same, 0) << out;

        // The map names data exactly where the fixture put some.
        auto map = qemu_json("qemu-img map --output=json '" + image.string() + "'");
        std::uint64_t data_bytes = 0;
        for (const auto& extent : map)
            if (extent.value("data", false)) data_bytes += extent.value("length", std::uint64_t{0});
        // The disk's size caps the sum where the last cluster is partial: three clusters are
        // 196608 bytes, but the map of the 132096-byte disk ends with the disk.
        EXPECT_EQ(data_bytes, std::min(f.size, static_cast<std::uint64_t>(f.allocated) * kCluster));
    }
}

// Bit 62 marks a compressed cluster, bit 63 a plain one stored at a cluster-aligned offset.
TEST_F(Qcow2WriterTest, PlainClustersAreAlignedAndCompressedOnesFlagged) {
    auto image = dir / "two.qcow2";
    Qcow2Writer writer = Qcow2Writer::create(image, 2 * kCluster);
    writer.write(text_bytes(kCluster));
    writer.write(random_bytes(kCluster, 9));
    std::move(writer).finish();
    std::string file = test::read_file(image);
    // Reads a big-endian number from the file, the byte order of qcow2. The cast to unsigned char
    // matters: a byte of 0x80 or more in a signed char would be sign-extended and set all the
    // higher bits.
    auto be = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int k = 0; k < width; ++k) v = v << 8 | static_cast<unsigned char>(file[at + k]);
        return v;
    };
    // Follows the tables as a reader would: the header holds the L1 table's offset at byte 40, the
    // first L1 entry gives the L2 table, and that table has 8 bytes for each cluster. The mask
    // clears bits 62 and 63, which are flags and not part of the offset.
    std::uint64_t l1 = be(40, 8);
    std::uint64_t l2 = be(l1, 8) & ((1ull << 62) - 1);
    std::uint64_t text_entry = be(l2, 8), random_entry = be(l2 + 8, 8);
    EXPECT_TRUE(text_entry >> 62 & 1);
    EXPECT_FALSE(text_entry >> 63 & 1);
    EXPECT_TRUE(random_entry >> 63 & 1);
    EXPECT_FALSE(random_entry >> 62 & 1);
    EXPECT_EQ((random_entry & ((1ull << 62) - 1)) % kCluster, 0u);
}

TEST_F(Qcow2WriterTest, OutputDoesNotDependOnTheThreadCount) {
    Fixture f = fixtures().back();
    std::string images[2];
    unsigned threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
        auto path = dir / ("threads" + std::to_string(threads[k]) + ".qcow2");
        Qcow2Writer writer = Qcow2Writer::create(path, f.size);
        // The thread count is set before the first byte is fed, so it holds for the whole image.
        writer.set_threads(threads[k]);
        feed(writer, f);
        std::move(writer).finish();
        images[k] = test::read_file(path);
    }
    // Two files that could not be read would both be empty and compare equal, so this has to come
    // first.
    ASSERT_FALSE(images[0].empty());
    EXPECT_TRUE(images[0] == images[1]);
}

// Each data cluster is its own raw deflate stream (level 6, 4 KiB window) when that saves more than
// 512 bytes, else the plain cluster at the next aligned offset; all in disk order from the second
// cluster of the file on, whatever each compression thread compressed before.
TEST_F(Qcow2WriterTest, DataClustersAreEachClusterDeflatedAloneInDiskOrder) {
    // A fixed seed gives the same clusters in each run. The 300 clusters are 60 of each of five
    // kinds, and each kind fills exactly kCluster bytes, so that one write below is one cluster of
    // the disk.
    std::mt19937_64 gen(5);
    std::vector<std::string> clusters;
    for (int k = 0; k < 300; ++k) {
        std::string c;
        switch (k % 5) {
        case 0: c = random_bytes(kCluster, k); break;
        case 1: c = text_bytes(kCluster - k) + random_bytes(k, k); break;
        case 2:  // letters of a small alphabet: compressible, with a different stream each time
            c.resize(kCluster);
            // The alphabet has 4, 9, 14 or 19 letters, as k % 20 is 2, 7, 12 or 17 in this case.
            // The generator runs on from cluster to cluster, so two clusters with the same
            // alphabet still differ.
            for (auto& b : c) b = static_cast<char>('a' + gen() % (2 + k % 20));
            break;
        case 3: c = std::string(kCluster, 0); break;
        default: c = random_bytes(kCluster / 2 + 3 * k, k) + std::string(kCluster / 2 - 3 * k, 'x'); break;
        }
        clusters.push_back(std::move(c));
    }
    std::string expected;
    for (const auto& c : clusters) {
        // A cluster of zeros takes no room among the data, so the next cluster follows the one
        // before it directly.
        if (c == std::string(kCluster, 0)) continue;
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // Twice the input is more than deflate can need for a cluster, even a random one, so a
        // single call with Z_FINISH reaches the end of the stream.
        std::string out(2 * kCluster, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data()));
        z.avail_in = static_cast<uInt>(c.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        // The largest stream that is kept has 65023 bytes, as 65023 + 512 is 65535. One of 65024
        // bytes reaches 65536 and the cluster is stored plain.
        if (out.size() + 512 < kCluster) {
            expected += out;
        } else {
            // Pads to the next cluster boundary: 70000 bytes grow to 131072, while 65536 stay as
            // they are. The string starts at the file's second cluster, so a boundary in it is
            // also one in the file.
            expected.resize((expected.size() + kCluster - 1) / kCluster * kCluster, '\0');
            expected += c;
        }
    }
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        auto image = dir / "layout.qcow2";
        Qcow2Writer writer = Qcow2Writer::create(image, clusters.size() * kCluster);
        writer.set_threads(threads);
        for (const auto& c : clusters) writer.write(c);
        std::move(writer).finish();
        std::string file = test::read_file(image);
        // The writer's tables may follow the data, so the file can be longer. A shorter one has to
        // stop here, since compare throws when its start lies past the end of the string.
        ASSERT_GE(file.size(), kCluster + expected.size());
        EXPECT_TRUE(file.compare(kCluster, expected.size(), expected) == 0);
    }
}

TEST_F(Qcow2WriterTest, AnAllZeroDiskOfFourTiBIsFourClusters) {
    auto image = dir / "empty.qcow2";
    Qcow2Writer writer = Qcow2Writer::create(image, 4 * kTiB);
    writer.write_zeros(4 * kTiB);
    // One L2 table covers 8192 clusters, or 512 MiB, so 4 TiB need 8192 L1 entries of 8 bytes:
    // exactly one cluster. The header, the refcount table and one refcount block make up the other
    // three, and no L2 table is written.
    EXPECT_EQ(std::move(writer).finish(), 4 * kCluster);
    EXPECT_EQ(std::filesystem::file_size(image), 4 * kCluster);
    auto check = qemu_json("qemu-img check --output=json '" + image.string() + "'");
    EXPECT_EQ(check.value("check-errors", -1), 0) << check.dump();
    auto [status, out] = test_shell::run_shell("qemu-io -f qcow2 -r -c 'read -P 0 3T 1M' '" + image.string() + "'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

// Exactly the disk's size or a failure: a short or long stream never gives an image whose last
// cluster quietly holds zeros or another disk's bytes.
TEST_F(Qcow2WriterTest, WrongByteCountsFailWithTheirTexts) {
    // The third cluster holds just 10 bytes of the disk, 131082 in all. Three full clusters
    // therefore fit the cluster count but not the size, and the writer has to count bytes.
    const std::uint64_t size = 2 * kCluster + 10;
    struct Case {
        std::string name;
        std::function<void(Qcow2Writer&)> feed;
        std::string error;  // empty: finishes
    };
    std::vector<Case> cases = {
        {"exactly the size", [&](Qcow2Writer& w) { w.write(text_bytes(size)); }, ""},
        {"exactly the size, ending in zeros",
         [&](Qcow2Writer& w) {
             w.write("x");
             w.write_zeros(size - 1);
         },
         ""},
        {"up to the cluster boundary", [&](Qcow2Writer& w) { w.write(text_bytes(3 * kCluster)); },
         "the disk sent more data than its size"},
        {"one byte more", [&](Qcow2Writer& w) { w.write(text_bytes(size + 1)); },
         "the disk sent more data than its size"},
        {"one zero more",
         [&](Qcow2Writer& w) {
             w.write(text_bytes(size));
             w.write_zeros(1);
         },
         "the disk sent more data than its size"},
        {"zeros past the boundary", [&](Qcow2Writer& w) { w.write_zeros(4 * kCluster); },
         "the disk sent more data than its size"},
        {"ten bytes short", [&](Qcow2Writer& w) { w.write(text_bytes(size - 10)); },
         "the disk ended after 131072 of 131082 bytes"},
        {"zeros one byte short", [&](Qcow2Writer& w) { w.write_zeros(size - 1); },
         "the disk ended after 131081 of 131082 bytes"},
        {"too few bytes", [&](Qcow2Writer& w) { w.write(text_bytes(kCluster + 5)); },
         "the disk ended after 65541 of 131082 bytes"},
        {"nothing", [&](Qcow2Writer&) {}, "the disk ended after 0 of 131082 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            // Feeding and finishing share one try block because a short stream shows itself only
            // at finish, when no more bytes can come. An error left empty means that both went
            // through.
            Qcow2Writer writer = Qcow2Writer::create(dir / "count.qcow2", size);
            c.feed(writer);
            std::move(writer).finish();
        } catch (const TextError& e) {
            error = e.text();
        }
        EXPECT_EQ(error, c.error);
    }
}

// QEMU's tools read a disk in whole sectors: a size that is not a multiple of 512 becomes the next
// whole sector, whose tail reads as zeros, instead of an image whose last bytes no tool returns.
TEST_F(Qcow2WriterTest, ASizeBetweenSectorsIsRoundedUpToAWholeSector) {
    for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{1000}, 3 * kCluster + 513}) {
        SCOPED_TRACE(size);
        // The "!" marks the last byte, so an image that loses it cannot pass. The sizes 1, 1000
        // and 197121 become 512, 1024 and 197632; for size 1 the disk is the mark alone.
        const std::string disk = text_bytes(size - 1) + "!";
        auto image = dir / "odd.qcow2", back = dir / "odd.raw";
        Qcow2Writer writer = Qcow2Writer::create(image, size);
        writer.write(disk);
        std::move(writer).finish();
        const std::uint64_t sectors = (size + 511) / 512 * 512;
        auto info = qemu_json("qemu-img info --output=json '" + image.string() + "'");
        EXPECT_EQ(info.value("virtual-size", std::uint64_t{0}), sectors);
        auto check = qemu_json("qemu-img check --output=json '" + image.string() + "'");
        EXPECT_EQ(check.value("check-errors", -1), 0) << check.dump();
        auto [status, out] =
            test_shell::run_shell("qemu-img convert -f qcow2 -O raw '" + image.string() + "' '" + back.string() + "'");
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(test::read_file(back) == disk + std::string(sectors - size, '\0'));
    }
}

// A peer's size is refused before any table is sized for it or the file is made.
TEST_F(Qcow2WriterTest, SizesBeyondWhatQcow2HoldsAreRefusedBeforeTheFileIsMade) {
    const std::uint64_t limit = std::uint64_t{1} << 51;
    // The last size is the largest 64-bit number: adding 511 to round it up to a sector would wrap
    // to 510, so the limit has to be checked on the size as given.
    for (std::uint64_t size : {limit + 1, std::uint64_t{1} << 55, ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        try {
            Qcow2Writer::create(dir / "huge.qcow2", size);
            FAIL() << "created";
        } catch (const TextError& e) {
            EXPECT_EQ(e.text(), "the disk's size of " + std::to_string(size) +
                                    " bytes is more than a qcow2 image can hold (2 PiB)");
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "huge.qcow2"));
    }
    // The largest size QEMU opens: an empty disk of 2 PiB, its L1 table 32 MiB.
    auto image = dir / "largest.qcow2";
    Qcow2Writer writer = Qcow2Writer::create(image, limit);
    writer.write_zeros(limit);
    std::move(writer).finish();
    auto info = qemu_json("qemu-img info --output=json '" + image.string() + "'");
    EXPECT_EQ(info.value("virtual-size", std::uint64_t{0}), limit);
    auto check = qemu_json("qemu-img check --output=json '" + image.string() + "'");
    EXPECT_EQ(check.value("check-errors", -1), 0) << check.dump();
}

TEST_F(Qcow2WriterTest, AFileThatCannotBeCreatedGivesTheSystemError) {
    try {
        // The parent folder does not exist, which the system reports as error 2; create does not
        // make the folder itself.
        Qcow2Writer::create(dir / "missing" / "x.qcow2", kCluster);
        FAIL() << "created";
    } catch (const TextError& e) {
        EXPECT_NE(e.text().find("(os error 2)"), std::string::npos) << e.text();
    }
}

TEST_F(Qcow2WriterTest, StreamedImageFromABoundedChannel) {
    Fixture f = fixtures().back();
    write_raw(dir / "disk.raw", f);
    // The channel holds 4 chunks and the disk of 9830400 bytes makes 10 of up to 1 MiB, so the
    // sender needs a thread of its own: sending it all before the writer starts would block for
    // good.
    ChunkChannel channel(4);
    std::thread sender([&] {
        const std::string& all = f.pieces[0].bytes;
        for (std::size_t k = 0; k < all.size(); k += 1 << 20) channel.send(all.substr(k, 1 << 20));
        // Closing marks the end of the stream; without it the writer would go on waiting for a
        // chunk.
        channel.close();
    });
    std::uint64_t length = write_streamed_image(dir / "disk.qcow2", f.size, channel);
    sender.join();
    EXPECT_EQ(length, std::filesystem::file_size(dir / "disk.qcow2"));
    auto [same, out] = test_shell::run_shell("qemu-img compare -f raw -F qcow2 '" + (dir / "disk.raw").string() +
                                             "' '" + (dir / "disk.qcow2").string() + "'");
    EXPECT_EQ(same, 0) << out;
}

// A writer that fails lets go of its channel, so the sender learns of it instead of waiting forever.
TEST_F(Qcow2WriterTest, AFailedStreamReleasesTheSender) {
    ChunkChannel channel(2);
    bool refused = false;
    std::thread sender([&] {
        // The image has room for one cluster, so the second chunk is already too much. The 100
        // chunks are far more than the channel's 2 places, so the sender cannot run through before
        // the writer fails.
        for (int k = 0; k < 100 && !refused; ++k) refused = !channel.send(text_bytes(kCluster));
        channel.close();
    });
    EXPECT_THROW(write_streamed_image(dir / "small.qcow2", kCluster, channel), TextError);
    // The join also makes the plain bool fit to read here: the sender's last write to it comes
    // before the join returns.
    sender.join();
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace av::sources
