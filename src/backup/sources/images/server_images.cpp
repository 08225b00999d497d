/*
 * Backs up KVM machines and LVM volumes of a Linux server over SSH. Both follow one path: clear
 * what ended runs left, note the coming snapshot in the leftovers record, take it, pack the disks
 * into qcow2, then merge or remove the snapshot whatever the packing did, and only after that
 * report the packing's failure. Images are packed in a locked run folder on the server, or
 * streamed into a local folder when a volume's server has no qemu-img. The parsers turn the output
 * of virsh, lvs and qemu-img into rows, and the naming functions must agree with the checks that
 * recognise old snapshots.
 */
#include "backup/sources/images/server_images.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "backup/engines/markers.hpp"
#include "backup/plans/entry_folders.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/sources/databases/tools.hpp"
#include "backup/sources/images/app_failure.hpp"
#include "backup/sources/images/image_pipeline.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "base/sha256.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::sources {

using namespace std::chrono_literals;
using ssh::command_failure_text;
using ssh::ExecOutput;
using ssh::shell_quote;

namespace {

[[noreturn]] void fail(std::string text) { throw AppError::sync(std::move(text)); }

// Other characters are skipped, not taken as the end: 8 from "3f9a-12bc-77de" gives "3f9a12bc". A
// tag with too few letters and digits gives a shorter name, which is_tagged does not recognise
// later.
std::string alnum_prefix(std::string_view tag, std::size_t n) {
    std::string out;
    for (char c : tag) {
        if (out.size() == n) break;
        if (is_ascii_alnum(c)) out += c;
    }
    return out;
}

// The words from `from` on, joined by single spaces: a column that may hold blanks of its own.
std::string words_from(const std::vector<std::string_view>& words, std::size_t from) {
    return join(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()), " ");
}

// A decimal number with an optional leading "+".
std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The product wraps around when it overflows, and dividing it back then no longer gives
        // the old value. 18446744073709551615 is still read; with a last digit of 6 the sum wraps
        // to 0 and the text is refused.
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

// Notes that `line` is (or is no longer) on the server, when the run keeps track.
rt::awaitable<void> mark_left(ImageRunContext& run, const std::string& line, bool there) {
    // The record is a file, so changing it goes to a blocking thread. The lambda may capture by
    // reference because this coroutine waits for it to end.
    if (!run.leftovers) co_return;
    co_await rt::run_blocking([&] { there ? run.leftovers->add(line) : run.leftovers->remove(line); });
}

rt::awaitable<std::string> sudo_exec(ImageRunContext& run, std::string command, std::string step) {
    co_return co_await ssh::exec_sudo(run.session, std::move(command), std::move(step), run.cancel);
}

// The columns of an lvs line written with "--separator '|'".
std::vector<std::string> bar_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        // Empty fields are kept, so the columns stay in place when one has no value:
        // "root||-wi-a-----" gives three fields, the second empty. Splitting at blanks would lose
        // it.
        std::size_t bar = line.find('|', at);
        fields.emplace_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
        if (bar == std::string_view::npos) return fields;
        at = bar + 1;
    }
}

void report(const ImageProgress& progress, const std::string& label, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(label, done, total);
}

// "<lead><8 letters or digits>" exactly: the snapshot names this program gives.
bool is_tagged(std::string_view name, std::string_view lead) {
    if (name.size() != lead.size() + 8 || !name.starts_with(lead)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(lead.size()), name.end(), is_ascii_alnum);
}

// The overlay a snapshot of an earlier run left a disk on: "<disk>.ambrel-<tag8>" beside a file
// disk, or "<work folder>/ambrel-data-<tag12>/<machine>/<target>.overlay.qcow2" for a block disk.
bool is_leftover_overlay(const DiskRow& row) {
    std::string_view source = row.source;
    // The last marker in the path decides, and exactly eight letters or digits must follow it to
    // the end, so a disk the user named "web.ambrel-old" is not taken for an overlay.
    if (auto dot = source.rfind(".ambrel-"); dot != std::string_view::npos && is_tagged(source.substr(dot), ".ambrel-"))
        return true;
    return source.find("/ambrel-data-") != std::string_view::npos && source.ends_with(".overlay.qcow2");
}

// qemu-img reads the disk as this format and nothing else: a guest that writes an image header
// into its raw disk must not make the root-run converter open files the header names.
std::string format_option(std::string_view format, std::string_view disk) {
    // The format goes into the command without quotes, so anything but letters and digits is
    // refused here.
    if (format.empty() || !std::all_of(format.begin(), format.end(), is_ascii_alnum))
        fail("The definition gives " + std::string(disk) + " the disk format \"" + std::string(format) +
             "\", which cannot be packed.");
    return "-f " + std::string(format) + " ";
}

// The lock file in a run folder, held by a command of the run's session for as long as the run
// lives: a folder whose lock is free belongs to a run that has ended.
constexpr std::string_view kRunLock = ".lock";

