#include "backup/sources/images/server_images.hpp"

#include <algorithm>
#include <fstream>
#include <future>

#include "backup/engines/markers.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/sources/databases/tools.hpp"
#include "backup/sources/images/chunk_channel.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace av::sources {

using namespace std::chrono_literals;
using ssh::command_failure_text;
using ssh::ExecOutput;
using ssh::shell_quote;

namespace {

[[noreturn]] void fail(std::string text) { throw AppError::sync(std::move(text)); }

std::string alnum_prefix(std::string_view tag, std::size_t n) {
    std::string out;
    for (char c : tag) {
        if (out.size() == n) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::vector<std::string> split_white(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t start = line.find_first_not_of(" \t\r\n\v\f", at);
        if (start == std::string_view::npos) break;
        std::size_t stop = line.find_first_of(" \t\r\n\v\f", start);
        fields.emplace_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
        at = stop == std::string_view::npos ? line.size() : stop;
    }
    return fields;
}

// A decimal number with an optional leading "+".
std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != value) return std::nullopt;
        value = next;
    }
    return value;
}

// A name from the plan that the server tools would read as an option is refused outright.
void refuse_option_like(std::string_view name, std::string_view what) {
    if (name.starts_with('-'))
        fail(std::string(what) + " " + std::string(name) + " cannot be backed up: its name begins with \"-\".");
}

rt::awaitable<std::string> sudo_exec(ImageRunContext& run, std::string command, std::string step) {
    co_return co_await ssh::ssh_exec_sudo(run.session, std::move(command), std::move(step), run.cancel);
}

void report(const ImageProgress& progress, const std::string& label, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(label, done, total);
}

}  // namespace

std::string server_run_folder(std::string_view temp_dir, std::string_view tag) {
    std::string folder(trim_white_space(temp_dir));
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + "/ambrel-data-" + alnum_prefix(tag, 12);
}

std::string machine_safe_name(std::string_view name) {
    std::string replaced(name);
    std::replace(replaced.begin(), replaced.end(), '/', '-');
    return backup::safe_file_stem(replaced);
}

std::string virsh(std::string_view arguments) { return "virsh -c qemu:///system " + std::string(arguments); }

std::string build_diskspec_args(const std::vector<SnapshotOverlay>& overlays) {
    std::string out;
    for (const SnapshotOverlay& o : overlays) {
        std::string file;
        for (char c : o.file) file += c == ',' ? std::string(",,") : std::string(1, c);
        out += " --diskspec " + shell_quote(o.target + ",snapshot=external,file=" + file);
    }
    return out;
}

std::vector<std::string> lines_after_dashes(std::string_view output) {
    std::vector<std::string> lines;
    bool after = false;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (after)
            lines.emplace_back(line);
        else if (trim_white_space(line).starts_with("---"))
            after = true;
    }
    return lines;
}

std::vector<DiskRow> parse_domblklist_rows(std::string_view output) {
    std::vector<DiskRow> rows;
    for (const std::string& line : lines_after_dashes(output)) {
        auto f = split_white(line);
        if (f.size() >= 4 && f[1] == "disk" && f[3] != "-")
            rows.push_back({f[0], f[2], join({f.begin() + 3, f.end()}, " ")});
    }
    return rows;
}

std::optional<double> parse_qemu_img_progress(std::string_view text) {
    std::size_t end = text.rfind("/100%)");
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t open = text.rfind('(', end);
    if (open == std::string_view::npos) return std::nullopt;
    std::string number(trim_white_space(text.substr(open + 1, end - open - 1)));
    if (number.empty()) return std::nullopt;
    return parse_decimal(number);
}

std::vector<VmRow> parse_vm_list_rows(std::string_view output) {
    std::vector<VmRow> rows;
    for (const std::string& line : lines_after_dashes(output)) {
        auto f = split_white(line);
        if (f.size() >= 3) rows.push_back({f[1], join({f.begin() + 2, f.end()}, " ")});
    }
    return rows;
}

std::vector<VolumeRow> parse_lvs_rows(std::string_view output) {
    std::vector<VolumeRow> rows;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string line(trim_white_space(output.substr(0, end)));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        std::vector<std::string> f;
        std::size_t at = 0;
        for (;;) {
            std::size_t bar = line.find('|', at);
            f.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        if (f.size() < 4 || f[3].starts_with('s') || f[3].starts_with('S')) continue;
        rows.push_back({f[0] + "/" + f[1], f[2]});
    }
    return rows;
}

