// Two computers for encrypted destinations: each a storage folder with its own plan store and its
// own (portable, so empty) secret store, sharing one App with moto profiles. Places: a local
// folder, a folder on the SFTP peer, a bucket folder on moto.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/restores/key_import.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/encrypted_files.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "moto_profiles_fixture.hpp"
#include "sftp_peer.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace av::test {

namespace fs = std::filesystem;

// Creates the parent folders first and replaces whatever the file held. The stream is a temporary,
// so it is closed by the end of the statement and the next reader sees the whole text.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Relative path -> content of every file below `root`.
inline std::map<std::string, std::string> file_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Folders are skipped, so trees that differ only in empty folders compare equal. A missing
    // `root` throws.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    return out;
}

// Runs the task to its end and drops its result. Only AppError is turned into text; other
// exceptions go on to gtest and fail the test.
template <typename T>
std::string error_of(rt::awaitable<T> task) {
    try {
        rt::block_on(std::move(task));
    } catch (const AppError& e) {
        return e.text();
    }
    return "(no error)";
}

// One computer: a storage folder with its plan store, secrets and run state.
struct Computer {
    // Declared first because the service is built on this folder and `runs` on the service.
    // Members are destroyed in reverse, so the folder goes last.
    TempDir dir;
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);

    // Hands out a copy, so a list taken before a run can be compared with one taken after it.
    std::vector<plans::Repository> repositories() {
        return service->with_store([](plans::SyncStore& s) { return s.data().repositories; });
    }
    // Keys are filed under the repository's id, not its place, so a key can be gone while the
    // record is still there.
    bool has_key(const std::string& id) { return service->secrets().has_secret(plans::backup_key_name(id)); }
    std::string key(const std::string& id) { return service->secrets().read_secret(plans::backup_key_name(id)); }
    void save_connection(const plans::Connection& c) {
        service->with_store([&](plans::SyncStore& s) { plans::store_save_connection(s, c); });
    }
};

class EncryptedRunsTest : public MotoProfilesTest {
protected:
    // gtest builds a new fixture for each test, so a test that points AMBREL_RESTIC elsewhere does
    // not affect the next one built on this fixture.
    EncryptedRunsTest() {
        // The engines the build placed beside the program, whatever folder this test runs from.
        ::setenv("AMBREL_RCLONE", (av::test::binary_dir() / "ambrel-rclone").c_str(), 1);
        ::setenv("AMBREL_RESTIC", (av::test::binary_dir() / "ambrel-restic").c_str(), 1);
        add_profile("moto");
        make_bucket("backups");
        // These 25 files and binary.bin below make the 26 that the tests count.
        make_tree(work / "src", 25);
        // The length is given because the text starts with a NUL, which would otherwise end it at
        // once: 4 escaped bytes, 7 for " binary" and the literal's closing NUL make 12.
        write_file(work / "src/d3/binary.bin", std::string("\0\x01\xff\xfe binary", 12));
    }

    // File 7 becomes d2/f7.txt holding "file 7"; a count of 25 puts five files in each of d0 to
    // d4.
    static void make_tree(const fs::path& root, int count) {
        for (int i = 0; i < count; ++i)
            write_file(root / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt"),
                       "file " + std::to_string(i) + "\n");
    }

    // A place of the kind named: "local", "sftp" or "storage"; `name` keeps places of one test apart.
    plans::Place place(const std::string& kind, const std::string& name) {
        if (kind == "local") return plans::LocalFolder{(work / name).string()};
        if (kind == "storage") return plans::AmbrelPlace{"moto", "backups", name};
        auto& sftp = SftpPeer::shared();
        auto connection = sftp.connection();
        // The fixed id is what the ConnectionFolder below refers to. Each computer has its own
        // store, so both get the connection, or the second could not resolve the place.
        connection.id = "sftp-1";
        connection.name = "Backup server";
        one.save_connection(connection);
        two.save_connection(connection);
        return plans::ConnectionFolder{"sftp-1", (sftp.root() / name).string()};
    }

    // Plan and target ids are the same in each call, so successive runs belong to one destination
    // of one plan; only the run id moves on. The target goes in twice: in the plan's list and as
    // the destination to run.
    runs::RunContext run_context(Computer& computer, const plans::Place& destination, plans::Engine engine) {
        runs::RunContext ctx;
        ctx.app = &app;
        ctx.runs = computer.runs;
        ctx.plan.id = "plan-1";
        ctx.plan.spec.name = "Documents";
        ctx.plan.spec.source = plans::LocalFolder{(work / "src").string()};
        plans::Target target;
        target.id = "main";
        target.destination = destination;
        target.engine = engine;
        target.encrypt_files = engine == plans::Engine::Files;
        ctx.plan.spec.targets = {target};
        ctx.destination = target;
        ctx.run_id = "run-" + std::to_string(++run_count);
        // Held by pointer, so a copy of the context still sees a cancel set through the first one.
        ctx.cancel = std::make_shared<backup::CancelSource>();
        ctx.started_at = unix_now_secs();
        return ctx;
    }

    // A refused destination comes back as a Failed record with a message, not as an exception. A
    // test that wants the record in the history stores it there itself.
    plans::RunRecord snapshot_run(Computer& computer, const plans::Place& destination) {
        return rt::block_on(runs::run_encrypted_destination(
            (work / "src").string(), run_context(computer, destination, plans::Engine::Encrypted), false));
    }

    // The key file a user saves for a repository of `computer`.
    fs::path save_key_file(Computer& computer, const plans::Repository& record) {
        plans::KeyFileRepository where;
        where.format = record.format == plans::RepositoryFormat::Files ? "files" : "snapshots";
        where.plain_folder_names = record.plain_folder_names;
        // Neither the profile id nor the connection id goes into the file, as both belong to one
        // computer's settings; the importing side supplies them with the place it picks.
        if (const auto* storage = std::get_if<plans::AmbrelPlace>(&record.place)) {
            where.kind = "storage";
            where.bucket = storage->bucket;
            where.prefix = storage->prefix;
        } else if (const auto* local = std::get_if<plans::LocalFolder>(&record.place)) {
            where.kind = "local";
            where.path = local->path;
        } else {
            where.kind = "server";
            where.path = std::get<plans::ConnectionFolder>(record.place).path;
        }
        auto path = work / ("key-" + record.id + ".ambrelkey");
        plans::write_key_file(path, plans::new_key_file(record.name, where, computer.key(record.id)));
        return path;
    }

    // The place a user picks when importing: the profile only for a bucket.
    static plans::Place import_place(const plans::Place& place) {
        // Bucket and prefix stay empty, so a matching place after the import shows that they came
        // from the key file.
        if (const auto* storage = std::get_if<plans::AmbrelPlace>(&place))
            return plans::AmbrelPlace{storage->profile_id, "", ""};
        return place;
    }

    // Counts all such events recorded so far, so a test compares the number from before a step
    // with the one after it.
    int sync_changed_events() const {
        int n = 0;
        for (const auto& [event, payload] : shell->snapshot()) n += event == "sync-changed";
        return n;
    }

    TempDir work;
    Computer one;
    Computer two;
    // Shared by both computers, so no two contexts of one test carry the same run id.
    int run_count = 0;
};

}  // namespace av::test