// Makes the run folder and holds its lock until the session ends, then the machine's `folder` in
// it. The run folder is made under a hidden name and takes its own name only once locked, so no
// other run's clean-up sees it unlocked.
rt::awaitable<void> make_machine_folder(ImageRunContext& run, const std::string& folder) {
    const auto slash = run.run_folder.rfind('/');
    const std::string parent = slash == 0 ? "/" : run.run_folder.substr(0, slash);
    const std::string name = run.run_folder.substr(slash + 1);
    // The leading dot also keeps the unfinished folder out of the pattern remove_ended_run_folders
    // searches with.
    const std::string made = "." + name + ".new", lock = made + "/" + std::string(kRunLock);
    // flock takes the lock or fails at once, then runs the shell that renames the folder and
    // reports "held". The final cat keeps the process, and with it the lock, alive until its input
    // ends. With -T, mv takes the new name as the folder itself instead of moving into an existing
    // folder of that name.
    const std::string command =
        "mkdir -p " + shell_quote(parent) + " && cd " + shell_quote(parent) + " && mkdir -m 700 " + shell_quote(made) +
        " && : > " + shell_quote(lock) + " && exec flock -n " + shell_quote(lock) +
        " sh -c 'mv -T -- \"$0\" \"$1\" && echo held && exec cat' " + shell_quote(made) + " " + shell_quote(name);
    auto held =
        co_await rt::attempt_text<AppError>(ssh::hold(run.session, command, "held", "Creating " + folder, run.cancel));
    // A cancel is passed on as the bare cancel text, so callers can still tell it from a failure;
    // the advice about the folder is added to real failures only.
    if (!held && is_cancel(held.failure())) fail(std::string(kCancelled));
    if (!held) fail(held.failure() + " Choose a temporary folder the SSH user can write to.");
    co_await mark_left(run, ServerLeftovers::work_folder(run.run_folder), true);
    co_await create_server_temp_dir(run.session, folder, run.cancel);
}

// Run folders of ended runs (root-owned inside when a run ended while packing): only real folders
// of the SSH user named as this program names them, never through a link, and only when their
// lock is free (a folder of a run that still runs, of this plan or another, stays).
rt::awaitable<void> remove_ended_run_folders(ImageRunContext& run) {
    const auto at = run.run_folder.rfind("/ambrel-data-");
    // Without the marker in the path there is no telling which neighbours are run folders, so
    // nothing is removed.
    if (at == std::string::npos) co_return;
    std::string pattern = "ambrel-data-";
    // Twelve single-character classes match the twelve letters or digits server_run_folder takes
    // from the tag, and no longer or shorter name.
    for (int k = 0; k < 12; ++k) pattern += "[0-9A-Za-z]";
    // The script below skips this run's own folder, links, and folders of other users. When a lock
    // file exists it must be a plain file whose lock can be had at once; a folder with no lock
    // file at all is removed as well. A path is printed only after its removal succeeded, so the
    // output is the list of what went.
    const std::string lock = "\"$d/" + std::string(kRunLock) + "\"";
    // $1: the SSH user's id (expanded before sudo), $2: this run's folder.
    const std::string script =
        "for d in " + shell_quote(run.run_folder.substr(0, at)) + "/" + pattern +
        "; do [ \"$d\" != \"$2\" ] && [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ \"$(stat -c %u -- \"$d\")\" = \"$1\" ] "
        "|| continue; if [ -e " +
        lock + " ] || [ -L " + lock + " ]; then [ -f " + lock + " ] && [ ! -L " + lock + " ] && flock -n " + lock +
        " true || continue; fi; rm -rf -- \"$d\" && echo \"$d\"; done; true";
    auto removed = co_await rt::attempt_text<AppError>(
        ssh::exec_sudo(run.session, "sh -c " + shell_quote(script) + " sh \"$(id -u)\" " + shell_quote(run.run_folder),
                       "Removing what an earlier run left", run.cancel));
    if (!removed) {
        if (is_cancel(removed.failure())) fail(std::string(kCancelled));
        // Cleaning up after others is not worth failing this backup for: the run logs it and goes
        // on.
        log::target(plans::kImagesLog)->warn("Could not remove earlier work folders: {}", removed.failure());
        co_return;
    }
    LineReader lines(*removed);
    while (auto line = lines.next())
        if (!line->empty())
            run.notes.push_back("Removed " + std::string(*line) + " on the server, left by an earlier run.");
}

}  // namespace

std::string server_run_folder(std::string_view temp_dir, std::string_view tag) {
    // Trailing slashes go first, so "/var/tmp/" gives "/var/tmp/ambrel-data-..." with a single
    // slash, and "/" becomes empty and gives "/ambrel-data-...". Other functions find run folders
    // by that "/ambrel-data-" part.
    std::string folder(trim_white_space(temp_dir));
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + "/ambrel-data-" + alnum_prefix(tag, 12);
}

std::string machine_safe_name(std::string_view name) {
    // The slash of a volume name is replaced before the general clean-up: "vg0/root" goes on as
    // "vg0-root".
    std::string replaced(name);
    std::replace(replaced.begin(), replaced.end(), '/', '-');
    return backup::safe_file_stem(replaced);
}

std::string machine_snapshot_name(std::string_view tag) { return "ambrel-" + alnum_prefix(tag, 8); }

// Tag "3f9a-12bc-77de" and volume "root" give "root-ambrel3f9a12bc". remove_leftover_snapshots
// looks for this very form, so the two must change together.
std::string volume_snapshot_name(std::string_view volume, std::string_view tag) {
    return std::string(volume) + "-ambrel" + alnum_prefix(tag, 8);
}

// Lines of the leftovers file: a kind, a tab, then the names.
std::string ServerLeftovers::kvm_snapshot(std::string_view snapshot, std::string_view machine) {
    return "kvm\t" + std::string(snapshot) + "\t" + std::string(machine);
}
std::string ServerLeftovers::volume_snapshot(std::string_view group, std::string_view snapshot_volume) {
    return "lvm\t" + std::string(group) + "/" + std::string(snapshot_volume);
}
std::string ServerLeftovers::work_folder(std::string_view folder) { return "folder\t" + std::string(folder); }