rt::awaitable<void> create_server_temp_dir(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel) {
    // Named as well, the work folder around it is made 0700 too (-m covers only the named folders).
    std::string command = "mkdir -p -m 700 ";
    if (auto slash = folder.rfind('/'); slash != std::string::npos && slash > 0)
        command += shell_quote(folder.substr(0, slash)) + " ";
    command += shell_quote(folder);
    ExecOutput out = co_await ssh::ssh_exec(session, command, std::nullopt, 60s, std::move(cancel));
    if (out.exit_status != 0u)
        fail(command_failure_text(out, "Creating " + folder) + " Choose a temporary folder the SSH user can write to.");
}

rt::awaitable<void> pack_image_on_server(ssh::SshSession& session, std::string source, std::string image,
                                         std::string label, bool force_share, ssh::CancelCheck cancel,
                                         ImageProgress progress) {
    auto [command, input] =
        ssh::sudo_wrap(session, "qemu-img convert -p " + std::string(force_share ? "-U " : "") + "-c -O qcow2 " +
                                    shell_quote(source) + " " + shell_quote(image));
    const std::string step = "Packing " + label;
    report(progress, step, 0, 100);
    auto sink = [&](std::string_view chunk) {
        if (auto percent = parse_qemu_img_progress(lossy_utf8(chunk)))
            report(progress, step, *percent > 0 ? static_cast<std::uint64_t>(*percent) : 0, 100);
    };
    ExecOutput out = co_await ssh::ssh_exec(session, command, input, 43200s, std::move(cancel), sink);
    if (out.exit_status != 0u) fail(command_failure_text(out, step));
}

rt::awaitable<void> take_ownership_on_server(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel) {
    if (!session.sudo()) co_return;
    co_await ssh::ssh_exec_sudo(session, "chown -R \"$(id -u):$(id -g)\" " + shell_quote(folder),
                                "Taking over the images", std::move(cancel));
}

rt::awaitable<std::uint64_t> checksum_images_on_server(ssh::SshSession& session, std::string folder,
                                                       ssh::CancelCheck cancel) {
    ExecOutput out = co_await ssh::ssh_exec(
        session, "cd " + shell_quote(folder) + " && sha256sum -- * > SHA256SUMS && du -cb -- * | tail -n 1",
        std::nullopt, 43200s, std::move(cancel));
    if (out.exit_status != 0u) fail(command_failure_text(out, "Computing the checksums"));
    auto words = split_white(out.stdout_bytes);
    co_return words.empty() ? 0 : read_u64(words[0]).value_or(0);
}

rt::awaitable<void> remove_server_run_folder(ssh::SshSession& session, std::string run_folder) {
    if (run_folder.find("/ambrel-data-") == std::string::npos) co_return;
    try {
        co_await ssh::ssh_exec_sudo(session, "rm -rf " + shell_quote(run_folder), "Cleaning up");
    } catch (const AppError& e) {
        log::target(plans::kImagesLog)->warn("Could not remove {} on the server: {}", run_folder, e.detail());
    }
}

void sha256_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) throw AppError::from_error_code(ec);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind;
        if (!it->is_regular_file(kind) || kind) continue;
        std::string name = it->path().filename().string();
        if (name != "SHA256SUMS") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string list;
    std::vector<char> buffer(1 << 20);
    for (const std::string& name : names) {
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) continue;
        Sha256 digest;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (in.bad()) throw AppError::io("Could not read " + (folder / name).string());
        list += digest.hex() + "  " + name + "\n";
    }
    create_private_file(folder / "SHA256SUMS");
    std::ofstream out(folder / "SHA256SUMS", std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    if (!out) throw AppError::io("Could not write " + (folder / "SHA256SUMS").string());
}

