#include "backup/plans/validation.hpp"
#include "error_text.hpp"
#include "plan_fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace av::plans {
namespace {

using av::test::error_of;
using test::local_plan;
using test::local_target;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kViet = "\xe1\xbb\x87";  // "ệ": three bytes

TEST(PlanValidation, EveryMessage) {
    struct Case {
        const char* what;
        std::function<void(JobSpec&)> change;
        std::string message;  // "" = passes
    };
    auto db = [](DatabaseEngine engine) {
        DatabaseSource s;
        s.engine = engine;
        s.host = "db.local";
        s.port = 5432;
        s.user = "backup";
        return s;
    };
    auto image = [](ImagePlatform platform, std::vector<std::string> machines) {
        ImageSource s;
        s.platform = platform;
        s.machines = std::move(machines);
        s.connection_id = "c";
        s.temp_dir = "/var/backups/ambrel";
        s.snapshot_size = "10G";
        s.auth_url = "https://keystone.example.com:5000/v3";
        s.credential_id = "cred";
        s.collector_id = "k";
        return s;
    };
    const std::string within = "Destination 1 is the source folder, or inside it. Choose another folder.";
    const Case cases[] = {
        {"plain plan", [](JobSpec&) {}, ""},
        {"name 40 x 3 bytes", [&](JobSpec& s) { s.name = repeat(kViet, 40); }, ""},
        {"name 41 x 3 bytes", [&](JobSpec& s) { s.name = repeat(kViet, 41); },
         "Use a plan name of 1 to 120 characters."},
        {"name 120", [](JobSpec& s) { s.name = "  " + std::string(120, 'a') + " "; }, ""},
        {"name 121", [](JobSpec& s) { s.name = std::string(121, 'a'); }, "Use a plan name of 1 to 120 characters."},
        {"name blank", [](JobSpec& s) { s.name = "   "; }, "Use a plan name of 1 to 120 characters."},
        {"local source relative", [](JobSpec& s) { s.source = LocalFolder{"data"}; },
         "Choose a folder on this computer to back up."},
        {"no destination", [](JobSpec& s) { s.targets.clear(); }, "Add at least one destination."},
        {"11 destinations",
         [](JobSpec& s) {
             for (int i = 0; i < 10; ++i)
                 s.targets.push_back(local_target("t" + std::to_string(i), "/b" + std::to_string(i)));
         },
         "A plan can have at most 10 destinations."},
        {"second on a connection top",
         [](JobSpec& s) {
             s.targets.push_back(Target{"b", ConnectionFolder{"", ""}});
         },
         "Choose a connection and a folder on it for destination 2."},
        {"storage folder without slash",
         [](JobSpec& s) {
             s.targets[0].destination = AmbrelPlace{"p", "b", "x"};
         },
         "Choose a storage profile, bucket and folder for destination 1."},
        {"interval 14", [](JobSpec& s) { s.targets[0].schedule = Schedule::interval(14); },
         "Repeat every 15 minutes to 7 days."},
        {"interval 10080", [](JobSpec& s) { s.targets[0].schedule = Schedule::interval(10080); }, ""},
        {"interval 10081", [](JobSpec& s) { s.targets[0].schedule = Schedule::interval(10081); },
         "Repeat every 15 minutes to 7 days."},
        {"monthly 29", [](JobSpec& s) { s.targets[0].schedule = Schedule::monthly(29, 1, 0); },
         "Choose a valid time for the schedule."},
        {"weekly 7", [](JobSpec& s) { s.targets[0].schedule = Schedule::weekly(7, 1, 0); },
         "Choose a valid time for the schedule."},
        {"retention 1001", [](JobSpec& s) { s.targets[0].retention.weekly = 1001; },
         "Keep at most 1,000 snapshots per period."},
        {"bandwidth 63", [](JobSpec& s) { s.targets[0].bandwidth_kib = 63; },
         "Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s."},
        {"bandwidth 64", [](JobSpec& s) { s.targets[0].bandwidth_kib = 64; }, ""},
        {"bandwidth 1048577", [](JobSpec& s) { s.targets[0].bandwidth_kib = 1048577; },
         "Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s."},
        {"mirror + skip",
         [](JobSpec& s) {
             s.targets[0].mode = TargetMode::Mirror;
             s.targets[0].skip_existing = true;
         },
         "\"Only add missing files\" works with Copy, not Mirror."},
        {"inside source", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/data/backup"}; }, within},
        {"source itself with slash", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/data/"}; }, within},
        {"root around source", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/"}; }, within},
        {"dot segment", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/data/./backup"}; }, within},
        {"double slash", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/data//backup"}; }, within},
        {"sibling", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/data2"}; }, ""},
        {"case kept", [](JobSpec& s) { s.targets[0].destination = LocalFolder{"/DATA/backup"}; }, ""},
        {"encrypted from storage",
         [](JobSpec& s) {
             s.source = AmbrelPlace{"p", "b", ""};
             s.targets[0].engine = Engine::Encrypted;
         },
         "Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are for this "
         "source."},
        {"dumps keep 0",
         [&](JobSpec& s) {
             s.source = db(DatabaseEngine::Postgres);
             s.targets[0].keep = 0;
         },
         "Keep 1 to 1,000 copies at each destination."},
        {"encrypted dumps not dated",
         [&](JobSpec& s) {
             s.source = db(DatabaseEngine::Postgres);
             s.targets[0].encrypt_files = true;
         },
         "Encrypted database dumps go into a new dated folder at each run."},
        {"encrypted files at bucket root",
         [](JobSpec& s) {
             s.targets[0].destination = AmbrelPlace{"p", "b", ""};
             s.targets[0].encrypt_files = true;
         },
         "Choose a folder in the bucket for the encrypted files, not the bucket root."},
        {"encrypted backup at bucket root",
         [](JobSpec& s) {
             s.targets[0].destination = AmbrelPlace{"p", "b", ""};
             s.targets[0].engine = Engine::Encrypted;
         },
         "Choose a folder in the bucket for the encrypted backup, not the bucket root."},
        {"encrypted files at server top",
         [](JobSpec& s) {
             s.targets[0].destination = ConnectionFolder{"c", "/~/"};
             s.targets[0].encrypt_files = true;
         },
         "Choose a folder on the server for the encrypted files, not its top folder."},
        {"encrypted keeps nothing",
         [](JobSpec& s) {
             s.targets[0].engine = Engine::Encrypted;
             s.targets[0].retention = Retention{0, 0, 0, 0, 0};
         },
         "Keep at least one snapshot: set how many to keep per day, week, month or year."},
        {"files keep nothing",
         [](JobSpec& s) {
             s.targets[0].retention = Retention{0, 0, 0, 0, 0};
         },
         ""},
        {"dated for dumps unencrypted",
         [&](JobSpec& s) {
             s.source = db(DatabaseEngine::Mysql);
             s.targets[0].dated_folders = true;
         },
         "A folder per run is for files kept as they are, from a folder, a server or object storage, and for encrypted "
         "database dumps."},
        {"dated + skip",
         [](JobSpec& s) {
             s.targets[0].dated_folders = true;
             s.targets[0].skip_existing = true;
         },
         "\"Only add missing files\" does not apply when each run gets its own folder."},
        {"same as earlier", [](JobSpec& s) { s.targets.push_back(local_target("b", "/backup")); },
         "Destination 2 is the same as an earlier one."},
        {"trailing slash differs", [](JobSpec& s) { s.targets.push_back(local_target("b", "/backup/")); }, ""},
        {"same ids", [](JobSpec& s) { s.targets.push_back(local_target("a", "/other")); },
         "Destinations need different ids."},
        {"long id", [](JobSpec& s) { s.targets[0].id = std::string(65, 'i'); }, "Destinations need different ids."},
        {"backslash filter", [](JobSpec& s) { s.exclude = {"a\\b"}; },
         "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
        {"101 filters",
         [](JobSpec& s) {
             s.include.assign(50, "*.x");
             s.exclude.assign(51, "*.y");
         },
         "Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes."},
        {"encrypted with include",
         [](JobSpec& s) {
             s.targets[0].engine = Engine::Encrypted;
             s.include = {"*.doc"};
         },
         "Encrypted backups take the whole folder; use \"Skip these files\" to leave files out."},
        {"encrypted with exclude",
         [](JobSpec& s) {
             s.targets[0].engine = Engine::Encrypted;
             s.exclude = {"*.tmp"};
         },
         ""},
        {"command with tab", [](JobSpec& s) { s.before_command = "echo\tok"; }, ""},
        {"command with newline", [](JobSpec& s) { s.before_command = "echo\nok"; },
         "The command to run first must be one line of at most 4,096 characters."},
        {"command 4097 bytes", [](JobSpec& s) { s.before_command = std::string(4097, 'x'); },
         "The command to run first must be one line of at most 4,096 characters."},
        {"guard 0 %", [](JobSpec& s) { s.guard.max_changed_percent = 0; },
         "The ransomware guard needs a limit of 1\u2013100% and 1\u20131,000,000 files."},
        {"guard 1000001 files", [](JobSpec& s) { s.guard.max_changed_files = 1000001; },
         "The ransomware guard needs a limit of 1\u2013100% and 1\u20131,000,000 files."},
        {"mongodb without user",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Mongodb);
             d.user = "";
             s.source = d;
             s.targets[0].keep = 3;
         },
         ""},
        {"postgres without user",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Postgres);
             d.user = " ";
             s.source = d;
         },
         "Enter the database user name."},
        {"database host blank",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Postgres);
             d.host = "a b";
             s.source = d;
         },
         "Enter the database server address and port."},
        {"database name apostrophe",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Postgres);
             d.databases = {"o'neil"};
             s.source = d;
         },
         ""},
        {"database name quote",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Postgres);
             d.databases = {"a\"b"};
             s.source = d;
         },
         "Database names must be 1 to 128 characters, without slashes or quotes."},
        {"sql server folder",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "backups";
             s.source = d;
         },
         "Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup."},
        {"sql server local folder",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "D:\\SQL";
             d.local_folder = "rel";
             s.source = d;
         },
         "Enter the same folder as this computer sees it, or leave it empty."},
        // This computer cannot read a Windows path; as a local folder it would lie below wherever
        // the program was started.
        {"sql server windows folders",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "\\\\nas\\sql";
             d.local_folder = "\\\\nas\\sql";
             s.source = d;
         },
         "Enter the same folder as this computer sees it, or leave it empty."},
        {"sql server drive folder alone",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "D:\\SQL";
             s.source = d;
         },
         "SQL Server writes its backups to a Windows folder: enter the same folder as this computer sees it, such as "
         "/mnt/sqlbackup."},
        {"sql server share alone",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = " \\\\nas\\sql";
             s.source = d;
         },
         "SQL Server writes its backups to a Windows folder: enter the same folder as this computer sees it, such as "
         "/mnt/sqlbackup."},
        {"sql server windows folder seen here",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "D:\\SQL";
             d.local_folder = "/mnt/sql";
             s.source = d;
         },
         ""},
        {"sql server linux folder alone",
         [&](JobSpec& s) {
             auto d = db(DatabaseEngine::Sqlserver);
             d.server_folder = "/var/opt/mssql/backup";
             s.source = d;
         },
         ""},
        {"lvm volume",
         [&](JobSpec& s) {
             s.source = image(ImagePlatform::Lvm, {"vg0/root"});
             s.targets[0].keep = 2;
         },
         ""},
        {"lvm group alone", [&](JobSpec& s) { s.source = image(ImagePlatform::Lvm, {"vg0"}); },
         "Enter each volume as group/volume, such as vg0/root."},
        {"lvm dash", [&](JobSpec& s) { s.source = image(ImagePlatform::Lvm, {"-vg/root"}); },
         "Choose the volumes to back up, as group/volume."},
        {"lvm size 0G",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Lvm, {"vg0/root"});
             i.snapshot_size = "0G";
             s.source = i;
         },
         "Enter the snapshot size as a number with G or M, such as 10G."},
        {"lvm size 10T",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Lvm, {"vg0/root"});
             i.snapshot_size = "10T";
             s.source = i;
         },
         "Enter the snapshot size as a number with G or M, such as 10G."},
        {"kvm no machines", [&](JobSpec& s) { s.source = image(ImagePlatform::Kvm, {}); },
         "Choose the virtual machines to back up."},
        {"kvm shell character", [&](JobSpec& s) { s.source = image(ImagePlatform::Kvm, {"vm;rm"}); },
         "Choose the virtual machines to back up."},
        {"kvm temp root",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Kvm, {"vm"});
             i.temp_dir = "/";
             s.source = i;
         },
         "Enter a folder on the server for the images while they are copied, such as /var/backups/ambrel."},
        {"collector 33 disks",
         [&](JobSpec& s) { s.source = image(ImagePlatform::Collector, std::vector<std::string>(33, "sda")); },
         "Choose the disks to back up."},
        {"collector no disks",
         [&](JobSpec& s) {
             s.source = image(ImagePlatform::Collector, {});
             s.targets[0].keep = 2;
         },
         ""},
        {"openstack http",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Openstack, {"web.1"});
             i.auth_url = "http://keystone.example.com:5000/v3";
             s.source = i;
         },
         "The identity address must start with https://."},
        {"openstack http loopback",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Openstack, {"web.1"});
             i.auth_url = "http://127.0.0.1:5000/v3";
             s.source = i;
             s.targets[0].keep = 2;
         },
         ""},
        {"openstack ftp",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Openstack, {"web.1"});
             i.auth_url = "ftp://k.example.com/v3";
             s.source = i;
         },
         "The identity address must start with https://."},
        {"openstack not a url",
         [&](JobSpec& s) {
             auto i = image(ImagePlatform::Openstack, {"web.1"});
             i.auth_url = "keystone";
             s.source = i;
         },
         "Enter the identity (Keystone) address, such as https://keystone.example.com:5000/v3."},
    };
    for (const auto& c : cases) {
        auto spec = local_plan("plan");
        c.change(spec);
        EXPECT_EQ(error_of([&] { validate_job_spec(spec); }), c.message) << c.what;
    }
}