void ServerLeftovers::add(std::string line) {
    // A line already noted is not added twice and costs no write. Otherwise the file is written
    // anew after each change, so it stays current even if the program ends abruptly.
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return;
    lines_.push_back(std::move(line));
    save();
}

void ServerLeftovers::remove(const std::string& line) {
    std::erase(lines_, line);
    save();
}

// A file that cannot be written costs only the accuracy of an ended run's record.
void ServerLeftovers::save() const {
    try {
        create_temp_file_beside(file_, lines_.empty() ? std::string() : join(lines_, "\n") + "\n");
    } catch (const std::exception& e) {
        log::target(plans::kImagesLog)->warn("Could not note what the run has on the server: {}", e.what());
    }
}

std::string ended_run_leftovers(std::string_view leftovers) {
    std::vector<std::string> machines, volumes, parts;
    std::string snapshot, folder;
    // Reads the lines the three functions above produce; a line of another kind, or a kvm line
    // without its second tab, is ignored. The machines of one run share a snapshot name, so a
    // single one is kept for all. A volume and a folder give "Its snapshot vg0/root-ambrel3f9a12bc
    // and its work folder /tmp/ambrel-data-... may be left on the server".
    for (const auto line : split_lines(leftovers)) {
        const auto tab = line.find('\t');
        const auto kind = line.substr(0, tab);
        const std::string rest(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
        if (kind == "kvm" && rest.find('\t') != std::string::npos) {
            snapshot = rest.substr(0, rest.find('\t'));
            machines.push_back(rest.substr(rest.find('\t') + 1));
        } else if (kind == "lvm") {
            volumes.push_back(rest);
        } else if (kind == "folder") {
            folder = rest;
        }
    }
    if (!machines.empty()) parts.push_back("snapshot " + snapshot + " of " + join(machines, ", "));
    if (!volumes.empty())
        parts.push_back(std::string(volumes.size() == 1 ? "snapshot " : "snapshots ") + join(volumes, ", "));
    if (!folder.empty()) parts.push_back("work folder " + folder);
    if (parts.empty()) return "";
    // Decides between "it" and "them": one machine, one volume or one folder alone is singular.
    const bool one = machines.size() + volumes.size() + (folder.empty() ? 0 : 1) == 1;
    std::string text = "Its " + join(parts, " and its ") + " may be left on the server; the next backup " +
                       (machines.empty() ? "removes " : "merges and removes ") + (one ? "it" : "them");
    // With several kinds left, the advice by hand is for the most pressing one: a machine still
    // writing to an overlay comes before a volume snapshot, and a folder alone needs no command.
    if (!machines.empty()) return text + " (by hand: virsh blockcommit <machine> <disk> --active --pivot).";
    if (!volumes.empty()) return text + " (by hand: lvremove).";
    return text + ".";
}

std::vector<std::string> distinct_machine_folders(const std::vector<std::string>& entries,
                                                  const plans::EntryFolders& remembered) {
    return plans::distinct_entry_folders(entries, machine_safe_name, remembered);
}

// Keeps the first of equal entries and the order of the list. Entries are compared with the ones
// already kept, so moving them out of the input does no harm.
std::vector<std::string> unique_entries(std::vector<std::string> entries) {
    std::vector<std::string> out;
    for (std::string& entry : entries)
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    return out;
}

std::vector<std::pair<std::string, std::string>> disk_formats(std::string_view definition) {
    std::vector<std::pair<std::string, std::string>> formats;
    pugi::xml_document doc;
    if (!doc.load_buffer(definition.data(), definition.size(), pugi::parse_default & ~pugi::parse_doctype))
        return formats;
    // CD-ROM and floppy drives are left out. A disk element without a device attribute counts as a
    // disk, and one without a driver type as raw. The target, such as "vda", is the key
    // pack_machine_disks looks formats up by.
    for (pugi::xml_node disk : doc.child("domain").child("devices").children("disk")) {
        std::string device = disk.attribute("device").as_string("disk");
        std::string target = disk.child("target").attribute("dev").as_string();
        if (device != "disk" || target.empty()) continue;
        formats.emplace_back(target, disk.child("driver").attribute("type").as_string("raw"));
    }
    return formats;
}

// Names the system-wide hypervisor, so the answer does not depend on the default connection of the
// user who runs it. Callers must quote the names they put into the arguments.
std::string virsh(std::string_view arguments) { return "virsh -c qemu:///system " + std::string(arguments); }

std::string build_diskspec_args(const std::vector<SnapshotOverlay>& overlays) {
    std::string out;
    for (const SnapshotOverlay& o : overlays) {
        std::string file;
        // virsh splits this argument at commas and reads a doubled one as part of the value:
        // "/vm/a,b.img" is passed as "/vm/a,,b.img".
        for (char c : o.file) file += c == ',' ? std::string(",,") : std::string(1, c);
        out += " --diskspec " + shell_quote(o.target + ",snapshot=external,file=" + file);
    }
    return out;
}

std::vector<std::string> lines_after_dashes(std::string_view output) {
    std::vector<std::string> lines;
    // The column titles above the dashes are skipped without being read, so their language does
    // not matter. Output without a line of dashes gives no lines.
    bool after = false;
    LineReader reader(output);
    while (auto line = reader.next()) {
        if (after)
            lines.emplace_back(*line);
        else if (trim_white_space(*line).starts_with("---"))
            after = true;
    }
    return lines;
}

std::vector<DiskRow> parse_domblklist_rows(std::string_view output) {
    std::vector<DiskRow> rows;
    for (const std::string& line : lines_after_dashes(output)) {
        // The columns are type, device, target and source. A "-" as source is a drive with nothing
        // in it. The source is joined from the fourth word on, so "file disk vda /vm/my disk.img"
        // gives "/vm/my disk.img".
        const auto f = split_ascii_words(line);
        if (f.size() >= 4 && f[1] == "disk" && f[3] != "-")
            rows.push_back({std::string(f[0]), std::string(f[2]), words_from(f, 3)});
    }
    return rows;
}

std::optional<double> parse_qemu_img_progress(std::string_view text) {
    // qemu-img overwrites its progress in place, so one chunk may hold several readings, and the
    // search from the end finds the latest: "(12.50/100%) (13.51/100%)" gives 13.51. A chunk that
    // cuts a reading before its end gives an older one or nothing.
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
        const auto f = split_ascii_words(line);
        // The first column, the id, is dropped. The state may be two words: "- web shut off" gives
        // the machine "web" in state "shut off".
        if (f.size() >= 3) rows.push_back({std::string(f[1]), words_from(f, 2)});
    }
    return rows;
}

