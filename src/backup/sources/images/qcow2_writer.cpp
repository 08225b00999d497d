/*
 * Turns a disk fed in order into a compressed qcow2 file. The writing calls gather 64 KiB
 * clusters; those with data pass through worker threads, come back in disk order and are appended
 * by the calling thread, which records where each one landed. Finishing drains that queue, then
 * writes the mapping tables, the reference counts and the header. Since file offsets are given out
 * by the calling thread alone, the number of workers does not change the output. The streamed
 * entry points at the end drive a whole writer from a channel.
 */
#include "backup/sources/images/qcow2_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/sources/images/chunk_channel.hpp"
#include "base/error.hpp"

namespace av::sources {

namespace {

constexpr std::uint64_t kCluster = Qcow2Writer::kClusterSize;
// One table fills one 64 KiB cluster: 8-byte entries give 65536 / 8 = 8192 of them, 2-byte counts
// give 65536 / 2 = 32768.
constexpr std::uint64_t kL2Entries = 8192;
constexpr std::uint64_t kRefcountsPerBlock = 32768;
constexpr std::uint64_t kRefcountTableEntries = 8192;
// Flags in the top bits of a table entry: the host cluster is used exactly once, or the entry
// describes a deflate stream instead of a plain cluster.
constexpr std::uint64_t kCopied = 1ull << 63;
constexpr std::uint64_t kCompressed = 1ull << 62;

[[noreturn]] void fail_os(int err) { throw TextError(AppError::from_errno(err).detail()); }
[[noreturn]] void fail_too_much() { throw TextError("the disk sent more data than its size"); }

std::uint64_t div_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }
std::uint64_t round_up(std::uint64_t a, std::uint64_t b) { return div_up(a, b) * b; }

void put_be(unsigned char* at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n == 0 ? 1u : n, 1u, 8u);
}

bool all_zero(const unsigned char* data, std::size_t length) {
    // Word-wise: the check runs on every cluster of a disk that may be mostly empty.
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word != 0) return false;
    }
    for (; i < length; ++i)
        if (data[i] != 0) return false;
    return true;
}

// One 16-bit count per host cluster; a count at its ceiling stays there.
class Refcounts {
public:
    void add(std::uint64_t offset, std::uint64_t length) {
        // Counts each host cluster the range touches, so the length must be at least 1. Bytes
        // 130000 to 131999 touch clusters 1 and 2, and both go up by one; streams that share a
        // host cluster add up this way.
        std::uint64_t first = offset / kCluster, last = (offset + length - 1) / kCluster;
        if (counts_.size() <= last) counts_.resize(last + 1, 0);
        for (std::uint64_t c = first; c <= last; ++c)
            if (counts_[c] != 0xffff) ++counts_[c];
    }
    // Clusters past the last counted one read as 0, which finish relies on when it fills the rest
    // of the last refcount block.
    std::uint16_t at(std::uint64_t cluster) const { return cluster < counts_.size() ? counts_[cluster] : 0; }

private:
    std::vector<std::uint16_t> counts_;
};

// One thread's raw deflate stream (level 6, 4 KiB window), reset for each cluster: a reset stream
// gives the same bytes as a new one without allocating and clearing its tables again.
class ClusterDeflater {
public:
    ClusterDeflater() { ready_ = deflateInit2(&z_, 6, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~ClusterDeflater() {
        if (ready_) deflateEnd(&z_);
    }
    ClusterDeflater(const ClusterDeflater&) = delete;
    ClusterDeflater& operator=(const ClusterDeflater&) = delete;

    // The whole cluster in one call; kept only when it saves enough to be stored compressed
    // (empty otherwise, also when zlib fails: that never fails the image).
    void compress(const unsigned char* cluster, std::vector<unsigned char>& packed) {
        packed.clear();
        if (!ready_ || deflateReset(&z_) != Z_OK) return;
        z_.next_in = const_cast<unsigned char*>(cluster);
        z_.avail_in = static_cast<uInt>(kCluster);
        z_.next_out = out_;
        z_.avail_out = static_cast<uInt>(sizeof out_);
        // With the whole input given at once, Z_STREAM_END means the stream fitted into one
        // cluster; data that does not shrink runs out of room and stays plain. A stream of 65023
        // bytes is kept, one of 65024 is not.
        int rc = deflate(&z_, Z_FINISH);
        std::size_t length = sizeof out_ - z_.avail_out;
        if (rc == Z_STREAM_END && length + 512 < kCluster) packed.assign(out_, out_ + length);
    }

private:
    z_stream z_{};
    bool ready_ = false;
    unsigned char out_[kCluster];
};

}  // namespace

// Clusters wait in disk order; each thread takes the oldest one nobody has taken and compresses
// it, so a slow thread holds up only its own cluster while the others go on with the next ones.
// The writer's thread takes them back from the front, in order, once they are packed.
class Qcow2Writer::Packer {
public:
    // One cluster on its way through the threads, with its index on the disk. The worker that took
    // it uses it without the lock until done is set; from then on it belongs to the writer's
    // thread.
    struct Slot {
        std::uint64_t guest;
        std::vector<unsigned char> bytes;
        std::vector<unsigned char> packed;
        bool done = false;
    };

