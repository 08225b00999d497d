// The rclone run loop against the real rclone (and a small stand-in where the child's own view is
// what matters): locating, the private configuration file, the environment, cancel, time limit,
// obscured passwords, listings, copies with their verification and run markers, crypt remotes.
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "engines_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace av::backup {
namespace {
namespace fs = std::filesystem;
using test::EngineTest;
using test::write_text;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // No value means the variable is unset for the scope, which differs from setting it to "". The
    // old value is copied before the change, since the pointer from getenv may not survive setenv.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left empty. Scopes on the same
    // name may nest: they end in reverse order, so each one puts back what it found.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A stand-in rclone that answers "version" and then shows what it was given.
fs::path write_stub(const fs::path& dir, const std::string& version_line, const std::string& body) {
    // The engine's version is checked as part of a run, so the stub has to answer that first and
    // leave before `body`. `body` therefore sees only the real command. The version line stands in
    // single quotes in the script and must not contain one.
    auto path = dir / "stub-rclone";
    write_text(path, "#!/bin/sh\nif [ \"$1\" = version ]; then echo '" + version_line + "'; exit 0; fi\n" + body);
    // Without the execute bit the script could not be started.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Runs until `ready` holds (checked every few milliseconds), at most 60 s.
template <typename F>
bool wait_until(F ready) {
    // The deadline turns a condition that never comes true into a false result, which the caller
    // can assert on, instead of a test that hangs.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(EngineTest, LocatingSkipsEmptyFilesFoldersAndMissingPaths) {
    auto empty_dir = work_ / "empty";
    auto good_dir = work_ / "good";
    write_text(empty_dir / "rclone", "");
    fs::create_directories(good_dir);
    fs::copy_file(test::built_rclone(), good_dir / "rclone");
    // The folder with the empty file comes first, so finding the good copy shows that the search
    // went on past it.
    std::string path = empty_dir.string() + ":" + good_dir.string();
    ScopedEnv p("PATH", path);
    // An empty file, a folder, a missing path and an empty string: none of them is usable, so each
    // has to fall through to PATH.
    for (std::optional<std::string> env :
         {std::optional<std::string>((empty_dir / "rclone").string()), std::optional<std::string>(empty_dir.string()),
          std::optional<std::string>((work_ / "missing").string()), std::optional<std::string>("")}) {
        ScopedEnv e("AMBREL_RCLONE", env);
        EXPECT_EQ(resolve_rclone_binary(), good_dir / "rclone") << *env;
    }
    // PATH still leads to the good copy, so getting the built rclone here shows that a usable
    // AMBREL_RCLONE comes before PATH.
    ScopedEnv e("AMBREL_RCLONE", test::built_rclone().string());
    EXPECT_EQ(locate_rclone(storage_.path()).program, test::built_rclone());
    EXPECT_EQ(locate_rclone(storage_.path()).run_dir, storage_ / "sync-run");
    {
        // These hide the outer values until the block ends; with both variables unset there is
        // nowhere left to look.
        ScopedEnv none("AMBREL_RCLONE", std::nullopt);
        ScopedEnv no_path("PATH", std::nullopt);
        try {
            locate_rclone(storage_.path());
            ADD_FAILURE() << "located nothing";
        } catch (const AppError& err) {
            EXPECT_EQ(err.text(), "The sync engine (rclone) is missing from this installation. Reinstall Ambervault.");
        }
    }
}

TEST_F(EngineTest, RunGetsAPrivateConfigFileAndACleanEnvironment) {
    // The stub prints the mode and name of its second argument, which has to be the configuration
    // file, then that file, its stdin and its environment. The stat line must stay first because
    // the pattern below is anchored to the start of the output. The bare `cat` returns only when
    // stdin ends, so a run that left stdin open would hang here.
    auto stub = write_stub(work_.path(), "rclone v1.75.2",
                           "stat -c '%a %n' \"$2\"; cat \"$2\"; echo; cat; echo stdin-ended; env | sort\n"
                           "echo 'ERROR : bad thing' >&2\nexit 4\n");
    RcloneEngine engine{stub, storage_ / "sync-run", storage_ / "sync-cache"};
    // Settings inherited from the caller could define remotes or choose credentials behind the
    // run's back. The upper-case RCLONE_ variable and AWS_PROFILE must not reach the child, while
    // the lower-case name, a different variable on Linux, passes through.
    ScopedEnv inherited("RCLONE_CONFIG_X_TYPE", "local");
    ScopedEnv lower("rclone_lower", "kept");
    ScopedEnv aws("AWS_PROFILE", "other");
    RcloneRun run;
    // In order: the arguments, the run's own environment, and the text of the configuration file.
    run.invocation = {{"lsf", "x:"}, {{"RCLONE_CONFIG_DST_TYPE", "local"}}, "[s]\ntype = local\n"};
    auto out = rt::block_on(run_rclone(engine, std::move(run)));
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.exit_code, 4);
    // The level prefix is cut from the stderr line: "ERROR : bad thing" is kept as "bad thing",
    // which the failure text then quotes.
    EXPECT_EQ(out.tail, std::vector<std::string>{"bad thing"});
    EXPECT_EQ(describe_engine_failure(out, "Listing"), "Listing failed: bad thing");
    std::smatch m;
    // Mode 600 lets only the owner read the file. The captured path is used next to check that the
    // file went away with the run.
    ASSERT_TRUE(std::regex_search(out.stdout_bytes, m, std::regex("^600 (.*/sync-run/run-[A-Za-z0-9]{6}\\.conf)\n")))
        << out.stdout_bytes;
    EXPECT_FALSE(fs::exists(m[1].str())) << "removed after the run";
    EXPECT_NE(out.stdout_bytes.find("[s]\ntype = local\n"), std::string::npos);
    EXPECT_NE(out.stdout_bytes.find("\nstdin-ended\n"), std::string::npos);
    EXPECT_NE(out.stdout_bytes.find("RCLONE_CONFIG_DST_TYPE=local"), std::string::npos);
    EXPECT_NE(out.stdout_bytes.find("rclone_lower=kept"), std::string::npos);
    EXPECT_EQ(out.stdout_bytes.find("RCLONE_CONFIG_X_TYPE"), std::string::npos);
    EXPECT_EQ(out.stdout_bytes.find("AWS_PROFILE"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((storage_ / "sync-run").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700, the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run"));
}

TEST_F(EngineTest, OlderEnginesAndUnstartableProgramsAreRefusedClearly) {
    // The body would exit with 0, so only the version check can make this run fail. The "-DEV"
    // suffix does not appear in the message.
    auto stub = write_stub(work_.path(), "rclone v1.60.1-DEV", "exit 0\n");
    try {
        rt::block_on(
            run_rclone(RcloneEngine{stub, storage_ / "sync-run", storage_ / "sync-cache"}, RcloneRun{{{"lsf"}}}));
        ADD_FAILURE() << "ran an old rclone";
    } catch (const AppError& err) {
        EXPECT_EQ(err.text(),
                  "The sync engine (rclone) of this installation is version 1.60.1; Ambervault needs "
                  "version 1.65.0 or newer. Reinstall Ambervault.");
    }
    auto not_program = work_ / "not-a-program";
    write_text(not_program, "plain text");
    try {
        rt::block_on(run_rclone(RcloneEngine{not_program, storage_ / "sync-run", storage_ / "sync-cache"},
                                RcloneRun{{{"lsf"}}}));
        ADD_FAILURE() << "started a text file";
    } catch (const AppError& err) {
        // A program that cannot be started throws, unlike one that starts and fails, which comes
        // back as an outcome with success false.
        EXPECT_EQ(err.kind(), AppError::Kind::Sync);
        EXPECT_TRUE(err.text().starts_with("Could not start the sync engine (" + not_program.string() + "): "))
            << err.text();
    }
}

TEST_F(EngineTest, CancelEndsABandwidthLimitedCopyAndATimeLimitLeavesItsTail) {
    // 8 MiB at 64 KiB/s takes about 128 seconds, so none of the runs below can end by finishing
    // its copy.
    write_text(work_ / "big/blob.bin", std::string(8 * 1024 * 1024, 'x'));
    auto args = rclone_transfer_args((work_ / "big").string(), (work_ / "out").string(), 64);
    {
        CancelSource cancel;
        auto ctx = context();
        ctx.cancel = cancel.signal();
        // Started on the executor and not with block_on, so this thread stays free to watch the
        // folder and set the cancel.
        auto running =
            boost::asio::co_spawn(rt::executor(), run_rclone_for(ctx, args, std::nullopt), boost::asio::use_future);
        // Cancelling before the destination exists could hit a run that has not started copying,
        // which is the case the next block covers.
        ASSERT_TRUE(wait_until([&] { return fs::exists(work_ / "out"); })) << "the copy started";
        auto asked = std::chrono::steady_clock::now();
        cancel.set(true);
        auto out = running.get();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
        EXPECT_TRUE(out.cancelled);
        EXPECT_FALSE(out.success);
    }
    {
        // The signal is set before the run begins, so the run has to look at its state and not
        // just wait for a change.
        CancelSource already;
        already.set(true);
        auto ctx = context();
        ctx.cancel = already.signal();
        auto out = rt::block_on(run_rclone_for(ctx, args, std::nullopt));
        EXPECT_TRUE(out.cancelled);
    }
    {
        auto ctx = context();
        std::optional<CancelSource> owner(std::in_place);
        ctx.cancel = owner->signal();
        owner.reset();  // the owner is gone: the run counts as cancelled
        EXPECT_TRUE(rt::block_on(run_rclone_for(ctx, args, std::nullopt)).cancelled);
    }
    auto ctx = context();
    // Running out of time is a failure but not a cancel, and the two flags keep them apart for the
    // caller.
    auto out = rt::block_on(run_rclone_for(ctx, args, std::chrono::milliseconds(1500)));
    EXPECT_FALSE(out.cancelled);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(describe_engine_failure(out, "Copying"), "Copying failed: the operation timed out");
    // Covers all four runs above: however a run ended, its configuration file is gone.
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run"));
}

TEST_F(EngineTest, ObscuredPasswordsAreRclonesOwnForm) {
    // Holds a two-byte UTF-8 letter, spaces and quotes, which would show any loss through quoting
    // or encoding on the way to rclone.
    const std::string password = "p\xC3\xA4ss word with \"quotes\"";
    auto obscured = rt::block_on(obscure_password(engine_, password));
    EXPECT_FALSE(obscured.empty());
    EXPECT_EQ(obscured.find(password), std::string::npos);
    RcloneRun reveal;
    // rclone obscures with a random start value, so the text differs each time and can only be
    // checked by turning it back. The "--" is needed because the obscured text may begin with "-",
    // which would be read as an option.
    reveal.invocation.args = {"reveal", "--", obscured};
    auto out = rt::block_on(run_rclone(engine_, std::move(reveal)));
    std::string tail;
    for (const auto& line : out.tail) tail += line + "\n";
    EXPECT_TRUE(out.success) << "exit " << out.exit_code.value_or(-1) << ": " << tail;
    EXPECT_EQ(std::string(trim_white_space(out.stdout_bytes)), password) << tail;
}

TEST_F(EngineTest, ListingsCopiesVerificationAndMarkersOnLocalFolders) {
    test::make_tree(work_ / "src", 200);
    auto ctx = context();
    auto listing = rt::block_on(rclone_list_files(ctx, (work_ / "src").string(), {}, false));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), 200u);
    // "file 13\n" is 8 bytes. at() throws if the path is not listed, so this checks the name as
    // well as the size.
    EXPECT_EQ(listing->at("d3/f13.txt"), 8u);
    // The last argument decides what a missing folder means: with true it is an empty listing,
    // with false an error that names the folder.
    EXPECT_TRUE(rt::block_on(rclone_list_files(ctx, (work_ / "missing").string(), {}, true))->empty());
    try {
        rt::block_on(rclone_list_files(ctx, (work_ / "missing").string(), {}, false));
        ADD_FAILURE();
    } catch (const AppError& err) {
        EXPECT_TRUE(err.text().starts_with("Listing " + (work_ / "missing").string() + " failed: ")) << err.text();
    }

    std::vector<std::string> copied;
    std::uint64_t copied_bytes = 0;
    auto out =
        rt::block_on(run_rclone_for(ctx, rclone_transfer_args((work_ / "src").string(), (work_ / "dst").string(), 0),
                                    std::nullopt, [&](const LogLine& line) {
                                        // Only lines that name a file and report a copy count;
                                        // other log lines go through the same callback.
                                        if (line.object && line.msg.starts_with("Copied")) {
                                            copied.push_back(*line.object);
                                            // A line without a size adds 0, so a sum above 0 shows
                                            // that sizes were reported.
                                            copied_bytes += static_cast<std::uint64_t>(line.size.value_or(0));
                                        }
                                    }));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    EXPECT_EQ(copied.size(), 200u);
    EXPECT_GT(copied_bytes, 0u) << "copy lines carry their size";

    auto src = (work_ / "src").string(), dst = (work_ / "dst").string();
    EXPECT_EQ(rt::block_on(verify_copy(ctx, src, dst, copied, VerifyMode::Full)), 0u);
    write_text(work_ / "dst/d3/f13.txt", "file 99\n");  // same size, other bytes
    // Both texts are 8 bytes, so the full check counts the file and the size check passes it.
    EXPECT_EQ(rt::block_on(verify_copy(ctx, src, dst, copied, VerifyMode::Full)), 1u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, src, dst, copied, VerifyMode::SizeOnly)), 0u);
    // The missing file counts in both modes: 1 for sizes, and 2 for the full check, which also
    // still finds the changed f13.txt.
    fs::remove(work_ / "dst/d4/f14.txt");
    EXPECT_EQ(rt::block_on(verify_copy(ctx, src, dst, copied, VerifyMode::SizeOnly)), 1u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, src, dst, copied, VerifyMode::Full)), 2u);

    // This folder does not exist yet in the copy, so writing the marker has to create it. The file
    // is then read straight from disk, which checks its name and place as well as its content.
    auto folder = (work_ / "dst" / run_folder_name(0)).string();
    rt::block_on(write_run_marker(ctx, folder, RunMarker{"p", "d", "Plan", 0, true}));
    auto marker = parse_run_marker(test::read_file(fs::path(folder) / ".ambrel-run.json"));
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->complete);
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run"));
}