std::vector<VolumeRow> parse_lvs_rows(std::string_view output) {
    std::vector<VolumeRow> rows;
    LineReader lines(output);
    while (auto read = lines.next()) {
        const auto f = bar_fields(trim_white_space(*read));
        // An attribute field that starts with "s" is a snapshot, and with "S" one being merged.
        // Neither is offered for backup; volumes that have snapshots start with another letter and
        // stay.
        if (f.size() < 4 || f[3].starts_with('s') || f[3].starts_with('S')) continue;
        rows.push_back({f[0] + "/" + f[1], f[2]});
    }
    return rows;
}

rt::awaitable<void> create_server_temp_dir(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel) {
    // Named as well, the work folder around it is made 0700 too (-m covers only the named folders).
    std::string command = "mkdir -p -m 700 ";
    // A folder directly below "/" has no parent to name.
    if (auto slash = folder.rfind('/'); slash != std::string::npos && slash > 0)
        command += shell_quote(folder.substr(0, slash)) + " ";
    command += shell_quote(folder);
    ExecOutput out = co_await ssh::exec(session, command, std::nullopt, 60s, std::move(cancel));
    if (out.exit_status != 0u)
        fail(command_failure_text(out, "Creating " + folder) + " Choose a temporary folder the SSH user can write to.");
}

rt::awaitable<void> pack_image_on_server(ssh::SshSession& session, std::string source, std::string format,
                                         std::string image, std::string label, bool force_share,
                                         ssh::CancelCheck cancel, ImageProgress progress) {
    // The format comes from format_option, never from qemu-img's own probing. With -U the image is
    // opened although a running guest holds it, which a live machine's disk needs; -c compresses,
    // and -p prints the progress read below.
    auto [command, input] = ssh::sudo_wrap(session, "qemu-img convert -p " + format_option(format, label) +
                                                        std::string(force_share ? "-U " : "") + "-c -O qcow2 " +
                                                        shell_quote(source) + " " + shell_quote(image));
    const std::string step = "Packing " + label;
    report(progress, step, 0, 100);
    auto sink = [&](std::string_view chunk) {
        // A negative value must not reach the conversion to an unsigned number, so it is reported
        // as 0. Chunks without a reading are passed over.
        if (auto percent = parse_qemu_img_progress(lossy_utf8(chunk)))
            report(progress, step, *percent > 0 ? static_cast<std::uint64_t>(*percent) : 0, 100);
    };
    ExecOutput out = co_await ssh::exec(session, command, input, 43200s, std::move(cancel), sink);
    if (out.exit_status != 0u) fail(command_failure_text(out, step));
}

rt::awaitable<void> take_ownership_on_server(ssh::SshSession& session, std::string folder, ssh::CancelCheck cancel) {
    // Files packed through sudo belong to root. They are handed to the SSH user before
    // checksum_images_on_server, which reads them and writes its list without sudo. Without sudo
    // they already belong to that user.
    if (!session.sudo()) co_return;
    co_await ssh::exec_sudo(session, "chown -R \"$(id -u):$(id -g)\" " + shell_quote(folder), "Taking over the images",
                            std::move(cancel));
}

rt::awaitable<std::uint64_t> checksum_images_on_server(ssh::SshSession& session, std::string folder,
                                                       ssh::CancelCheck cancel) {
    // The last line of du is the total in bytes, such as "1234567 total", and its first word is
    // the result; the checksum list, written just before, is part of it. An unreadable total gives
    // 0, not a failure.
    ExecOutput out = co_await ssh::exec(
        session, "cd " + shell_quote(folder) + " && sha256sum -- * > SHA256SUMS && du -cb -- * | tail -n 1",
        std::nullopt, 43200s, std::move(cancel));
    if (out.exit_status != 0u) fail(command_failure_text(out, "Computing the checksums"));
    const auto words = split_ascii_words(out.stdout_bytes, 1);
    co_return words.empty() ? 0 : read_u64(words[0]).value_or(0);
}

