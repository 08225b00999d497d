/*
 * Pins the JSON form of the plan store and its records. Text is read into typed records and
 * written out again, then compared byte for byte; refused text is compared by its reason or only
 * by the fact that it fails. read_error does this for a single record and store_error for a whole
 * document, both giving "" when the text reads. Further tests cover older layouts, which are
 * converted while reading so that only the present form is ever written, and the helpers that make
 * destination ids, host key text and run records.
 */
#include "backup/plans/records.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace av::plans {
namespace {

// The text of the DecodeFailure a read gives, or "" when it reads.
template <typename T>
std::string read_error(const std::string& text) {
    // Only DecodeFailure is turned into text. An exception of another type leaves the function and
    // fails the test that called it.
    try {
        (void)read_record<T>(json::parse_strict(text));
    } catch (const DecodeFailure& f) {
        return f.reason;
    }
    return "";
}

// Like read_error, but for a whole store document. A failure without a reason comes back as "?",
// so it cannot be mistaken for a document that reads.
std::string store_error(const std::string& text) {
    try {
        (void)deserialize_sync_data(text);
    } catch (const DecodeFailure& f) {
        return f.reason.empty() ? "?" : f.reason;
    }
    return "";
}

// Fixes the order of the keys, the lack of spaces and the empty values: null for an absent place
// or time, "" for absent text.
constexpr const char* kEmptyStore =
    R"({"version":1,"jobs":[],"connections":[],"history":[],"migrated_saved_jobs":false,"repositories":[],)"
    R"("reporting":{"place":null,"machine_id":"","machine_name":"","last_published_at":null,"last_error":null},)"
    R"("collectors":[]})";

// A store with nothing in it, a document with just a version and one with an unknown key must all
// be written alike. Missing lists therefore read as empty, and unknown keys are dropped and not
// carried along.
TEST(StoreDocument, EmptyStoreIsWrittenByteForByte) {
    EXPECT_EQ(serialize_sync_data(SyncData{}), kEmptyStore);
    EXPECT_EQ(serialize_sync_data(deserialize_sync_data(R"({"version":1})")), kEmptyStore);
    EXPECT_EQ(serialize_sync_data(deserialize_sync_data(R"({"extra":{"a":[1]},"version":1})")), kEmptyStore);
}

// Binary mode keeps line endings as they are on disk, which a comparison to the byte depends on. A
// missing file gives empty text, so the check names the fixture here before the tests fail further
// on.
std::string fixture(const char* name) {
    std::ifstream in(av::test::source_dir() / "tests/backup/plans/fixtures" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// Every record, each kind of place, source, connection and schedule, nulls and filled optionals,
// non-ASCII and escaped text: read and written again, the file is the same to the byte.
TEST(StoreDocument, FixtureFilesRoundTripByteForByte) {
    const std::string full = fixture("sync.json");
    EXPECT_EQ(serialize_sync_data(deserialize_sync_data(full)), full);
    // The store is written straight to text; the tree form that commands send must say the same.
    EXPECT_EQ(json::compact(to_json(deserialize_sync_data(full))), full);
    // Older layouts are written in today's form, which then reads back unchanged.
    const std::string upgraded = fixture("sync-older-upgraded.json");
    EXPECT_EQ(serialize_sync_data(deserialize_sync_data(fixture("sync-older.json"))), upgraded);
    EXPECT_EQ(serialize_sync_data(deserialize_sync_data(upgraded)), upgraded);
}

// Says which whole documents are accepted. Only version is required and the keys may come in any
// order.
TEST(StoreDocument, ReadingRules) {
    struct Case {
        const char* text;
        bool reads;
    };
    // A list may be left out but may not be null. The version must be a whole number: 0 and 2
    // read, while -1, 256, the text "1" and 1.0 do not. A repeated key is refused, and so is text
    // after the document, though spaces there are fine.
    const Case cases[] = {
        {"{}", false},
        {R"({"version":1,"jobs":null})", false},
        {R"({"version":1,"reporting":null})", false},
        {R"({"version":2})", true},
        {R"({"version":0})", true},
        {R"({"version":256})", false},
        {R"({"version":-1})", false},
        {R"({"version":"1"})", false},
        {R"({"version":1.0})", false},
        {R"({"version":1,"version":1})", false},
        {R"({"version":1} x)", false},
        {R"({"version":1}  )", true},
        {R"({"collectors":[],"version":1,"jobs":[]})", true},
    };
    // Compares only whether the text reads, since the wording of the reasons is checked in other
    // tests.
    for (const auto& c : cases) EXPECT_EQ(store_error(c.text).empty(), c.reads) << c.text;
}

// A plan that cannot be read is not skipped, because the next write would then lose it without
// notice. The good plan is read alone first, so the failure can only come from the second one.
TEST(StoreDocument, OneBadPlanFailsTheWholeDocument) {
    std::string good = R"({"id":"a","spec":{"name":"n","source":{"kind":"local","path":"/x"},"targets":[]},)"
                       R"("enabled":true,"created_at":1,"updated_at":2})";
    // The same shape as the good plan without the name in its spec; the reason gives just that
    // field and not which plan it was in.
    std::string bad = R"({"id":"b","spec":{"source":{"kind":"local","path":"/x"},"targets":[]},)"
                      R"("enabled":true,"created_at":1,"updated_at":2})";
    EXPECT_EQ(store_error(R"({"version":1,"jobs":[)" + good + "]}"), "");
    EXPECT_EQ(store_error(R"({"version":1,"jobs":[)" + good + "," + bad + "]}"), "missing field `name`");
}

// Compares the full wording of the reasons. Names of variants are matched by exact case, so
// "Local" and "Copy" are unknown.
TEST(Records, TaggedRecordErrors) {
    EXPECT_EQ(read_error<ConnectionKind>(R"({"type":"ftp"})"),
              "unknown variant `ftp`, expected one of `sftp`, `smb`, `webdav`, `ftps`, `onedrive`, `google_drive`");
    EXPECT_EQ(read_error<Place>(R"({"kind":"Local","path":"/"})"),
              "unknown variant `Local`, expected one of `local`, `connection`, `storage`");
    // With two choices the reason joins them with "or"; the longer lists above are introduced by
    // "one of".
    EXPECT_EQ(read_error<TargetMode>(R"("Copy")"), "unknown variant `Copy`, expected `copy` or `mirror`");
    EXPECT_EQ(read_error<Place>(R"({"kind":"local"})"), "missing field `path`");
    // The path alone does not make it a local place: without kind the record is refused.
    EXPECT_EQ(read_error<Place>(R"({"path":"/"})"), "missing field `kind`");
    EXPECT_EQ(read_error<Place>(R"({"kind":"connection","connection_id":"c","path":null})"),
              "invalid type: null, expected a string");
    // Ports are 16 bits wide, so 65535 is the highest and 65536 is the first value refused. Like
    // -1, it is reported and not wrapped round.
    EXPECT_EQ(read_error<Source>(R"({"kind":"database","engine":"mysql","host":"h","port":65536})"),
              "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_error<Source>(R"({"kind":"database","engine":"mysql","host":"h","port":-1})"),
              "invalid value: integer `-1`, expected u16");
    // A database source may leave user out and gets "", as the defaults test shows, but null is
    // not taken to mean the same.
    EXPECT_EQ(read_error<Source>(R"({"kind":"database","engine":"mysql","host":"h","port":1,"user":null})"),
              "invalid type: null, expected a string");
    // read_only has no default, so a record without it is refused and the reader does not assume
    // either answer.
    EXPECT_EQ(read_error<ConnectionKind>(
                  R"({"type":"onedrive","account":"a","drive_id":"d","drive_type":"t","drive_name":"n"})"),
              "missing field `read_only`");
}

// Reads records with fields missing, out of order or unknown and compares the complete text
// written back. This fixes both the defaults and the order of the keys, so a new field that is
// always written changes the expected text here.
TEST(Records, DefaultsAndWriteForms) {
    // kind is a short label that picks the record type in the loop below; it is not part of the
    // JSON.
    struct Case {
        const char* kind;  // record
        const char* in;
        const char* out;
    };
    // Some optional fields are written as null when empty, such as next_run, while folders,
    // kept_runs, snapshot_host and snapshot_folder are left out altogether. A destination without
    // retention gets 7 daily, 4 weekly, 12 monthly and 5 yearly, but a retention that names only
    // daily gets 0 for the rest. A schedule keeps only the fields of its own kind, so the weekday
    // 9 in the yearly one is dropped without being checked. A repository place without kind is
    // read as storage.
    const Case cases[] = {
        {"place", R"({"path":"p","kind":"connection","connection_id":"c"})",
         R"({"kind":"connection","connection_id":"c","path":"p"})"},
        {"place", R"({"kind":"storage","profile_id":"p","bucket":"b","x":1})",
         R"({"kind":"storage","profile_id":"p","bucket":"b","prefix":""})"},
        {"kind", R"({"type":"sftp","host":"h","port":22,"user":"u"})",
         R"({"type":"sftp","host":"h","port":22,"user":"u","key_file":null,"host_keys":null})"},
        {"kind", R"({"type":"ftps","host":"h","port":21,"user":"u"})",
         R"({"type":"ftps","host":"h","port":21,"user":"u","implicit_tls":false})"},
        {"kind", R"({"type":"smb","host":"h","port":445,"user":"u"})",
         R"({"type":"smb","host":"h","port":445,"user":"u","domain":""})"},
        {"source", R"({"kind":"database","engine":"postgres","host":"h","port":5432})",
         R"({"kind":"database","engine":"postgres","host":"h","port":5432,"user":"","tls":"prefer","databases":[],)"
         R"("windows_auth":false,"server_folder":"","local_folder":"","auth_database":""})"},
        {"source", R"({"kind":"image","platform":"collector","collector_id":"c"})",
         R"({"kind":"image","platform":"collector","connection_id":"","machines":[],"temp_dir":"","sudo":false,)"
         R"("snapshot_size":"","auth_url":"","credential_id":"","region":"","tls_insecure":false,"collector_id":"c","exclude":[]})"},
        {"collector", R"({"id":"i","name":"n","host":"h","port":1,"fingerprint":"f","paired_at":5})",
         R"({"id":"i","name":"n","host":"h","port":1,"fingerprint":"f","os":"","os_name":"","version":"","paired_at":5,"connection_id":""})"},
        {"run",
         R"({"id":"r","name":"n","trigger":"restore_test","started_at":-1,"status":"running","message":"m","x":{}})",
         R"({"id":"r","job_id":null,"target_id":null,"name":"n","trigger":"restore_test","started_at":-1,"finished_at":null,)"
         R"("status":"running","message":"m","copied_files":0,"copied_bytes":0,"archived_files":0,"deleted_files":0,)"
         R"("errors":0,"verify_mismatches":0,"guard":null,"snapshot_id":null})"},
        {"run",
         R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"completed","message":"m",)"
         R"("snapshot_folder":"/data","snapshot_id":"ab12","snapshot_host":"laptop"})",
         R"({"id":"r","job_id":null,"target_id":null,"name":"n","trigger":"manual","started_at":1,"finished_at":null,)"
         R"("status":"completed","message":"m","copied_files":0,"copied_bytes":0,"archived_files":0,"deleted_files":0,)"
         R"("errors":0,"verify_mismatches":0,"guard":null,"snapshot_id":"ab12","snapshot_host":"laptop",)"
         R"("snapshot_folder":"/data"})"},
        {"state", R"({"target_id":"t"})",
         R"({"target_id":"t","next_run":null,"last_run":null,"last_success_at":null,"last_source_bytes":null,"blocked":null})"},
        {"state", R"({"target_id":"t","folders":{"web 1":"web_1","web_1":"web_1-c703c3ba"}})",
         R"({"target_id":"t","next_run":null,"last_run":null,"last_success_at":null,"last_source_bytes":null,"blocked":null,)"
         R"("folders":{"web 1":"web_1","web_1":"web_1-c703c3ba"}})"},
        {"state", R"({"target_id":"t","kept_runs":[1780000000,-1]})",
         R"({"target_id":"t","next_run":null,"last_run":null,"last_success_at":null,"last_source_bytes":null,"blocked":null,)"
         R"("kept_runs":[1780000000,-1]})"},
        {"state", R"({"target_id":"t","folders":null})",
         R"({"target_id":"t","next_run":null,"last_run":null,"last_success_at":null,"last_source_bytes":null,"blocked":null})"},
        {"target", R"({"destination":{"kind":"local","path":"/d"},"schedule":{"kind":"manual","minutes":5}})",
         R"({"id":"","destination":{"kind":"local","path":"/d"},"schedule":{"kind":"manual"},"engine":"files",)"
         R"("mode":"copy","skip_existing":false,"dated_folders":false,"encrypt_files":false,)"
         R"("retention":{"last":0,"daily":7,"weekly":4,"monthly":12,"yearly":5},"keep":14,"bandwidth_kib":0})"},
        {"schedule", R"({"minute":5,"kind":"yearly","hour":4,"day":3,"month":2,"weekday":9})",
         R"({"kind":"yearly","month":2,"day":3,"hour":4,"minute":5})"},
        {"retention", R"({"daily":3})", R"({"last":0,"daily":3,"weekly":0,"monthly":0,"yearly":0})"},
        {"repository",
         R"({"id":"i","name":"n","place":{"profile_id":"p","bucket":"b","prefix":"x/"},"fingerprint":"F","created_at":1})",
         R"({"id":"i","name":"n","place":{"kind":"storage","profile_id":"p","bucket":"b","prefix":"x/"},)"
         R"("format":"snapshots","fingerprint":"F","created_at":1,"key_saved_at":null,"imported":false})"},
    };
    for (const auto& c : cases) {
        Json in = json::parse_strict(c.in);
        std::string kind = c.kind;
        // Stays at its default when no label below matches, so a mistyped label fails the
        // comparison and does not pass unnoticed.
        Json out;
        if (kind == "place") out = to_json(read_record<Place>(in));
        if (kind == "kind") out = to_json(read_record<ConnectionKind>(in));
        if (kind == "source") out = to_json(read_record<Source>(in));
        if (kind == "collector") out = to_json(read_record<CollectorLink>(in));
        if (kind == "run") out = to_json(read_record<RunRecord>(in));
        if (kind == "state") out = to_json(read_record<TargetState>(in));
        if (kind == "target") out = to_json(read_record<Target>(in));
        if (kind == "schedule") out = to_json(read_record<Schedule>(in));
        if (kind == "retention") out = to_json(read_record<Retention>(in));
        if (kind == "repository") out = to_json(read_record<Repository>(in));
        EXPECT_EQ(json::compact(out), c.out) << c.in;
    }
}

// Each text must be refused, whatever the reason, so a reader that grows more lenient by accident
// is noticed.
TEST(Records, RefusedValues) {
    struct Case {
        std::string text;
        // A plain function pointer lets one table hold readers for different record types, since
        // each read_error<T> has the same signature.
        std::string (*read)(const std::string&);
    };
    // Has neither braces nor a message. The first case closes it as it stands, to show that
    // message is required; the next two add the message and spoil one number.
    const std::string run = R"("id":"r","name":"n","trigger":"manual","started_at":1,"status":"running")";
    // Nearly all fields with a default are absent from these texts, so what fails is a required
    // field left out or a value out of range. Counts may be neither negative nor written as 1.0,
    // an hour of 256 is too large, and guard settings need both of their limits. A repository
    // place without kind is still held to the fields of a storage place.
    const Case cases[] = {
        {"{" + run + "}", read_error<RunRecord>},
        {"{" + run + R"(,"message":"m","copied_bytes":-1})", read_error<RunRecord>},
        {"{" + run + R"(,"message":"m","copied_files":1.0})", read_error<RunRecord>},
        {R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"Running","message":"m"})",
         read_error<RunRecord>},
        {R"({"id":"r","name":"n","trigger":"later","started_at":1,"status":"running","message":"m"})",
         read_error<RunRecord>},
        {R"({"blocked":false,"reasons":[],"source_files":0,"source_bytes":0,"destination_files":0,"new_files":0,"updated_files":0,"deleted_files":0})",
         read_error<GuardReport>},
        {R"({"max_changed_percent":20})", read_error<GuardSettings>},
        {R"({"kind":"weekly","weekday":1,"hour":2})", read_error<Schedule>},
        {R"({"kind":"daily","hour":256,"minute":0})", read_error<Schedule>},
        {R"({"destination":{"kind":"local","path":"/d"}})", read_error<Target>},
        {R"({"schedule":{"kind":"manual"}})", read_error<Target>},
        {R"({"id":"c","name":"n","kind":{"type":"smb","host":"h","port":1,"user":"u"},"created_at":1})",
         read_error<Connection>},
        {R"({"id":"i","name":"n","place":{"kind":"nowhere"},"fingerprint":"F","created_at":1})",
         read_error<Repository>},
        {R"({"id":"i","name":"n","place":{"bucket":"b"},"fingerprint":"F","created_at":1})", read_error<Repository>},
    };
    for (const auto& c : cases) EXPECT_NE(c.read(c.text), "") << c.text;
}