rt::awaitable<std::uint64_t> back_up_kvm_machine(ImageRunContext& run, std::string machine) {
    refuse_option_like(machine, "Virtual machine");
    const std::string folder = run.run_folder + "/" + machine_safe_name(machine);
    const std::string snapshot = "ambrel-" + alnum_prefix(run.tag, 8);
    const std::string q = shell_quote(machine);

    co_await create_server_temp_dir(run.session, folder, run.cancel);
    std::string state(trim_white_space(co_await sudo_exec(run, virsh("domstate " + q), "Reading " + machine)));
    const bool live = state == "running" || state == "paused";
    auto rows = parse_domblklist_rows(
        co_await sudo_exec(run, virsh("domblklist --details " + q), "Reading the disks of " + machine));
    for (const DiskRow& row : rows)
        if (row.type != "file" && row.type != "block")
            fail("Disk " + row.target + " of " + machine + " is a " + row.type +
                 " disk (Ceph or network storage); only file and block disks can be packed over SSH.");
    if (rows.empty()) fail(machine + " has no disk to back up.");

    auto [dump, dump_input] = ssh::sudo_wrap(run.session, virsh("dumpxml " + q));
    ExecOutput xml = co_await ssh::ssh_exec(run.session, dump, dump_input, 120s, run.cancel);
    if (xml.exit_status != 0u) fail(command_failure_text(xml, "Reading the definition of " + machine));

    std::vector<SnapshotOverlay> overlays;
    for (const DiskRow& row : rows)
        overlays.push_back({row.target, row.type == "file" ? row.source + "." + snapshot
                                                           : folder + "/" + row.target + ".overlay.qcow2"});
    if (live) {
        report(run.progress, "Snapshot of " + machine, 0, 0);
        std::string create = virsh("snapshot-create-as " + q + " " + shell_quote(snapshot) +
                                   " --disk-only --atomic --no-metadata" + build_diskspec_args(overlays));
        bool quiesced = true;
        try {
            co_await sudo_exec(run, create + " --quiesce", "Snapshot");
        } catch (const AppError& e) {
            if (e.detail() == "Cancelled.") throw;
            quiesced = false;
        }
        if (!quiesced) {
            co_await sudo_exec(run, create, "Taking a snapshot of " + machine);
            run.notes.push_back(machine +
                                ": file systems were not frozen (no qemu-guest-agent); the image is "
                                "crash-consistent.");
        }
    }

    std::exception_ptr packing;
    for (const DiskRow& row : rows) {
        try {
            co_await pack_image_on_server(run.session, row.source, folder + "/" + row.target + ".qcow2",
                                          machine + " " + row.target, true, run.cancel, run.progress);
        } catch (...) {
            packing = std::current_exception();
            break;
        }
    }

    if (live) {
        // The merge runs even after a cancel: the machine must not stay on its overlays.
        report(run.progress, "Merging the snapshot of " + machine, 0, 0);
        std::vector<std::string> failed;
        for (const SnapshotOverlay& o : overlays) {
            try {
                co_await ssh::ssh_exec_sudo(
                    run.session, virsh("blockcommit " + q + " " + shell_quote(o.target) + " --active --pivot --wait"),
                    "Merging the snapshot");
            } catch (const AppError& e) {
                failed.push_back(o.target + " (" + o.file + "): " + e.detail());
                continue;
            }
            try {
                co_await ssh::ssh_exec_sudo(run.session, "rm -f " + shell_quote(o.file), "Removing");
            } catch (const AppError&) {}
        }
        if (!failed.empty()) {
            fail("IMPORTANT: virtual machine " + machine +
                 " still writes to its snapshot files: " + join(failed, "; ") +
                 ". Merge them on the host with virsh blockcommit " + machine + " <disk> --active --pivot.");
        }
    }
    if (packing) std::rethrow_exception(packing);

    ExecOutput saved = co_await ssh::ssh_exec(run.session, "cat > " + shell_quote(folder + "/domain.xml"),
                                              xml.stdout_bytes, 60s, run.cancel);
    if (saved.exit_status != 0u) fail(command_failure_text(saved, "Saving domain.xml"));
    co_await take_ownership_on_server(run.session, folder, run.cancel);
    co_return co_await checksum_images_on_server(run.session, folder, run.cancel);
}

namespace {

// Streams the snapshot device through dd into the local writer; the error text, if any.
rt::awaitable<std::optional<std::string>> stream_volume(ImageRunContext& run, const std::string& volume,
                                                        const std::string& device, std::uint64_t size,
                                                        const std::filesystem::path& image) {
    ChunkChannel channel(16);
    std::future<std::uint64_t> writer =
        std::async(std::launch::async, [&] { return write_streamed_image(image, size, channel); });
    CloseOnExit close_channel(channel);
    auto [command, input] = ssh::sudo_wrap(run.session, "dd if=" + shell_quote(device) + " bs=4M status=none");
    const std::string label = "Packing " + volume;
    std::optional<std::string> stream_error;
    ExecOutput out;
    try {
        out = co_await ssh::ssh_stream_stdout(
            run.session, command, input, run.cancel,
            [&](std::string& chunk, std::chrono::milliseconds wait) {
                switch (channel.offer(chunk, wait)) {
                case ChunkChannel::Offer::Taken: return ssh::SendResult::Sent;
                case ChunkChannel::Offer::Full: return ssh::SendResult::Full;
                default: return ssh::SendResult::Gone;
                }
            },
            [&](std::uint64_t bytes) { report(run.progress, label, bytes, size); });
    } catch (const AppError& e) {
        stream_error = e.detail();
    }
    channel.close();
    std::optional<std::string> writer_error;
    try {
        co_await rt::run_blocking([&] { return writer.get(); });
    } catch (const TextError& e) {
        writer_error = e.text();
    }
    if (stream_error) co_return stream_error;
    if (out.exit_status != 0u)
        co_return command_failure_text(out, "Reading " + volume) +
            " If the volume changes a lot during the backup, give the snapshot more space.";
    if (writer_error) co_return "Packing " + volume + " failed: " + *writer_error;
    co_return std::nullopt;
}

}  // namespace