rt::awaitable<void> remove_server_run_folder(ssh::SshSession& session, std::string run_folder) {
    // This deletes with root's rights, so a path without the run folder's marker is refused. No
    // cancel check is passed, as the removal is also wanted after a cancel, and a failure is only
    // logged.
    if (run_folder.find("/ambrel-data-") == std::string::npos) co_return;
    try {
        co_await ssh::exec_sudo(session, "rm -rf -- " + shell_quote(run_folder), "Cleaning up");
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
        // The list cannot contain its own checksum, and one from an earlier call must not be
        // counted as an image.
        if (name != "SHA256SUMS") names.push_back(name);
    }
    // A directory is listed in no fixed order; sorting makes the list the same each time.
    std::sort(names.begin(), names.end());
    std::string list;
    std::vector<char> buffer(1 << 20);
    for (const std::string& name : names) {
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) continue;
        Sha256 digest;
        while (in) {
            // The last read usually comes up short and sets the stream's failure state, but its
            // bytes still count, so the digest takes what gcount reports. Only bad() afterwards
            // tells a real read error from the end of the file.
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (in.bad()) throw AppError::io("Could not read " + (folder / name).string());
        list += digest.hex() + "  " + name + "\n";
    }
    create_private_file(folder / "SHA256SUMS");
    std::ofstream out(folder / "SHA256SUMS", std::ios::binary | std::ios::trunc);
    out << list;
    // Closed before the check, so that a failure to write out the last buffered bytes is seen.
    out.close();
    if (!out) throw AppError::io("Could not write " + (folder / "SHA256SUMS").string());
}

namespace {

// Merges each overlay back into its disk and removes its file; the disks that could not be merged,
// each with its overlay and why. Without a cancel check it runs to its end whatever happened.
rt::awaitable<std::vector<std::string>> merge_overlays(ImageRunContext& run, const std::string& machine,
                                                       const std::vector<SnapshotOverlay>& overlays,
                                                       ssh::CancelCheck cancel) {
    std::vector<std::string> failed;
    for (const SnapshotOverlay& o : overlays) {
        // blockcommit copies the overlay's blocks into the disk below it and, with --pivot,
        // switches the running machine back to that disk. One failed disk does not stop the others
        // from being merged.
        auto merged = co_await rt::attempt_text<std::exception>(ssh::exec_sudo(
            run.session,
            virsh("blockcommit " + shell_quote(machine) + " " + shell_quote(o.target) + " --active --pivot --wait"),
            "Merging the snapshot", cancel));
        if (!merged) {
            // The overlay file is left in place here: the machine still writes to it, and it holds
            // the only copy of the newest data.
            failed.push_back(o.target + " (" + o.file + "): " + merged.failure());
            continue;
        }
        // The machine no longer uses the file, so a failed removal only costs space and its result
        // is ignored.
        co_await rt::attempt_text<std::exception>(
            ssh::exec_sudo(run.session, "rm -f -- " + shell_quote(o.file), "Removing"));
    }
    co_return failed;
}

// Merges the snapshots an earlier run left the machine writing to (it ended before it merged
// them), so this run packs the disks themselves and leaves the machine on them.
rt::awaitable<void> merge_leftover_overlays(ImageRunContext& run, const std::string& machine, bool live,
                                            const std::vector<DiskRow>& rows) {
    std::vector<const DiskRow*> left;
    for (const DiskRow& row : rows)
        if (is_leftover_overlay(row)) left.push_back(&row);
    if (left.empty()) co_return;
    std::vector<std::string> named;
    for (const DiskRow* row : left) named.push_back(row->target + " (" + row->source + ")");
    // An active commit needs a running machine. Packing the disks below the overlays instead would
    // silently miss what was written since, so the backup stops with advice.
    if (!live)
        fail(machine + " is still on snapshot files an earlier backup left: " + join(named, "; ") +
             ". Start it and merge them with virsh blockcommit " + machine + " <disk> --active --pivot.");
    std::vector<SnapshotOverlay> overlays;
    for (const DiskRow* row : left) overlays.push_back({row->target, row->source});
    const auto failed = co_await merge_overlays(run, machine, overlays, run.cancel);
    if (!failed.empty())
        fail("IMPORTANT: virtual machine " + machine +
             " still writes to snapshot files an earlier backup left: " + join(failed, "; ") +
             ". Merge them on the host with virsh blockcommit " + machine + " <disk> --active --pivot.");
    run.notes.push_back(machine + ": merged the snapshot files an earlier backup left: " + join(named, "; ") + ".");
}

// Packs each disk on the server into "<target>.qcow2" in `folder`, in the format its definition
// names (raw when it names none); stops at the first failure.
rt::awaitable<void> pack_machine_disks(ImageRunContext& run, const std::string& machine, const std::string& folder,
                                       const std::vector<DiskRow>& rows,
                                       const std::vector<std::pair<std::string, std::string>>& formats) {
    for (const DiskRow& row : rows) {
        // The format is looked up by target name, as the definition and the disk list share no
        // other key.
        std::string format = "raw";
        for (const auto& [target, named] : formats)
            if (target == row.target) {
                format = named;
                break;
            }
        // The sources were read before the snapshot, so they name the disks beneath the overlays,
        // which no longer change while they are packed. The running machine still has them open,
        // hence the shared access.
        co_await pack_image_on_server(run.session, row.source, format, folder + "/" + row.target + ".qcow2",
                                      machine + " " + row.target, true, run.cancel, run.progress);
    }
}

// Takes the live snapshot `create` asks for with the guest's file systems frozen, or else without
// (no guest agent); whether they were frozen. A cancel is not retried.
rt::awaitable<bool> take_live_snapshot(ImageRunContext& run, const std::string& create, const std::string& machine) {
    // A failure with --quiesce is taken as a missing guest agent and the same command is tried
    // without it; any other cause shows up again there and is thrown with its own text. The caller
    // turns false into a note for the user.
    auto quiesced = co_await rt::attempt<AppError>(sudo_exec(run, create + " --quiesce", "Snapshot"));
    if (quiesced) co_return true;
    if (is_cancel(quiesced.failure())) throw quiesced.failure();
    co_await sudo_exec(run, create, "Taking a snapshot of " + machine);
    co_return false;
}

}  // namespace