    explicit Packer(unsigned threads) {
        for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    }
    ~Packer() {
        {
            // Set under the lock, so a worker that has just checked the flag and is about to sleep
            // cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        workers_.clear();  // joins
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    void submit(std::uint64_t guest, std::vector<unsigned char> bytes) {
        {
            std::lock_guard lock(mutex_);
            slots_.push_back({guest, std::move(bytes), {}, false});
        }
        queued_.notify_one();
    }
    std::size_t in_flight() {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }
    // The front cluster once it is packed (waiting for it when `wait`); nothing when there is none.
    std::optional<Slot> take_front(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) packed_.wait(lock, [&] { return slots_.empty() || slots_.front().done; });
        if (slots_.empty() || !slots_.front().done) return std::nullopt;
        Slot slot = std::move(slots_.front());
        slots_.pop_front();
        // The front slot was one of the taken ones and the others move down by one, so the index
        // must follow or a waiting cluster would be skipped.
        --taken_;
        return slot;
    }

private:
    void work() {
        ClusterDeflater deflater;
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || taken_ < slots_.size(); });
            if (stopping_) return;
            // A deque keeps its elements in place while others are added or the front is removed.
            Slot& slot = slots_[taken_++];
            // Compression runs unlocked. The slot cannot leave the queue meanwhile, because
            // take_front hands out a slot only once done is set, which happens under the lock
            // again.
            lock.unlock();
            deflater.compress(slot.bytes.data(), slot.packed);
            lock.lock();
            slot.done = true;
            packed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_, packed_;
    std::deque<Slot> slots_;
    std::size_t taken_ = 0;  // slots_[0, taken_) have a thread (or are done)
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

Qcow2Writer::Qcow2Writer(UniqueFd fd, std::uint64_t size)
    : fd_(std::move(fd)), size_(size), threads_(default_threads()) {
    buffer_.reserve(kCluster);
}

Qcow2Writer::Qcow2Writer(Qcow2Writer&&) noexcept = default;
Qcow2Writer& Qcow2Writer::operator=(Qcow2Writer&&) noexcept = default;
Qcow2Writer::~Qcow2Writer() = default;

void Qcow2Writer::check_size(std::uint64_t virtual_size) {
    if (virtual_size > kMaxVirtualSize)
        throw TextError("the disk's size of " + std::to_string(virtual_size) +
                        " bytes is more than a qcow2 image can hold (2 PiB)");
}

Qcow2Writer Qcow2Writer::create(const std::filesystem::path& path, std::uint64_t virtual_size) {
    check_size(virtual_size);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_os(errno);
    return Qcow2Writer(UniqueFd(fd), virtual_size);
}

// Has an effect only before the first cluster with data, since that is when the threads are
// started.
void Qcow2Writer::set_threads(unsigned threads) { threads_ = std::clamp(threads, 1u, 8u); }

void Qcow2Writer::take_bytes(std::uint64_t count) {
    // fed_ stays at or below size_, so this subtraction cannot wrap, while fed_ + count could.
    if (count > size_ - fed_) fail_too_much();
    fed_ += count;
}

void Qcow2Writer::write(std::string_view bytes) {
    take_bytes(bytes.size());
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        std::size_t take = std::min<std::size_t>(left, kCluster - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        left -= take;
        if (buffer_.size() == kCluster) take_buffer();
    }
}

// Fills the cluster under way, steps over whole zero clusters by counting them, and keeps the rest
// as the start of the next one. With 60000 bytes buffered, 200000 zeros give 5536 to the buffer, 2
// counted clusters and 63392 left over.
void Qcow2Writer::write_zeros(std::uint64_t count) {
    take_bytes(count);
    if (!buffer_.empty()) {
        std::uint64_t take = std::min<std::uint64_t>(count, kCluster - buffer_.size());
        buffer_.resize(buffer_.size() + take, 0);
        count -= take;
        if (buffer_.size() == kCluster) take_buffer();
        if (count == 0) return;
    }
    clusters_seen_ += count / kCluster;
    buffer_.resize(count % kCluster, 0);
}

// The full buffer goes on as a cluster; the next one starts in a spare buffer.
void Qcow2Writer::take_buffer() {
    std::vector<unsigned char> next;
    if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
        next.clear();
    } else {
        next.reserve(kCluster);
    }
    next.swap(buffer_);
    push_cluster(std::move(next));
}

void Qcow2Writer::push_cluster(std::vector<unsigned char> cluster) {
    std::uint64_t i = clusters_seen_++;
    // A zero cluster advances the disk index but gets no table entry; a missing entry reads back
    // as zeros, so nothing is stored for it.
    if (all_zero(cluster.data(), cluster.size())) {
        spare_.push_back(std::move(cluster));
        return;
    }
    if (!packer_) packer_ = std::make_unique<Packer>(threads_);
    packer_->submit(i, std::move(cluster));
    write_packed(kInFlightClusters);
}

// Writes what is ready and stops at the first cluster that is not, unless too many are in flight.
// A limit of 128 leaves at most 127 behind; a limit of 1 empties the queue.
void Qcow2Writer::write_packed(std::size_t wait_for) {
    if (!packer_) return;
    for (;;) {
        auto slot = packer_->take_front(packer_->in_flight() >= wait_for);
        if (!slot) return;
        std::uint64_t entry;
        if (!slot->packed.empty()) {
            std::uint64_t offset = next_offset_, length = slot->packed.size();
            write_at(offset, slot->packed.data(), length);
            next_offset_ += length;
            // The entry holds the number of 512-byte sectors touched beyond the first. A stream of
            // 1000 bytes at offset 66000 runs from sector 128 to sector 130, so 2 is stored.
            // Streams follow each other without padding.
            std::uint64_t sectors = (offset + length - 1) / 512 - offset / 512;
            entry = offset | (sectors << 54) | kCompressed;
        } else {
            // A plain cluster has to start on a cluster boundary and share its host cluster with
            // nothing, or kCopied would be wrong.
            std::uint64_t offset = round_up(next_offset_, kCluster);
            write_at(offset, slot->bytes.data(), kCluster);
            next_offset_ = offset + kCluster;
            entry = offset | kCopied;
        }
        // One table maps 8192 clusters, or 512 MiB of the disk: cluster 20000 is entry 3616 of
        // table 2.
        auto& table = l2_[slot->guest / kL2Entries];
        if (table.empty()) table.assign(kL2Entries, 0);
        table[slot->guest % kL2Entries] = entry;
        spare_.push_back(std::move(slot->bytes));
    }
}

void Qcow2Writer::write_at(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd_.get(), data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_os(errno);
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// The order matters: the data must be complete before the tables can point to it, and the
// refcounts come after everything they count, including themselves. The file ends up as header,
// data, L2 tables, L1 table, refcount table, refcount blocks.
std::uint64_t Qcow2Writer::finish() && {
    if (fed_ < size_)
        throw TextError("the disk ended after " + std::to_string(fed_) + " of " + std::to_string(size_) + " bytes");
    if (!buffer_.empty()) {
        buffer_.resize(kCluster, 0);
        take_buffer();
    }
    write_packed(1);
    packer_.reset();

    const std::uint64_t virtual_size = round_up(size_, 512);
    // A 1 TiB disk has 16777216 clusters and so 2048 entries here. An empty disk still gets one.
    const std::uint64_t l1_length = std::max<std::uint64_t>(1, div_up(div_up(virtual_size, kCluster), kL2Entries));
    Refcounts refs;
    refs.add(0, kCluster);

    // Only the tables that hold an entry exist; the map keeps them in ascending order.
    std::vector<std::uint64_t> l1(l1_length, 0);
    std::uint64_t at = round_up(next_offset_, kCluster);
    std::vector<unsigned char> bytes(kCluster);
    for (auto& [number, table] : l2_) {
        for (std::uint64_t k = 0; k < kL2Entries; ++k) {
            std::uint64_t entry = table[k];
            put_be(bytes.data() + k * 8, entry, 8);
            if (entry & kCopied) {
                refs.add(entry & ~kCopied, kCluster);
            } else if (entry & kCompressed) {
                // Undoes the packing of write_packed: the low 54 bits are the offset, the next 8
                // the extra sectors. The range is widened to whole sectors, as a reader will fetch
                // it.
                std::uint64_t offset = entry & ((1ull << 54) - 1), sectors = (entry >> 54) & 0xff;
                refs.add(offset / 512 * 512, sectors * 512 + 512);
            }
        }
        write_at(at, bytes.data(), kCluster);
        refs.add(at, kCluster);
        l1[number] = at | kCopied;
        at += kCluster;
        std::vector<std::uint64_t>().swap(table);
    }
    const std::uint64_t l1_offset = at;
    bytes.assign(l1_length * 8, 0);
    for (std::uint64_t k = 0; k < l1_length; ++k) put_be(bytes.data() + k * 8, l1[k], 8);
    write_at(l1_offset, bytes.data(), bytes.size());
    refs.add(l1_offset, bytes.size());

    const std::uint64_t used = div_up(l1_offset + l1_length * 8, kCluster);
    std::uint64_t blocks = 1, table_clusters = 1;
    // The refcount clusters must count themselves, so both numbers grow until they agree. With
    // 32767 clusters used, one block and one table cluster make 32769, which needs 2 blocks; the
    // next round gives 2 and 1 again and ends.
    for (;;) {
        std::uint64_t b = div_up(used + blocks + table_clusters, kRefcountsPerBlock);
        std::uint64_t t = div_up(b, kRefcountTableEntries);
        if (b == blocks && t == table_clusters) break;
        blocks = b;
        table_clusters = t;
    }
    const std::uint64_t table_offset = used * kCluster;
    const std::uint64_t blocks_offset = (used + table_clusters) * kCluster;
    refs.add(table_offset, table_clusters * kCluster);
    refs.add(blocks_offset, blocks * kCluster);

    bytes.assign(table_clusters * kCluster, 0);
    for (std::uint64_t k = 0; k < blocks; ++k) put_be(bytes.data() + k * 8, blocks_offset + k * kCluster, 8);
    write_at(table_offset, bytes.data(), bytes.size());
    bytes.assign(kCluster, 0);
    for (std::uint64_t k = 0; k < blocks; ++k) {
        for (std::uint64_t c = 0; c < kRefcountsPerBlock; ++c)
            put_be(bytes.data() + c * 2, refs.at(k * kRefcountsPerBlock + c), 2);
        write_at(blocks_offset + k * kCluster, bytes.data(), kCluster);
    }
    const std::uint64_t length = blocks_offset + blocks * kCluster;
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) fail_os(errno);

    // The header proper is 104 bytes; the 8 zero bytes after it end the list of header extensions.
    // Fields not set here stay 0, which means no backing file, no encryption and no snapshots.
    unsigned char header[112] = {'Q', 'F', 'I', 0xfb};
    put_be(header + 4, 3, 4);
    put_be(header + 20, 16, 4);
    put_be(header + 24, virtual_size, 8);
    put_be(header + 36, l1_length, 4);
    put_be(header + 40, l1_offset, 8);
    put_be(header + 48, table_offset, 8);
    put_be(header + 56, table_clusters, 4);
    put_be(header + 96, 4, 4);
    put_be(header + 100, 104, 4);
    write_at(0, header, sizeof header);
    if (::fsync(fd_.get()) != 0) fail_os(errno);
    // Some file systems report a failed write only at close, so its result counts too.
    if (fd_.close() != 0) fail_os(errno);
    return length;
}

namespace {

void feed(Qcow2Writer& writer, const std::string& chunk, const ChunkTap& tap) {
    if (tap) tap(chunk);
    writer.write(chunk);
}
void feed(Qcow2Writer& writer, const DiskPiece& piece, const ChunkTap&) {
    writer.write(piece.data);
    if (piece.zeros > 0) writer.write_zeros(piece.zeros);
}

template <typename T>
std::uint64_t write_from(const std::filesystem::path& path, std::uint64_t virtual_size, BoundedChannel<T>& channel,
                         const ChunkTap& tap) {
    try {
        Qcow2Writer writer = Qcow2Writer::create(path, virtual_size);
        while (auto item = channel.receive()) feed(writer, *item, tap);
        return std::move(writer).finish();
    } catch (...) {
        // A sender waiting on a full channel would otherwise wait for a receiver that has gone.
        // The writer was already destroyed on the way here, so its threads have ended.
        channel.drop_receiver();
        throw;
    }
}

}  // namespace

std::uint64_t write_streamed_image(const std::filesystem::path& path, std::uint64_t virtual_size, ChunkChannel& chunks,
                                   const ChunkTap& tap) {
    return write_from(path, virtual_size, chunks, tap);
}

std::uint64_t write_streamed_image(const std::filesystem::path& path, std::uint64_t virtual_size,
                                   PieceChannel& pieces) {
    return write_from(path, virtual_size, pieces, {});
}

}  // namespace av::sources