TEST_F(EngineTest, CryptRemoteRoundTripAndCryptcheck) {
    test::make_tree(work_ / "plain", 50);
    auto ctx = context();
    ctx.remote = rt::block_on(crypt_remote_config((work_ / "vault").string(), {}, engine_,
                                                  FilesPasswords{"first secret", "second secret"}, false));
    // The exact count and the position of the entry are checked, so adding or reordering variables
    // in crypt_remote_config means changing these lines.
    ASSERT_EQ(ctx.remote.env.size(), 7u);
    EXPECT_EQ(ctx.remote.env[1],
              (std::pair<std::string, std::string>{"RCLONE_CONFIG_AMBRELCRYPT_REMOTE", (work_ / "vault").string()}));
    auto out = rt::block_on(run_rclone_for(
        ctx, rclone_transfer_args((work_ / "plain").string(), std::string(kCryptPath), 0), std::nullopt));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    EXPECT_FALSE(fs::exists(work_ / "vault/d1")) << "folder names are encrypted";
    auto listing = rt::block_on(rclone_list_files(ctx, std::string(kCryptPath), {}, false));
    EXPECT_EQ(listing->size(), 50u);
    std::vector<std::string> paths;
    // The listing through the crypt remote gives decrypted names, so the same paths fit both the
    // plain folder and the vault.
    for (const auto& [path, size] : *listing) paths.push_back(path);
    // Stored files are encrypted and differ from the plain ones in size and bytes, so they need
    // the mode made for crypt remotes.
    EXPECT_EQ(
        rt::block_on(verify_copy(ctx, (work_ / "plain").string(), std::string(kCryptPath), paths, VerifyMode::Crypt)),
        0u);

    // Only the first password differs. rclone leaves out names it cannot decrypt, so the listing
    // succeeds and is empty; an empty listing is therefore no proof that the vault itself is
    // empty.
    auto wrong = context();
    wrong.remote = rt::block_on(
        crypt_remote_config((work_ / "vault").string(), {}, engine_, FilesPasswords{"other", "second secret"}, false));
    auto nothing = rt::block_on(rclone_list_files(wrong, std::string(kCryptPath), {}, false));
    EXPECT_TRUE(nothing->empty()) << "a wrong key decrypts no name";
}

}  // namespace
}  // namespace av::backup