// Backs up one machine into its folder and returns the size on the server. Disks and definition
// are read first, since after the snapshot both would name the overlays. A machine that is neither
// running nor paused is packed without a snapshot.
rt::awaitable<std::uint64_t> back_up_kvm_machine(ImageRunContext& run, std::string machine, std::string name) {
    refuse_option_like(machine, "Virtual machine");
    const std::string folder = run.run_folder + "/" + name;
    const std::string snapshot = machine_snapshot_name(run.tag);
    const std::string q = shell_quote(machine);
    const std::string taken = ServerLeftovers::kvm_snapshot(snapshot, machine);

    // The run folder must exist before the snapshot, as the overlays of block disks are created
    // inside it.
    co_await make_machine_folder(run, folder);
    co_await remove_ended_run_folders(run);
    std::string state(trim_white_space(co_await sudo_exec(run, virsh("domstate " + q), "Reading " + machine)));
    // A paused machine counts as live: its disks are open and it may be resumed at any moment.
    const bool live = state == "running" || state == "paused";
    auto read_rows = [&]() -> rt::awaitable<std::vector<DiskRow>> {
        co_return parse_domblklist_rows(
            co_await sudo_exec(run, virsh("domblklist --details " + q), "Reading the disks of " + machine));
    };
    auto rows = co_await read_rows();
    if (std::any_of(rows.begin(), rows.end(), is_leftover_overlay)) {
        co_await merge_leftover_overlays(run, machine, live, rows);
        // Read again, because after the merge the machine is back on its own disks and the old
        // rows still name the overlays.
        rows = co_await read_rows();
    }
    for (const DiskRow& row : rows)
        if (row.type != "file" && row.type != "block")
            fail("Disk " + row.target + " of " + machine + " is a " + row.type +
                 " disk (Ceph or network storage); only file and block disks can be packed over SSH.");
    if (rows.empty()) fail(machine + " has no disk to back up.");

    auto [dump, dump_input] = ssh::sudo_wrap(run.session, virsh("dumpxml " + q));
    ExecOutput xml = co_await ssh::exec(run.session, dump, dump_input, 120s, run.cancel);
    if (xml.exit_status != 0u) fail(command_failure_text(xml, "Reading the definition of " + machine));
    const auto formats = disk_formats(xml.stdout_bytes);

    // The overlay of a file disk goes beside it: "/vm/web.img" gets "/vm/web.img.ambrel-3f9a12bc".
    // A block disk has no folder of its own for files, so its overlay goes into the machine's work
    // folder.
    std::vector<SnapshotOverlay> overlays;
    for (const DiskRow& row : rows)
        overlays.push_back({row.target, row.type == "file" ? row.source + "." + snapshot
                                                           : folder + "/" + row.target + ".overlay.qcow2"});
    if (live) {
        report(run.progress, "Snapshot of " + machine, 0, 0);
        // Disks only, without the memory; all disks switch together or none does; and libvirt
        // keeps no record of the snapshot, so merging the overlays is all it takes to undo it.
        std::string create = virsh("snapshot-create-as " + q + " " + shell_quote(snapshot) +
                                   " --disk-only --atomic --no-metadata" + build_diskspec_args(overlays));
        // Noted before it is asked for: the program may end while the server makes it.
        co_await mark_left(run, taken, true);
        // When no snapshot came about, the note is taken back before the failure goes on.
        const bool frozen = co_await rt::undone_on_failure(take_live_snapshot(run, create, machine),
                                                           [&] { return mark_left(run, taken, false); });
        if (!frozen)
            run.notes.push_back(machine +
                                ": file systems were not frozen (no qemu-guest-agent); the image is "
                                "crash-consistent.");
    }

    // The failure is held, not thrown, so that the merge below is reached in any case.
    auto packed = co_await rt::attempt_text<std::exception>(pack_machine_disks(run, machine, folder, rows, formats));

    if (live) {
        // The merge runs even after a cancel or any failure: the machine must not stay on its overlays.
        report(run.progress, "Merging the snapshot of " + machine, 0, 0);
        const ssh::CancelCheck whatever_happened;
        const auto failed = co_await merge_overlays(run, machine, overlays, whatever_happened);
        // If a disk is still on its overlay, the note stays, so that the record goes on naming the
        // snapshot.
        if (failed.empty()) co_await mark_left(run, taken, false);
        if (!failed.empty()) {
            // This outranks a failure of the packing: a machine left on its overlays needs someone
            // to act.
            fail("IMPORTANT: virtual machine " + machine +
                 " still writes to its snapshot files: " + join(failed, "; ") +
                 ". Merge them on the host with virsh blockcommit " + machine + " <disk> --active --pivot.");
        }
    }
    if (!packed) fail(packed.failure());

    // Sent through standard input, so the definition needs no quoting and no room on a command
    // line. It is the text read before the snapshot, with the machine's own disks in it.
    ExecOutput saved = co_await ssh::exec(run.session, "cat > " + shell_quote(folder + "/domain.xml"), xml.stdout_bytes,
                                          60s, run.cancel);
    if (saved.exit_status != 0u) fail(command_failure_text(saved, "Saving domain.xml"));
    co_await take_ownership_on_server(run.session, folder, run.cancel);
    co_return co_await checksum_images_on_server(run.session, folder, run.cancel);
}

