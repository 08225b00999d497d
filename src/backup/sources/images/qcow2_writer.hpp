// A streaming writer of qcow2 (version 3) image files. Raw disk bytes arrive in order from offset 0;
// all-zero clusters stay unallocated, the others are compressed with raw deflate on up to eight
// threads (kept plain when that does not pay), and every table and the header are written at the
// end, so a file whose writer did not finish has no valid header. The output depends only on the
// bytes fed, never on the number of threads.
//
// One thread uses a writer at a time, a blocking one: never call it from an asynchronous task.
// Failures throw TextError with the text callers put into their own messages.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "backup/sources/images/chunk_channel.hpp"
#include "base/unique_fd.hpp"

namespace av::sources {

class Qcow2Writer {
public:
    static constexpr std::uint64_t kClusterSize = 65536;
    // The largest virtual size QEMU opens with 64 KiB clusters: its L1 table holds at most 32 MiB.
    static constexpr std::uint64_t kMaxVirtualSize = 1ull << 51;
    // Clusters handed to the compression threads and not yet written: the writer's memory bound.
    static constexpr std::size_t kInFlightClusters = 128;

    // Refuses a disk size no qcow2 image can hold, before anything is allocated for it: a size
    // comes from a peer, which may lie.
    static void check_size(std::uint64_t virtual_size);
    // Creates or truncates the file; a new one is this user's alone (0600): it holds a whole disk.
    // The image's virtual size is the disk's rounded up to whole 512-byte sectors, as QEMU's tools
    // read disks only in sectors.
    static Qcow2Writer create(const std::filesystem::path& path, std::uint64_t virtual_size);

    // Exactly the disk's size must be fed, no byte more (refused at once) or less (refused by finish).
    void write(std::string_view bytes);
    void write_zeros(std::uint64_t count);
    // Writes the tables and the header, flushes to the disk; the length of the finished file.
    std::uint64_t finish() &&;

    // The number of compression threads, before the first write: the machine's parallelism by
    // default, always 1 to 8.
    void set_threads(unsigned threads);

    Qcow2Writer(Qcow2Writer&&) noexcept;
    Qcow2Writer& operator=(Qcow2Writer&&) noexcept;
    ~Qcow2Writer();

private:
    // The compression threads and the clusters they work on, in disk order (qcow2_writer.cpp).
    class Packer;

    Qcow2Writer(UniqueFd fd, std::uint64_t size);
    // Counts `count` more bytes of the disk; refuses them when they go past its size.
    void take_bytes(std::uint64_t count);
    void take_buffer();
    void push_cluster(std::vector<unsigned char> cluster);
    // Writes the packed clusters at the front, in order; with `wait_for` clusters still in flight
    // or more, waits for the front one first.
    void write_packed(std::size_t wait_for);
    void write_at(std::uint64_t offset, const unsigned char* data, std::size_t length);

    UniqueFd fd_;
    std::uint64_t size_;
    std::uint64_t fed_ = 0;
    std::uint64_t next_offset_ = kClusterSize;
    std::uint64_t clusters_seen_ = 0;
    unsigned threads_;
    std::vector<unsigned char> buffer_;
    // Cluster buffers written and free again: a disk's worth of clusters needs no new allocations.
    std::vector<std::vector<unsigned char>> spare_;
    std::unique_ptr<Packer> packer_;
    // The L2 entries of the clusters written so far, by table number: 8 bytes per guest cluster of
    // a table that holds data, the only memory that grows with the disk.
    std::map<std::uint64_t, std::vector<std::uint64_t>> l2_;
};

// Receives chunks until the channel is closed and writes them into a new image; the file's length.
// On a failure the receiving end is dropped first, so the sender's next send fails, then it throws.
// `tap`, when given, sees every chunk before it is written.
std::uint64_t write_streamed_image(const std::filesystem::path& path, std::uint64_t virtual_size, ChunkChannel& chunks,
                                   const ChunkTap& tap = {});
std::uint64_t write_streamed_image(const std::filesystem::path& path, std::uint64_t virtual_size, PieceChannel& pieces);

}  // namespace av::sources