TEST(ConnectionValidation, EveryMessage) {
    const std::string server = "Enter the server address, port and user name.";
    const std::string https = "Use an https:// WebDAV address so passwords and files are encrypted in transit.";
    struct Case {
        ConnectionKind kind;
        std::string message;
    };
    const Case cases[] = {
        {SftpKind{"nas.local", 22, "me"}, ""},
        {SftpKind{"nas.local", 22, ""}, server},
        {SftpKind{"-oProxyCommand=x", 22, "me"}, server},
        {SftpKind{"nas local", 22, "me"}, server},
        {SftpKind{"nas.local", 0, "me"}, server},
        {SftpKind{"nas.local", 22, "me", std::string("id_rsa")}, "Choose the private key file."},
        {SmbKind{"nas", 445, "", ""}, ""},
        {SmbKind{"-nas", 445, "", ""}, server},
        {SmbKind{"nas", 445, repeat(kViet, 171), ""}, server},  // 513 bytes
        {SmbKind{"nas", 445, repeat(kViet, 170), ""}, ""},      // 510 bytes
        {FtpsKind{"ftp.local", 21, "u"}, ""},
        {WebdavKind{"https://dav.example.com/remote.php", "nextcloud", "u"}, ""},
        {WebdavKind{"http://dav.example.com/", "nextcloud", "u"}, https},
        {WebdavKind{"dav.example.com", "nextcloud", "u"}, "Enter the WebDAV address, starting with https://."},
        {WebdavKind{"https://u:secret@dav.example.com/", "nextcloud", "u"},
         "Leave the user name and password out of the WebDAV address; enter them in their own fields."},
        {WebdavKind{"https://dav.example.com/", "NextCloud", "u"}, "Choose the WebDAV server type."},
        {OnedriveKind{"a", "", "personal", "n", false}, "Choose a OneDrive or SharePoint library."},
        {OnedriveKind{"a", "d", "documentLibrary", "n", false}, ""},
        {GoogleDriveKind{"a"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { validate_connection_input(c.kind); }), c.message) << json::compact(to_json(c.kind));
}

TEST(PlaceRules, SameLocation) {
    struct Case {
        Place a, b;
        bool within;
    };
    const Case cases[] = {
        {LocalFolder{"/data"}, LocalFolder{"/data/x"}, true},
        {LocalFolder{"/data/x"}, LocalFolder{"/data"}, false},
        {LocalFolder{"/data"}, LocalFolder{"/data/../data/x"}, true},
        {ConnectionFolder{"c", "/srv"}, ConnectionFolder{"c", "/srv/a"}, true},
        {ConnectionFolder{"c", "/srv"}, ConnectionFolder{"c", "srv/a"}, false},
        {ConnectionFolder{"c", "/srv"}, ConnectionFolder{"d", "/srv/a"}, false},
        {ConnectionFolder{"c", "/srv/data"}, ConnectionFolder{"c", "/srv/./data/copy"}, true},
        {ConnectionFolder{"c", "/srv/data/"}, ConnectionFolder{"c", " /srv//other/../data/copy "}, true},
        {ConnectionFolder{"c", "~/docs"}, ConnectionFolder{"c", "docs/copy"}, true},
        {ConnectionFolder{"c", "~"}, ConnectionFolder{"c", "backups"}, true},
        {ConnectionFolder{"c", "/srv/data"}, ConnectionFolder{"c", "/srv/data-copy"}, false},
        {ConnectionFolder{"c", "/srv/data"}, ConnectionFolder{"c", "/srv/data/../copy"}, false},
        {AmbrelPlace{"p", "b", ""}, AmbrelPlace{"p", "b", "x/"}, true},
        {AmbrelPlace{"p", "b", "x/"}, AmbrelPlace{"p", "B", "x/"}, false},
        {LocalFolder{"/data"}, AmbrelPlace{"p", "data", ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_location(c.a, c.b), c.within) << json::compact(to_json(c.b));

    // A link to a folder is that folder.
    av::test::TempDir dir;
    std::filesystem::create_directories(dir / "dumps" / "sales");
    std::filesystem::create_directory_symlink(dir / "dumps", dir / "alias");
    const LocalFolder dumps{(dir / "dumps").string()}, alias{(dir / "alias").string()};
    EXPECT_TRUE(same_location(dumps, alias));
    EXPECT_TRUE(same_location(alias, dumps));
    EXPECT_TRUE(same_location(dumps, LocalFolder{(dir / "alias" / "sales").string()}));
    EXPECT_FALSE(same_location(LocalFolder{(dir / "alias" / "sales").string()}, dumps));
}

// A folder typed from the home folder on one connection becomes the folder below the home the
// server gave; a folder typed from the root, another connection's and other kinds stay as they are.
TEST(PlaceRules, PlaceUnderHome) {
    struct Case {
        Place place;
        std::string home;
        Place resolved;
    };
    const std::vector<Case> cases = {
        {ConnectionFolder{"c", "dumps"}, "/home/ana", ConnectionFolder{"c", "/home/ana/dumps"}},
        {ConnectionFolder{"c", " ~/dumps "}, "/home/ana/", ConnectionFolder{"c", "/home/ana/dumps"}},
        {ConnectionFolder{"c", "~"}, "/home/ana", ConnectionFolder{"c", "/home/ana/"}},
        {ConnectionFolder{"c", "../bob/dumps"}, "/home/ana", ConnectionFolder{"c", "/home/ana/../bob/dumps"}},
        {ConnectionFolder{"c", "dumps"}, "/", ConnectionFolder{"c", "/dumps"}},
        {ConnectionFolder{"c", "/srv/dumps"}, "/home/ana", ConnectionFolder{"c", "/srv/dumps"}},
        {ConnectionFolder{"d", "dumps"}, "/home/ana", ConnectionFolder{"d", "dumps"}},
        {LocalFolder{"dumps"}, "/home/ana", LocalFolder{"dumps"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_under_home(c.place, "c", c.home), c.resolved) << json::compact(to_json(c.place));
    EXPECT_TRUE(same_location(place_under_home(ConnectionFolder{"c", "~/dumps"}, "c", "/home/ana"),
                              ConnectionFolder{"c", "/home/ana/dumps/sales"}));
    EXPECT_FALSE(same_location(ConnectionFolder{"c", "~/dumps"}, ConnectionFolder{"c", "/home/ana/dumps"}))
        << "without the home folder they are compared as typed";
}

TEST(PlaceRules, SourceAvailability) {
    av::test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(check_source_available(LocalFolder{dir.path().string()}));
    EXPECT_EQ(check_source_available(LocalFolder{(dir / "file").string()}),
              "Folder " + (dir / "file").string() +
                  " is not available. If it is on a USB or external drive, connect the drive; the plan runs again at "
                  "its next time.");
    EXPECT_TRUE(check_source_available(LocalFolder{(dir / "gone").string()}));
    EXPECT_FALSE(check_source_available(AmbrelPlace{"p", "b", ""}));
}

}  // namespace
}  // namespace av::plans