// Covers two conversions made while a plan is read: run state once kept on the plan moves to a
// destination, and the list of states is brought into line with the list of destinations.
TEST(Plans, OlderLayoutsConvert) {
    // Per-plan run state moves to the first destination.
    const std::string dests = R"([{"id":"a","destination":{"kind":"local","path":"/a"},"schedule":{"kind":"manual"}},)"
                              R"({"id":"b","destination":{"kind":"local","path":"/b"},"schedule":{"kind":"manual"}}])";
    // The target_id "z" matches no destination, so the check below can tell that the move writes
    // the new owner's id into the run.
    const std::string run =
        R"({"id":"r","name":"n","trigger":"manual","started_at":1,"status":"completed","message":"ok","target_id":"z"})";
    const std::string guard =
        R"({"blocked":true,"reasons":["x"],"source_files":1,"source_bytes":2,"destination_files":3,"new_files":4,"updated_files":5,"deleted_files":6,"samples":[]})";
    // The state fields sit beside spec and there is no targets list at the plan's own level, which
    // is what marks the older layout.
    auto job = read_record<SyncJob>(json::parse_strict(
        R"({"id":"j","enabled":true,"created_at":1,"updated_at":2,"next_run":7,"last_success_at":8,"last_source_bytes":9,)"
        R"("last_run":)" +
        run + R"(,"blocked":{"run_id":"r","at":3,"report":)" + guard +
        R"(},"spec":{"name":"n","source":{"kind":"local","path":"/s"},"targets":)" + dests + "}}"));
    ASSERT_EQ(job.targets.size(), 2u);
    EXPECT_EQ(job.targets[0].target_id, "a");
    EXPECT_EQ(job.targets[0].next_run, 7);
    EXPECT_EQ(job.targets[0].last_success_at, 8);
    EXPECT_EQ(job.targets[0].last_source_bytes, 9u);
    // The run came in with "z" and now names the destination that holds it.
    EXPECT_EQ(job.targets[0].last_run->target_id, "a");
    EXPECT_TRUE(job.targets[0].blocked.has_value());
    // The second destination starts empty: the old state goes to one destination and is not copied
    // to each.
    EXPECT_EQ(job.targets[1], (TargetState{"b", {}, {}, {}, {}, {}, {}}));
    auto written = to_json(job);
    // The plan-level keys are not written back, so the conversion happens once and the next read
    // finds the new form.
    EXPECT_FALSE(written.contains("next_run"));
    EXPECT_FALSE(written.contains("blocked"));

    // Without destinations the older values are dropped.
    auto empty = read_record<SyncJob>(json::parse_strict(
        R"({"id":"j","enabled":true,"created_at":1,"updated_at":2,"next_run":7,"spec":{"name":"n","source":{"kind":"local","path":"/s"},"targets":[]}})"));
    EXPECT_TRUE(empty.targets.empty());

    // States follow the destinations: "b" fresh, "a" kept, "x" dropped.
    auto aligned = read_record<SyncJob>(json::parse_strict(
        R"({"id":"j","enabled":true,"created_at":1,"updated_at":2,"targets":[{"target_id":"a","next_run":1},{"target_id":"x"}],)"
        R"("spec":{"name":"n","source":{"kind":"local","path":"/s"},"targets":[)"
        R"({"id":"b","destination":{"kind":"local","path":"/b"},"schedule":{"kind":"manual"}},)"
        R"({"id":"a","destination":{"kind":"local","path":"/a"},"schedule":{"kind":"manual"}}]}})"));
    // The order is that of the destinations in spec, not that of the stored states, so code may
    // use one index for both lists. States are matched by id: "a" was stored first and is now
    // second with its next_run of 1.
    ASSERT_EQ(aligned.targets.size(), 2u);
    EXPECT_EQ(aligned.targets[0], (TargetState{"b", {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(aligned.targets[1].target_id, "a");
    EXPECT_EQ(aligned.targets[1].next_run, 1);
}

// Reads the older form of a plan that had one storage place, one other place and a direction
// saying which of them is the source.
TEST(Plans, SingleDestinationSpecs) {
    // Left without braces and direction so that each case can add its own.
    const std::string ambrel =
        R"("ambrel":{"profile_id":"p","bucket":"b","prefix":"x/"},"other":{"kind":"local","path":"/home"})";
    // With to_ambrel the other place is the source and the storage place becomes the single
    // destination; from_ambrel, read further down, swaps the two.
    auto to = read_record<JobSpec>(
        json::parse_strict(R"({"name":"n",)" + ambrel + R"(,"direction":"to_ambrel","mode":"mirror"})"));
    EXPECT_EQ(to.source, Source(LocalFolder{"/home"}));
    ASSERT_EQ(to.targets.size(), 1u);
    // The old form had no destination ids, so a fixed one is given. A random id would differ at
    // each read, and state stored under it would no longer match.
    EXPECT_EQ(to.targets[0].id, "main");
    EXPECT_EQ(to.targets[0].destination, Place(AmbrelPlace{"p", "b", "x/"}));
    EXPECT_EQ(to.targets[0].keep, 14u);
    EXPECT_EQ(to.targets[0].mode, TargetMode::Mirror);
    EXPECT_EQ(to.targets[0].schedule, Schedule::manual());
    // These limits are filled in when guard is absent. The last case of this test shows that a
    // guard which is present must name both limits itself.
    EXPECT_EQ(to.guard, (GuardSettings{20, 500}));

    auto from = read_record<JobSpec>(json::parse_strict(R"({"name":"n",)" + ambrel + R"(,"direction":"from_ambrel"})"));
    EXPECT_EQ(from.source, Source(AmbrelPlace{"p", "b", "x/"}));
    EXPECT_EQ(from.targets[0].destination, Place(LocalFolder{"/home"}));
    // No mode was given this time, so it falls back to copy, which unlike mirror is also the
    // default of the present form.
    EXPECT_EQ(from.targets[0].mode, TargetMode::Copy);

    // Without a direction it cannot be told which place is the source, so the plan is refused and
    // no side is assumed.
    EXPECT_EQ(read_error<JobSpec>(R"({"name":"n",)" + ambrel + "}"), "a plan needs a source and a destination");
    EXPECT_EQ(read_error<JobSpec>(R"({"name":"n","source":{"kind":"local","path":"/"}})"),
              "a plan needs a source and its destinations");
    // An empty list of destinations reads, while a missing list is refused just above.
    EXPECT_EQ(read_error<JobSpec>(R"({"name":"n","source":{"kind":"local","path":"/"},"targets":[]})"), "");
    EXPECT_EQ(
        read_error<JobSpec>(
            R"({"name":"n","source":{"kind":"local","path":"/"},"targets":[],"guard":{"max_changed_percent":1}})"),
        "missing field `max_changed_files`");
}

// Only empty ids are filled in. An id that is already set must stay, since the stored run state is
// matched by it.
TEST(Plans, NewDestinationIds) {
    JobSpec spec;
    spec.targets.resize(2);
    spec.targets[1].id = "main";
    assign_target_ids(spec);
    EXPECT_EQ(spec.targets[0].id.size(), 12u);
    // npos means that no character falls outside the set, so the id is lowercase hexadecimal
    // throughout.
    EXPECT_EQ(spec.targets[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(spec.targets[1].id, "main");
}

// Shows how host key text is tidied before it is kept: lines end in a bare newline, and text with
// nothing but comments and blank lines gives no value at all.
TEST(Records, HostKeyLines) {
    EXPECT_EQ(keep_host_key_lines("# comment\n\n   \n"), std::nullopt);
    EXPECT_EQ(keep_host_key_lines("h ssh-ed25519 AAA\r\nh ssh-rsa BBB\r\n"), "h ssh-ed25519 AAA\nh ssh-rsa BBB\n");
    // A comment stays, with its leading space, when there is another line to keep beside it. The
    // newline missing at the end is added.
    EXPECT_EQ(keep_host_key_lines(" # kept\nlast"), " # kept\nlast\n");
}

// The finish time follows from the status: a running record has none, and a completed one is dated
// from the clock.
TEST(Records, NewRunRecordFinishTime) {
    auto running = new_run_record("r", "j", "n", RunTrigger::Manual, 5, RunStatus::Running, "Waiting to start.");
    EXPECT_FALSE(running.finished_at.has_value());
    auto done = new_run_record("r", std::nullopt, "n", RunTrigger::Restore, 5, RunStatus::Completed, "ok");
    // The start time passed in is 5, so a value this large shows that the finish time was not
    // copied from it.
    EXPECT_GT(done.finished_at.value_or(0), 1700000000);
}

}  // namespace
}  // namespace av::plans