rt::awaitable<std::optional<std::uint64_t>> back_up_lvm_volume(ImageRunContext& run, std::string volume,
                                                               std::filesystem::path local_folder) {
    std::size_t slash = volume.find('/');
    if (slash == std::string::npos) fail("Enter each volume as group/volume, such as vg0/root.");
    const std::string group = volume.substr(0, slash), name = volume.substr(slash + 1);
    refuse_option_like(group, "Volume");
    refuse_option_like(name, "Volume");
    const std::string safe = machine_safe_name(volume);
    const std::string snapshot = name + "-ambrel" + alnum_prefix(run.tag, 8);
    const std::string device = "/dev/" + group + "/" + snapshot;

    std::string size_text(trim_white_space(co_await sudo_exec(
        run, "lvs --noheadings --units b --nosuffix -o lv_size " + shell_quote(volume), "Reading volume " + volume)));
    auto size = read_u64(size_text);
    if (!size) fail("The size of " + volume + " could not be read.");

    report(run.progress, "Snapshot of " + volume, 0, 0);
    co_await sudo_exec(run,
                       "lvcreate --snapshot --size " + shell_quote(trim_white_space(run.snapshot_size)) + " --name " +
                           shell_quote(snapshot) + " " + shell_quote(volume),
                       "Taking a snapshot of " + volume);

    std::optional<std::string> error;
    std::optional<std::uint64_t> result;
    try {
        ExecOutput probe = co_await ssh::ssh_exec(run.session, "command -v qemu-img", std::nullopt, 30s, run.cancel);
        if (probe.exit_status == 0u) {
            const std::string folder = run.run_folder + "/" + safe;
            co_await create_server_temp_dir(run.session, folder, run.cancel);
            co_await pack_image_on_server(run.session, device, folder + "/" + safe + ".qcow2", volume, false,
                                          run.cancel, run.progress);
            co_await take_ownership_on_server(run.session, folder, run.cancel);
            result = co_await checksum_images_on_server(run.session, folder, run.cancel);
        } else {
            error = co_await stream_volume(run, volume, device, *size, local_folder / (safe + ".qcow2"));
            if (!error) {
                co_await rt::run_blocking([&] { sha256_files(local_folder); });
                run.notes.push_back(volume + " was packed on this computer (no qemu-img on the server).");
            }
        }
    } catch (const AppError& e) {
        error = e.detail();
    }

    // The snapshot goes also after a failure or a cancel: left behind it fills up and breaks.
    try {
        co_await ssh::ssh_exec_sudo(run.session, "lvremove -f " + shell_quote(group + "/" + snapshot),
                                    "Removing the snapshot of " + volume);
    } catch (const AppError& e) {
        if (error) {
            std::string removal = e.detail();
            if (removal.ends_with('.')) removal.pop_back();
            fail(*error + " Also: " + removal + ". Remove " + group + "/" + snapshot + " on the server with lvremove.");
        }
        fail(e.detail() + " Remove " + group + "/" + snapshot + " on the server with lvremove before it fills up.");
    }
    if (error) fail(*error);
    co_return result;
}

rt::awaitable<ssh::SshSession> open_server_session(const plans::Connection& connection,
                                                   std::optional<std::string> secret, bool sudo) {
    const auto* sftp = std::get_if<plans::SftpKind>(&connection.kind);
    if (!sftp) fail("Choose an SFTP connection: its SSH sign-in reaches the server.");
    const ssh::SshTarget target{sftp->host, sftp->port, sftp->user, sftp->key_file, sftp->host_keys};
    co_return co_await ssh::ssh_open(target, std::move(secret), sudo);
}

rt::awaitable<std::vector<VmRow>> list_kvm_machines(ssh::SshSession& session) {
    co_return parse_vm_list_rows(
        co_await ssh::ssh_exec_sudo(session, virsh("list --all"), "Listing the virtual machines"));
}

rt::awaitable<std::vector<VolumeRow>> list_lvm_volumes(ssh::SshSession& session) {
    co_return parse_lvs_rows(co_await ssh::ssh_exec_sudo(
        session, "lvs --noheadings --separator '|' --units g -o vg_name,lv_name,lv_size,lv_attr",
        "Listing the volumes"));
}

}  // namespace av::sources