namespace {

// Streams the snapshot device through dd into the writer's channel.
rt::awaitable<void> read_volume(ImageRunContext& run, const std::string& volume, const std::string& device,
                                std::uint64_t size, ChunkChannel& channel) {
    auto [command, input] = ssh::sudo_wrap(run.session, "dd if=" + shell_quote(device) + " bs=4M status=none");
    const std::string label = "Packing " + volume;
    auto streamed = co_await rt::attempt_text<std::exception>(ssh::stream_stdout(
        run.session, command, input, run.cancel,
        [&](std::string& chunk, std::chrono::milliseconds wait) {
            // A full channel makes the sender hold the chunk and offer it again, so a slow writer
            // slows the server down instead of filling memory. When the writer has gone, the
            // stream ends early.
            switch (channel.offer(chunk, wait)) {
            case ChunkChannel::Offer::Taken: return ssh::SendResult::Sent;
            case ChunkChannel::Offer::Full: return ssh::SendResult::Full;
            default: return ssh::SendResult::Gone;
            }
        },
        [&](std::uint64_t bytes) { report(run.progress, label, bytes, size); }, volume));
    if (!streamed) fail(streamed.failure());
    // A snapshot that runs out of space becomes unreadable and dd fails on it, which is why the
    // text suggests more room.
    if (streamed->exit_status != 0u)
        fail(command_failure_text(*streamed, "Reading " + volume) +
             " If the volume changes a lot during the backup, give the snapshot more space.");
}

// The snapshot device streamed into a local image; the image's length.
rt::awaitable<std::uint64_t> stream_volume(ImageRunContext& run, const std::string& volume, const std::string& device,
                                           std::uint64_t size, const std::filesystem::path& image) {
    ImagePipeline<std::string> pipeline;
    const ImageWriter write = run.write_image;
    // Uses the run's own image writer when it has one. The default writer is told the volume's
    // size and fails when the stream brings more or fewer bytes, so a cut-off read cannot pass as
    // a whole image.
    pipeline.write = [&](ChunkChannel& chunks) {
        return write ? write(image, size, chunks) : write_streamed_image(image, size, chunks);
    };
    pipeline.read = [&](ChunkChannel& chunks) { return read_volume(run, volume, device, size, chunks); };
    pipeline.writer_failed = [&](const std::exception& e) {
        return AppError::sync("Packing " + volume + " failed: " + error_chain_text(e));
    };
    co_return co_await run_image_pipeline(pipeline);
}

// The snapshot packed on the server, or streamed into the local folder where the server has no
// qemu-img: the size on the server, nullopt when packed here. Throws with the user's text.
rt::awaitable<std::optional<std::uint64_t>> pack_volume(ImageRunContext& run, const std::string& volume,
                                                        const std::string& name, const std::string& device,
                                                        std::uint64_t size, const std::filesystem::path& local_folder) {
    // Packing on the server sends only the compressed image over the network later; the local way
    // sends the whole volume. The answer is the exit status alone.
    ExecOutput probe = co_await ssh::exec(run.session, "command -v qemu-img", std::nullopt, 30s, run.cancel);
    if (probe.exit_status == 0u) {
        const std::string folder = run.run_folder + "/" + name;
        co_await make_machine_folder(run, folder);
        // A volume is raw by nature. Shared access is not asked for, as no guest has the new
        // snapshot open.
        co_await pack_image_on_server(run.session, device, "raw", folder + "/" + name + ".qcow2", volume, false,
                                      run.cancel, run.progress);
        co_await take_ownership_on_server(run.session, folder, run.cancel);
        co_return co_await checksum_images_on_server(run.session, folder, run.cancel);
    }
    co_await stream_volume(run, volume, device, size, local_folder / (name + ".qcow2"));
    // Reading the images again for their checksums takes long, so it runs on a blocking thread.
    co_await rt::run_blocking([&] { sha256_files(local_folder); });
    run.notes.push_back(volume + " was packed on this computer (no qemu-img on the server).");
    co_return std::nullopt;
}

// Snapshots of the volume that an earlier run of this program left (it ended before it removed
// them): they fill up, break, and slow the volume down, so they go before a new one is made. A
// volume that only bears such a name (no snapshot, or of another volume) is left, with a note.
rt::awaitable<void> remove_leftover_snapshots(ImageRunContext& run, const std::string& volume, const std::string& group,
                                              const std::string& name, const std::string& ours) {
    auto listed = co_await rt::attempt_text<AppError>(
        sudo_exec(run, "lvs --noheadings --separator '|' -o lv_name,origin,lv_attr " + shell_quote(group),
                  "Reading the volumes of " + group));
    if (!listed) {
        if (is_cancel(listed.failure())) fail(std::string(kCancelled));
        log::target(plans::kImagesLog)
            ->warn("Could not look for earlier snapshots of {}: {}", volume, listed.failure());
        // Not being able to look is no reason to skip the backup, unless the user cancelled.
        co_return;
    }
    LineReader rows(*listed);
    while (auto row = rows.next()) {
        const auto fields = bar_fields(trim_white_space(*row));
        // The snapshot name of this run is left out, and so is any name that is not the volume's
        // own followed by the mark and eight letters or digits.
        if (fields.size() < 3 || fields[0] == ours || !is_tagged(fields[0], name + "-ambrel")) continue;
        const std::string left = group + "/" + std::string(fields[0]);
        // The name alone does not justify a forced removal: the volume must come from this one and
        // be a snapshot. "root-ambrel3f9a12bc|root|swi-a-s---" is removed for vg0/root, while
        // "root-ambrel3f9a12bc||-wi-a-----" is left.
        if (fields[1] != name || (!fields[2].starts_with('s') && !fields[2].starts_with('S'))) {
            log::target(plans::kImagesLog)->warn("{} is named like a snapshot of {} but is none; left", left, volume);
            run.notes.push_back(volume + ": " + left +
                                " has the name of a snapshot this program makes but is no snapshot of " + volume +
                                "; it was left as it is.");
            continue;
        }
        auto removed = co_await rt::attempt_text<AppError>(
            sudo_exec(run, "lvremove -f " + shell_quote(left), "Removing the snapshot " + left));
        if (removed) {
            run.notes.push_back(volume + ": removed the snapshot " + left + " that an earlier backup left.");
            continue;
        }
        if (is_cancel(removed.failure())) fail(std::string(kCancelled));
        run.notes.push_back(volume + ": the snapshot " + left + " that an earlier backup left could not be removed (" +
                            removed.failure() + "). Remove it on the server with lvremove.");
    }
}

}  // namespace

