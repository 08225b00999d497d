// Machine images taken on a server over SSH: KVM machines of a libvirt host and LVM volumes. Every
// command sent to the server, how its output is read and what its failure says, and the two
// sequences the image step follows per machine or volume. Values on a command line are always
// single-quoted; names that would read as an option ("-...") are refused before anything is sent.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/plans/records.hpp"
#include "backup/sources/images/chunk_channel.hpp"
#include "platform/ssh/ssh.hpp"

namespace av::sources {

struct DiskRow {
    std::string type;
    std::string target;
    std::string source;
    friend bool operator==(const DiskRow&, const DiskRow&) = default;
};

struct SnapshotOverlay {
    std::string target;
    std::string file;
};

struct VmRow {
    std::string name;
    std::string state;
    friend bool operator==(const VmRow&, const VmRow&) = default;
};

struct VolumeRow {
    std::string name;
    std::string size;
    friend bool operator==(const VolumeRow&, const VolumeRow&) = default;
};

// label, done, total (0: no measure).
using ImageProgress = std::function<void(const std::string& label, std::uint64_t done, std::uint64_t total)>;
// Writes the streamed raw disk of the given size into a qcow2 image; the file's length.
using ImageWriter =
    std::function<std::uint64_t(const std::filesystem::path& image, std::uint64_t size, ChunkChannel& chunks)>;

// The file in a run's staging folder that names what the run has on its server to undo.
inline constexpr std::string_view kServerLeftoversFile = ".left-on-server";

// What a run has made on its server and not yet undone (its snapshots, its work folder), written
// to a local file at each change while the run lives: when the program's end cuts the run short,
// the next start names from it only what was really there.
class ServerLeftovers {
public:
    explicit ServerLeftovers(std::filesystem::path file) : file_(std::move(file)) {}
    // Blocking: the file is written before they return.
    void add(std::string line);
    void remove(const std::string& line);

    static std::string kvm_snapshot(std::string_view snapshot, std::string_view machine);
    static std::string volume_snapshot(std::string_view group, std::string_view snapshot_volume);
    static std::string work_folder(std::string_view folder);

private:
    void save() const;
    std::filesystem::path file_;
    std::vector<std::string> lines_;
};

// What the sequences need of the run.
struct ImageRunContext {
    ssh::SshSession& session;
    std::string run_folder;  // server side, from server_run_folder
    std::string tag;         // the run tag
    ssh::CancelCheck cancel;
    ImageProgress progress;
    std::vector<std::string>& notes;
    std::string snapshot_size;  // LVM only
    ImageWriter write_image;    // LVM packed here; write_streamed_image when empty
    // Kept up to date when given.
    ServerLeftovers* leftovers = nullptr;
};

// <temp_dir>/ambrel-data-<first 12 letters and digits of the tag>.
std::string server_run_folder(std::string_view temp_dir, std::string_view tag);
// "ambrel-<tag8>", the snapshot of a machine; "<volume>-ambrel<tag8>", that of a logical volume.
std::string machine_snapshot_name(std::string_view tag);
std::string volume_snapshot_name(std::string_view volume, std::string_view tag);
// For the record of a run the program's end cut short: what it had on its server, from the text
// of its ServerLeftovers file (empty when nothing was there).
std::string ended_run_leftovers(std::string_view leftovers);
// The machine or volume name as one file-name stem ("/" becomes "-").
std::string machine_safe_name(std::string_view name);
// The folder of each entry (on the server, here and at the destination): `distinct_entry_folders`
// with `machine_safe_name`, the destination's remembered folders kept.
std::vector<std::string> distinct_machine_folders(const std::vector<std::string>& entries,
                                                  const plans::EntryFolders& remembered = {});
// The entries without repeats, in their order: a machine listed twice is backed up once.
std::vector<std::string> unique_entries(std::vector<std::string> entries);
// The disk format per target of a libvirt definition (dumpxml), "raw" where it names none, as
// libvirt itself reads such a disk.
std::vector<std::pair<std::string, std::string>> disk_formats(std::string_view definition);

std::string virsh(std::string_view arguments);
std::string build_diskspec_args(const std::vector<SnapshotOverlay>& overlays);
std::vector<std::string> lines_after_dashes(std::string_view output);
std::vector<DiskRow> parse_domblklist_rows(std::string_view output);
std::optional<double> parse_qemu_img_progress(std::string_view text);
std::vector<VmRow> parse_vm_list_rows(std::string_view output);
std::vector<VolumeRow> parse_lvs_rows(std::string_view output);

rt::awaitable<void> create_server_temp_dir(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel);
// The source is read as `format` only ("raw", "qcow2", ...): qemu-img never guesses it.
rt::awaitable<void> pack_image_on_server(ssh::SshSession& session, std::string source, std::string format,
                                         std::string image, std::string label, bool force_share,
                                         ssh::CancelCheck cancel, ImageProgress progress);
rt::awaitable<void> take_ownership_on_server(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel);
rt::awaitable<std::uint64_t> checksum_images_on_server(ssh::SshSession& session, std::string folder,
                                                       ssh::CancelCheck cancel);
// Removes the run folder; only a path holding "/ambrel-data-" is touched. Failures are logged.
rt::awaitable<void> remove_server_run_folder(ssh::SshSession& session, std::string run_folder);

// Writes SHA256SUMS for the files of a local folder (sha256sum's check format).
void sha256_files(const std::filesystem::path& folder);

// One KVM machine into the server folder `folder` of the run folder: snapshot when live, pack
// each disk on the server in the format its definition gives, merge back, save the definition
// and the checksums. Snapshot files and work folders an earlier run of this program left for the
// machine are merged or removed first (and said in the notes). The total size of the set.
rt::awaitable<std::uint64_t> back_up_kvm_machine(ImageRunContext& run, std::string machine, std::string folder);

// One LVM volume (group/volume): snapshot, pack on the server with qemu-img or stream it into
// `local_folder` through the local writer, drop the snapshot whatever happened. Snapshots an
// earlier run left of the volume are removed first. The server size when packed there (in the
// server folder `folder`), nullopt when the image was packed locally.
rt::awaitable<std::optional<std::uint64_t>> back_up_lvm_volume(ImageRunContext& run, std::string volume,
                                                               std::string folder, std::filesystem::path local_folder);

// The SSH sign-in of a saved connection: only an SFTP connection has one to reach a server with.
const plans::SftpKind& server_sign_in(const plans::Connection& connection);

// A session with the server of a saved SFTP connection (its secret: password or key passphrase).
rt::awaitable<ssh::SshSession> open_server_session(const plans::Connection& connection,
                                                   std::optional<std::string> secret, bool sudo);

// The plan command's listings.
rt::awaitable<std::vector<VmRow>> list_kvm_machines(ssh::SshSession& session);
rt::awaitable<std::vector<VolumeRow>> list_lvm_volumes(ssh::SshSession& session);

}  // namespace av::sources