// Backs up one volume from a temporary snapshot. The result is the size on the server, or nullopt
// when the image was packed into the local folder. The snapshot's removal is attempted before any
// packing failure is thrown.
rt::awaitable<std::optional<std::uint64_t>> back_up_lvm_volume(ImageRunContext& run, std::string volume,
                                                               std::string folder_name,
                                                               std::filesystem::path local_folder) {
    std::size_t slash = volume.find('/');
    if (slash == std::string::npos) fail("Enter each volume as group/volume, such as vg0/root.");
    const std::string group = volume.substr(0, slash), name = volume.substr(slash + 1);
    // Both halves are checked, as each becomes the start of an argument: the group alone for lvs,
    // and the volume's name for the snapshot given to lvcreate.
    refuse_option_like(group, "Volume");
    refuse_option_like(name, "Volume");
    const std::string snapshot = volume_snapshot_name(name, run.tag);
    const std::string device = "/dev/" + group + "/" + snapshot;

    // In bytes and without a unit, so 10 GiB arrives as "10737418240" and can be read exactly. The
    // writer and the progress display both depend on this number.
    std::string size_text(trim_white_space(co_await sudo_exec(
        run, "lvs --noheadings --units b --nosuffix -o lv_size " + shell_quote(volume), "Reading volume " + volume)));
    auto size = read_u64(size_text);
    if (!size) fail("The size of " + volume + " could not be read.");
    co_await remove_leftover_snapshots(run, volume, group, name, snapshot);
    co_await remove_ended_run_folders(run);

    report(run.progress, "Snapshot of " + volume, 0, 0);
    // Noted before it is asked for: the program may end while the server makes it.
    const std::string taken = ServerLeftovers::volume_snapshot(group, snapshot);
    co_await mark_left(run, taken, true);
    // The size given here is the room for blocks that change while the snapshot exists, not the
    // size of the volume. If the command fails, the note is taken back.
    co_await rt::undone_on_failure(
        sudo_exec(run,
                  "lvcreate --snapshot --size " + shell_quote(trim_white_space(run.snapshot_size)) + " --name " +
                      shell_quote(snapshot) + " " + shell_quote(volume),
                  "Taking a snapshot of " + volume),
        [&] { return mark_left(run, taken, false); });

    // Whatever ends the packing (a failure of any kind, a cancel), the snapshot goes next: left
    // behind it fills up and breaks.
    auto packed =
        co_await rt::attempt_text<std::exception>(pack_volume(run, volume, folder_name, device, *size, local_folder));
    // Runs without the cancel check, so a cancelled run removes its snapshot too.
    auto removed = co_await rt::attempt_text<std::exception>(ssh::exec_sudo(
        run.session, "lvremove -f " + shell_quote(group + "/" + snapshot), "Removing the snapshot of " + volume));
    if (!removed) {
        // With two failures the packing's comes first, as the cause, and the removal is added to
        // it. Its final full stop is dropped because the sentence goes on with one of its own. The
        // note stays in the record in both cases.
        if (!packed) {
            std::string removal = removed.failure();
            if (removal.ends_with('.')) removal.pop_back();
            fail(packed.failure() + " Also: " + removal + ". Remove " + group + "/" + snapshot +
                 " on the server with lvremove.");
        }
        fail(removed.failure() + " Remove " + group + "/" + snapshot +
             " on the server with lvremove before it fills up.");
    }
    co_await mark_left(run, taken, false);
    if (!packed) fail(packed.failure());
    co_return *packed;
}

// Returns a reference into the connection, which must outlive its use. A connection of another
// kind is refused, as it has no SSH sign-in.
const plans::SftpKind& server_sign_in(const plans::Connection& connection) {
    const auto* sftp = std::get_if<plans::SftpKind>(&connection.kind);
    if (!sftp) fail("Choose an SFTP connection: its SSH sign-in reaches the server.");
    return *sftp;
}

rt::awaitable<ssh::SshSession> open_server_session(const plans::Connection& connection,
                                                   std::optional<std::string> secret, bool sudo) {
    const auto& sftp = server_sign_in(connection);
    const ssh::SshTarget target{sftp.host, sftp.port, sftp.user, sftp.key_file, sftp.host_keys};
    co_return co_await ssh::open(target, std::move(secret), sudo);
}

rt::awaitable<std::vector<VmRow>> list_kvm_machines(ssh::SshSession& session) {
    co_return parse_vm_list_rows(co_await ssh::exec_sudo(session, virsh("list --all"), "Listing the virtual machines"));
}

rt::awaitable<std::vector<VolumeRow>> list_lvm_volumes(ssh::SshSession& session) {
    // parse_lvs_rows reads the columns by position, so their order here must stay group, name,
    // size, attributes.
    co_return parse_lvs_rows(co_await ssh::exec_sudo(
        session, "lvs --noheadings --separator '|' --units g -o vg_name,lv_name,lv_size,lv_attr",
        "Listing the volumes"));
}

}  // namespace av::sources
