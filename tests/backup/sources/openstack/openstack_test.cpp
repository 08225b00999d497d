// OpenStack instance images against the test cloud of openstack_double.py: the sign-in and its
// catalog, the listing, a raw snapshot packed into qcow2 and a qcow2 one stored as downloaded (read
// back with qemu-img), and the failures, each of which still deletes the temporary image.
#include "backup/sources/images/openstack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/error.hpp"
#include "openstack_double.hpp"
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

namespace av::sources {
namespace {

using namespace std::chrono_literals;
using test::OpenStackDouble;
namespace fs = std::filesystem;

// The id under which the cloud knows web-raw: the snapshot action must be posted to this server's
// path, and the exact-name test cuts its first character off.
constexpr const char* kRawId = "0b5d7c1e-1f2a-4c3b-9d8e-1a2b3c4d5e6f";
// Written with upper-case hex digits, unlike the id above. Given in place of a machine's name it
// must find db-qcow2, and the folder and file are then named after the instance, not after this
// id.
constexpr const char* kQcow2Id = "1C6E8D2F-2A3B-4D4C-8E9F-2B3C4D5E6F70";
// A fixed start time keeps the temporary image's name predictable: the tests expect it to end in
// 2025-12-06T054640Z, the same moment with the colons of the time left out.
constexpr std::int64_t kRunStart = 1765000000;  // 2025-12-06T05:46:40Z

// Blocks until the coroutine has finished, so temporaries passed to it in the same expression,
// such as cloud().source() in sign_in, outlive it. An exception thrown in the task comes out here,
// which failure_of depends on.
template <typename T>
T run(rt::awaitable<T> task) {
    return rt::block_on(std::move(task));
}

// Turns an expected failure into its text so that it can be compared. Another exception type than
// AppError passes through and fails the test by itself, and a call that succeeds yields a marker
// that differs from the expected texts.
std::string failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& e) {
        return e.detail();
    }
    return "(no failure)";
}

// Gives the raw status of std::system, not a decoded exit code. The tests compare it with 0, which
// means that the command ran and exited with 0.
int shell(const std::string& command) { return std::system(command.c_str()); }

class OpenStackTest : public ::testing::Test {
protected:
    // The double is shared by the tests, so knobs and logged requests of an earlier test would
    // still be there. Both are cleared before each test of this fixture.
    void SetUp() override {
        cloud().set_knobs(Json::object());
        cloud().take_requests();
    }
    static OpenStackDouble& cloud() { return OpenStackDouble::shared(); }

    // Signing in is itself a request and lands in the log. Tests that count requests or index them
    // from the front drain the log after this call.
    OpenStackSession sign_in() { return run(openstack_sign_in(cloud().source(), OpenStackDouble::kSecret)); }

    // Runs one snapshot into the fixture's staging folder and waits for its end. By default
    // nothing cancels it and the stall limit is a minute; tests about silence pass a shorter
    // limit, tests about cancelling their own function.
    ImageSet snapshot(
        const OpenStackSession& session, const std::string& machine,
        std::function<bool()> cancelled = [] { return false; }, std::chrono::seconds stall_limit = 60s) {
        // Keeps the labels and drops the two numbers. The lambda writes to the fixture through
        // this, which holds because run returns before the fixture or progress itself goes away.
        ImageProgress progress = [this](const std::string& label, std::uint64_t, std::uint64_t) {
            labels.push_back(label);
        };
        SnapshotTiming timing{20ms, std::chrono::hours(6), stall_limit};
        return run(snapshot_openstack_instance(session, machine, staging.path(), kRunStart, progress,
                                               std::move(cancelled), timing));
    }

    // The requests of this test with the method and path.
    std::vector<std::string> calls() {
        // Taking the requests empties the log, so a second call returns what was sent since the
        // first.
        std::vector<std::string> out;
        for (const auto& r : cloud().take_requests())
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so the folder and the labels start
    // empty. Several snapshots within one test share them.
    test::TempDir staging;
    std::vector<std::string> labels;
};

// These functions work on text and Json alone, so the test needs neither the fixture nor the
// running double.
TEST(OpenStackTextTest, TokenUrlsCatalogsAndErrorTexts) {
    // Surrounding spaces and trailing slashes are dropped, and /v3 is added when the address does
    // not end in it. Both forms a user may type thus lead to the same kind of token address.
    EXPECT_EQ(token_url(" https://keystone.example/v3/ "), "https://keystone.example/v3/auth/tokens");
    EXPECT_EQ(token_url("https://keystone.example//"), "https://keystone.example/v3/auth/tokens");

    // The entries cover the ways a catalog can vary: an internal endpoint that must be passed
    // over, the region under region_id or under region, and an image endpoint without a url, after
    // which the search has to go on to the next image entry.
    const Json catalog = Json::parse(R"([
        {"type": "compute", "endpoints": [
            {"interface": "internal", "region_id": "R1", "url": "https://internal/compute"},
            {"interface": "public", "region": "R1", "url": "https://public-r1/compute//"}]},
        {"type": "image", "endpoints": [{"interface": "public", "region_id": "R2"}]},
        {"type": "image", "endpoints": [{"interface": "public", "region_id": "R2", "url": "https://glance/v2/"}]}])");
    EXPECT_EQ(catalog_endpoint(catalog, "compute", "R1"), "https://public-r1/compute");
    // An empty region accepts an endpoint of any region, while R2 on the next line finds none,
    // since compute exists in R1 alone.
    EXPECT_EQ(catalog_endpoint(catalog, "compute", ""), "https://public-r1/compute");
    EXPECT_EQ(catalog_endpoint(catalog, "compute", "R2"), std::nullopt);
    EXPECT_EQ(catalog_endpoint(catalog, "image", "R2"), "https://glance/v2");
    // An object where a list belongs counts as a catalog without endpoints and does not throw.
    EXPECT_EQ(catalog_endpoint(Json::object(), "image", ""), std::nullopt);

    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // Longer than what an error text may quote: of these 300 characters the first 200 are expected
    // in the message.
    const std::string long_text(300, 'e');
    // The reason is looked for in error.message, then in a top-level message, and otherwise the
    // body itself is quoted. A body of white space counts as none, so the text ends with a full
    // stop after the status instead of a colon and nothing behind it.
    for (const auto& c :
         std::vector<Case>{{401, R"({"error": {"code": 401, "message": "M"}})",
                            "Signing in to OpenStack failed (401 Unauthorized): M"},
                           {404, R"({"message": "top"})", "Signing in to OpenStack failed (404 Not Found): top"},
                           {500, long_text,
                            "Signing in to OpenStack failed (500 Internal Server Error): " + long_text.substr(0, 200)},
                           {599, "x", "Signing in to OpenStack failed (599 <unknown status code>): x"},
                           {451, "x", "Signing in to OpenStack failed (451 Unavailable For Legal Reasons): x"},
                           {507, "x", "Signing in to OpenStack failed (507 Insufficient Storage): x"},
                           // A redirect not followed, without a body, ends with its status.
                           {302, "", "Signing in to OpenStack failed (302 Found)."},
                           {307, " \n", "Signing in to OpenStack failed (307 Temporary Redirect)."}})
        EXPECT_EQ(openstack_error_text("Signing in to OpenStack", c.status, c.body).detail(), c.text) << c.status;

    // Five items give four rows: the one without a name is dropped, and a missing status becomes
    // empty. The search for a gives two results, ids 1 and 3, because the item without an id can
    // be shown in a list but not acted on.
    const Json items = Json::parse(R"([{"id": "1", "name": "a", "status": "ACTIVE"}, {"id": "2"},
        {"name": "a"}, {"id": "3", "name": "a"}, {"id": "4", "name": "b"}])");
    EXPECT_EQ(parse_server_rows(items), (std::vector<ServerRow>{{"a", "ACTIVE"}, {"a", ""}, {"a", ""}, {"b", ""}}));
    EXPECT_EQ(find_server_by_name(items, "a"), (std::vector<ServerRef>{{"1", "a"}, {"3", "a"}}));
}

TEST_F(OpenStackTest, SignsInWithTheApplicationCredentialAndListsTheServers) {
    const auto session = sign_in();
    // The double's port is known only at run time, so the expected addresses are put together
    // here. The catalog's addresses are expected without a trailing slash.
    const std::string base = "https://127.0.0.1:" + std::to_string(cloud().port("trusted"));
    EXPECT_EQ(session.compute_url, base + "/compute/v2.1");
    EXPECT_EQ(session.image_url, base + "/image");
    // Reading the sign-in also removes it from the log, which lets the check at the end expect the
    // listing alone.
    auto sign_in_request = cloud().take_requests().at(0);
    EXPECT_EQ(sign_in_request["path"], "/identity/v3/auth/tokens");
    // Compared as parsed Json, so the order of the keys and the spacing of the body do not matter.
    EXPECT_EQ(sign_in_request["body"],
              Json::parse(R"({"auth":{"identity":{"application_credential":{"id":"cred-1","secret":"credential-secret"},
                              "methods":["application_credential"]}}})"));

    const auto rows = run(list_openstack_servers(session));
    // Two servers of the same name stay two rows, and a server without a status is listed with an
    // empty one.
    EXPECT_EQ(rows,
              (std::vector<ServerRow>{{"web-raw", "ACTIVE"}, {"db-qcow2", "SHUTOFF"}, {"twin", ""}, {"twin", ""}}));
    // The session is used as it stands: listing sends this one request and does not sign in again.
    EXPECT_EQ(calls(), std::vector<std::string>{"GET /compute/v2.1/servers/detail"});
}

TEST_F(OpenStackTest, SignInFailuresGiveTheirTexts) {
    // This port presents a certificate that cannot be verified. The failure must come during the
    // TLS handshake, before the secret is sent, hence the check that the log is empty.
    auto source = cloud().source("selfsigned");
    EXPECT_TRUE(failure_of([&] {
                    // Only the beginning is compared, since the rest describes the connection
                    // error in other words than ours.
                    run(openstack_sign_in(source, OpenStackDouble::kSecret));
                }).starts_with("Could not reach the identity service: "));
    EXPECT_TRUE(cloud().take_requests().empty()) << "nothing may be sent to an unverified server";
    // The same source signs in once verification is switched off, which shows that the certificate
    // was what stopped it.
    source.tls_insecure = true;
    EXPECT_FALSE(run(openstack_sign_in(source, OpenStackDouble::kSecret)).token.empty());

    cloud().set_knobs({{"sign_in_401", true}});
    EXPECT_EQ(failure_of([&] { sign_in(); }),
              "Signing in to OpenStack failed (401 Unauthorized): The request you have made requires authentication.");
    // Without this reset the next sign-in would end with the 401 again and never get to the
    // catalog.
    cloud().set_knobs(Json::object());
    auto elsewhere = cloud().source();
    // The sign-in itself succeeds for this region. The failure comes from looking up the compute
    // endpoint in the catalog that the answer carries.
    elsewhere.region = "RegionTwo";
    EXPECT_EQ(failure_of([&] { run(openstack_sign_in(elsewhere, OpenStackDouble::kSecret)); }),
              "The OpenStack catalog has no compute (Nova) endpoint for this region.");
}

TEST_F(OpenStackTest, ARawSnapshotIsPackedIntoQcow2AndTheTemporaryImageDeleted) {
    const auto session = sign_in();
    // Drops the sign-in, so that index 0 below is the search for the instance and index 1 the
    // snapshot action.
    cloud().take_requests();
    // The spaces around the name are trimmed before the search; the folder, the file and the query
    // below all use web-raw.
    const ImageSet set = snapshot(session, " web-raw ");
    EXPECT_EQ(set.location, ImageSet::Location::Local);
    EXPECT_EQ(fs::path(set.path).filename(), "web-raw");
    EXPECT_EQ(set.notes, std::vector<std::string>{"web-raw: the raw snapshot was packed as compressed qcow2."});
    const fs::path image = staging.path() / "web-raw" / "web-raw.qcow2";
    EXPECT_EQ(set.bytes, fs::file_size(image));
    // Compares the disk contents as a guest would read them, not the file bytes, so compression
    // and the qcow2 layout make no difference. Exit status 0 means identical.
    EXPECT_EQ(
        shell("qemu-img compare -q -f raw -F qcow2 '" + cloud().raw_image().string() + "' '" + image.string() + "'"),
        0);
    // SHA256SUMS lists file names relative to its own folder, so the check has to run from there.
    EXPECT_EQ(shell("cd '" + set.path + "' && sha256sum --quiet -c SHA256SUMS"), 0);

    auto requests = cloud().take_requests();
    // An assertion that ends the test, because the lines below index into the list. The exact
    // sequence is checked further down.
    ASSERT_GE(requests.size(), 6u);
    // The decoded pattern is ^web-raw$: the anchors keep names that merely contain web-raw out of
    // the cloud's answer.
    EXPECT_TRUE(requests[0]["path"].get<std::string>().starts_with("/compute/v2.1/servers?name=%5Eweb-raw%24"));
    const auto& action = requests[1];
    EXPECT_EQ(action["path"], std::string("/compute/v2.1/servers/") + kRawId + "/action");
    // Version 2.45 is asked for under both the newer and the older header name. From that version
    // on, Nova gives the new image's id in the answer's body.
    EXPECT_EQ(action["headers"]["openstack-api-version"], "compute 2.45");
    EXPECT_EQ(action["headers"]["x-openstack-nova-api-version"], "2.45");
    EXPECT_EQ(action["body"], Json::parse(R"({"createImage":{"metadata":{"ambrel_data":"backup"},
                                             "name":"ambrel-data-web-raw-2025-12-06T054640Z"}})"));
    // queued, saving, active, then the download and the clean-up.
    std::vector<std::string> tail;
    for (std::size_t k = 2; k < requests.size(); ++k) tail.push_back(requests[k]["method"].get<std::string>());
    // Three state polls and the download make four GETs. The DELETE must come last, since the
    // image is needed until the download has ended.
    EXPECT_EQ(tail, (std::vector<std::string>{"GET", "GET", "GET", "GET", "DELETE"}));
    EXPECT_TRUE(requests.back()["path"].get<std::string>().starts_with("/image/v2/images/"));
    EXPECT_EQ(labels.front(), "Snapshot of web-raw");
}

TEST_F(OpenStackTest, AQcow2ImageFoundByItsIdIsStoredAsDownloaded) {
    const auto session = sign_in();
    const ImageSet set = snapshot(session, kQcow2Id);
    // A note is written when the image was repacked; here none may appear, as the bytes are kept
    // unchanged.
    EXPECT_TRUE(set.notes.empty());
    const fs::path image = staging.path() / "db-qcow2" / "db-qcow2.qcow2";
    EXPECT_EQ(test::read_file(image), test::read_file(cloud().qcow2_image()));
    EXPECT_EQ(shell("cd '" + set.path + "' && sha256sum --quiet -c SHA256SUMS"), 0);
    // Looks at the log without emptying it, unlike take_requests.
    EXPECT_EQ(cloud().requests().back()["method"], "DELETE");
}

// Another format keeps its own extension; Nova's answer may name the image only by its Location.
TEST_F(OpenStackTest, AnImageOfAnotherFormatIsStoredUnderItsOwnExtension) {
    const auto session = sign_in();
    cloud().set_knobs({{"disk_format", "vmdk"}, {"location_only", true}});
    cloud().take_requests();
    const ImageSet set = snapshot(session, "db-qcow2");
    EXPECT_TRUE(set.notes.empty());
    EXPECT_EQ(test::read_file(staging.path() / "db-qcow2" / "db-qcow2.vmdk"), test::read_file(cloud().qcow2_image()));
    EXPECT_EQ(shell("cd '" + set.path + "' && sha256sum --quiet -c SHA256SUMS"), 0);
    const auto requests = cloud().take_requests();
    const std::string image_path = requests.back()["path"];
    // The path of the last request serves as the reference for the one before it, so the image's
    // id need not be known here.
    EXPECT_EQ(requests.back()["method"], "DELETE");
    // The id taken from the Location header is the one polled, downloaded and deleted.
    EXPECT_EQ(requests[requests.size() - 2]["path"], image_path + "/file");
}

// Every failure after the snapshot deletes the temporary image and leaves no image file behind:
// a download of another length than the image's, one that differs from the published checksum,
// one that stalls or is cancelled while the cloud is silent.
TEST_F(OpenStackTest, FailuresAfterTheSnapshotStillDeleteTheTemporaryImage) {
    const auto session = sign_in();
    // The sizes come from the double's own files, so the expected texts stay right when those
    // images change.
    const auto qcow2_size = fs::file_size(cloud().qcow2_image());
    const auto raw_size = fs::file_size(cloud().raw_image());
    const auto stopped = [](std::uint64_t got, std::uint64_t size) {
        return "The download stopped after " + std::to_string(got) + " of " + std::to_string(size) + " bytes.";
    };
    const auto too_much = [](std::uint64_t size) {
        return "The download sent more than the " + std::to_string(size) + " bytes OpenStack announced for the image.";
    };
    const std::string differs =
        "The downloaded image differs from the sha512 checksum OpenStack published for it; "
        "try again.";
    // The cancel comes once the double has answered a state poll, or once the download has begun.
    const auto after = [&](std::string_view suffix) {
        return [&cloud = cloud(), suffix = std::string(suffix)] {
            for (const auto& r : cloud.requests()) {
                const std::string path = r["path"];
                if (r["method"] == "GET" && path.starts_with("/image/v2/images/") && path.ends_with(suffix))
                    return true;
            }
            return false;
        };
    };
    const std::function<bool()> never = [] { return false; };
    // A case leaves stall_limit at a minute unless silence itself should end the run, where one
    // second is enough. The cancel cases keep the minute, so that the cancel is what stops them.
    struct Case {
        const char* name;
        Json knobs;
        std::string machine;
        std::function<bool()> cancelled;
        std::string text;
        std::chrono::seconds stall_limit = 60s;
    };
    // Many faults run twice, as db-qcow2, which is stored as it comes, and as web-raw, which goes
    // through the packing. The short download lacks 10 bytes; the longer ones exceed the size by
    // 300000 bytes, by a single one, or without end. The refused size is 1 << 55 =
    // 36028797018963968 bytes, or 32 PiB, against the 2 PiB a qcow2 image can hold.
    const std::vector<Case> cases{
        {"short download", {{"short", true}}, "db-qcow2", never, stopped(qcow2_size - 10, qcow2_size)},
        {"short raw download", {{"short", true}}, "web-raw", never, stopped(raw_size - 10, raw_size)},
        {"longer download", {{"extra", 300000}}, "db-qcow2", never, too_much(qcow2_size)},
        {"one byte longer raw download", {{"extra", 1}}, "web-raw", never, too_much(raw_size)},
        {"endless download", {{"endless", true}}, "db-qcow2", never, too_much(qcow2_size)},
        {"endless raw download", {{"endless", true}}, "web-raw", never, too_much(raw_size)},
        {"flipped byte", {{"flip", true}}, "db-qcow2", never, differs},
        {"flipped byte in a raw image", {{"flip", true}}, "web-raw", never, differs},
        {"flipped byte, md5 only",
         {{"flip", true}, {"hashes", "md5"}},
         "web-raw",
         never,
         "The downloaded image differs from the md5 checksum OpenStack published for it; try again."},
        {"stalled download",
         {{"stall", true}},
         "web-raw",
         never,
         "Downloading the image failed: no data came for 1 seconds.",
         1s},
        {"cancel while the download stalls", {{"stall", true}}, "db-qcow2", after("/file"), "Cancelled."},
        {"a state poll that gets no answer",
         {{"silent", "poll"}},
         "web-raw",
         never,
         "Reading the snapshot failed: no answer came for 1 seconds.",
         1s},
        {"raw image larger than qcow2 holds",
         {{"size", std::uint64_t{1} << 55}},
         "web-raw",
         never,
         "Packing the image failed: the disk's size of 36028797018963968 bytes is more than a qcow2 image can hold "
         "(2 PiB)"},
        {"killed image", {{"image_state", "killed"}}, "web-raw", never, "The snapshot failed in OpenStack (killed)."},
        {"volume snapshot",
         {{"volume", true}},
         "web-raw",
         never,
         "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up the "
         "volume with Cinder instead."},
        {"cancel while polling", {{"image_state", "saving"}}, "web-raw", after(""), "Cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new knobs replace the former set as a whole, so a fault of the previous case does
        // not reach into this one.
        cloud().set_knobs(c.knobs);
        cloud().take_requests();
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { snapshot(session, c.machine, c.cancelled, c.stall_limit); }), c.text);
        // The stalled answer lasts two minutes: neither the cancel nor the stall limit waits for it.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
        auto requests = cloud().take_requests();
        // Guards the calls of back() below, which need at least one request.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back()["method"], "DELETE");
        EXPECT_TRUE(requests.back()["path"].get<std::string>().starts_with("/image/v2/images/"));
        // Not just the image but the machine's whole folder must be gone. The cases share one
        // staging folder and two machine names, so this also shows that each next case starts
        // without leftovers.
        EXPECT_FALSE(fs::exists(staging.path() / c.machine));
    }
    // The size is refused before anything is downloaded.
    cloud().set_knobs({{"size", std::uint64_t{1} << 55}, {"image_state", "active"}});
    EXPECT_FALSE(failure_of([&] { snapshot(session, "web-raw"); }).empty());
    // Only the download's path ends in /file; the state polls and the delete name the image alone.
    for (const auto& r : cloud().take_requests())
        EXPECT_FALSE(r["path"].get<std::string>().ends_with("/file")) << r["path"];
}

// The image's id is in the answer that never came: nothing can be deleted, but the run goes on.
TEST_F(OpenStackTest, ASnapshotRequestThatGetsNoAnswerFailsTheMachine) {
    const auto session = sign_in();
    cloud().set_knobs({{"silent", "snapshot"}});
    cloud().take_requests();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] {
                  // The short limit ends the wait for the answer to the snapshot request itself,
                  // before there is an image to poll.
                  snapshot(
                      session, "web-raw", [] { return false; }, 1s);
              }),
              "Taking a snapshot failed: no answer came for 1 seconds.");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    // The POST being last shows that no poll and no delete was tried after it.
    EXPECT_EQ(calls().back(), "POST /compute/v2.1/servers/" + std::string(kRawId) + "/action");
}

// A cloud without published hashes still gives its image; with them, a good download passes.
TEST_F(OpenStackTest, ImagesWithoutPublishedHashesAreKept) {
    const auto session = sign_in();
    // With none there is nothing to compare the download with, and with md5 the weaker hash is
    // used because no sha512 is offered. Neither may turn an intact download into a failure.
    for (const char* hashes : {"none", "md5"}) {
        SCOPED_TRACE(hashes);
        cloud().set_knobs({{"hashes", hashes}, {"image_state", "active"}});
        const ImageSet set = snapshot(session, "db-qcow2");
        EXPECT_EQ(test::read_file(staging.path() / "db-qcow2" / "db-qcow2.qcow2"),
                  test::read_file(cloud().qcow2_image()));
    }
}

// A temporary image that could not be deleted is a full copy of the disk left in the cloud: the
// user is told with its name and id, on success as a warning, on failure in the failure's text.
TEST_F(OpenStackTest, ATemporaryImageThatStaysInTheCloudIsReported) {
    const auto session = sign_in();
    const std::string left =
        " could not be deleted (503 Service Unavailable): a full disk copy of web-raw stays "
        "in the cloud until you delete it there.";
    const std::string name = "ambrel-data-web-raw-2025-12-06T054640Z";
    // Takes the image's id from the path of the delete that was tried, the part after the last
    // slash. It empties the log, so it has to be called once per snapshot and after it.
    const auto deleted_id = [&] {
        const auto requests = cloud().take_requests();
        EXPECT_EQ(requests.back()["method"], "DELETE");
        const std::string path = requests.back()["path"];
        return path.substr(path.rfind('/') + 1);
    };
    cloud().set_knobs({{"delete_status", 503}, {"image_state", "active"}});
    cloud().take_requests();
    const ImageSet set = snapshot(session, "web-raw");
    EXPECT_EQ(set.location, ImageSet::Location::Local);
    // The backup itself succeeded, so the image is still delivered and the leftover is reported
    // beside it.
    EXPECT_EQ(set.warnings,
              std::vector<std::string>{"The temporary OpenStack image " + name + " (ID " + deleted_id() + ")" + left});

    cloud().set_knobs({{"delete_status", 503}, {"image_state", "killed"}});
    // Kept in a variable on purpose: the order in which a call's arguments are evaluated is not
    // fixed, and deleted_id() in the comparison below must run after the snapshot has sent its
    // delete.
    const std::string text = failure_of([&] { snapshot(session, "web-raw"); });
    // The original failure stays in front and the leftover image follows as a second sentence, so
    // neither hides the other.
    EXPECT_EQ(text, "The snapshot failed in OpenStack (killed). The temporary OpenStack image " + name + " (ID " +
                        deleted_id() + ")" + left);
}

// A download that sends more than its Content-Length leaves those bytes on its connection: the
// delete after it goes on another one and is read as the cloud answered it.
TEST_F(OpenStackTest, BytesPastTheAnnouncedLengthDoNotSpoilTheDeleteAfterIt) {
    const auto session = sign_in();
    // Unlike the extra bytes in the failure cases, these lie beyond the announced length, so the
    // image is complete and is kept.
    cloud().set_knobs({{"overrun", 200000}, {"image_state", "active"}});
    const ImageSet set = snapshot(session, "web-raw");
    EXPECT_EQ(set.location, ImageSet::Location::Local);
    // An empty list shows that the delete was understood as successful. Leftover image bytes read
    // as its answer would have produced a warning here.
    EXPECT_EQ(set.warnings, std::vector<std::string>{});
    const auto requests = cloud().take_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["method"], "DELETE");
}

// The environment variable that carries the small disk's path to the inner test; its absence tells
// that test to skip.
constexpr const char* kFullDiskVar = "AV_OPENSTACK_FULL_DISK";

// A disk that fills up while the raw image is packed: the user is told the packing failed, not
// that the download stopped (it stopped because the writer could take no more).
TEST(OpenStackOnAFullDisk, ThePackingFailureIsNamed) {
    test::TempDir disk;
    fs::create_directories(disk.path() / "mnt");
    // The inner test is named by text, so renaming it means changing this string too. The size is
    // 128 * 1024 = 131072, too little for the packed image, and an empty result means that the
    // inner test passed.
    EXPECT_EQ(test::run_test_with_small_tmpfs(disk.path() / "mnt", 128 * 1024, "OpenStackTest.FullDiskInsideTmpfs",
                                              kFullDiskVar),
              "");
}

TEST_F(OpenStackTest, FullDiskInsideTmpfs) {
    const char* disk = std::getenv(kFullDiskVar);
    if (!disk) GTEST_SKIP() << "runs inside OpenStackOnAFullDisk.ThePackingFailureIsNamed only";
    const auto session = sign_in();
    cloud().set_knobs({{"image_state", "active"}});
    cloud().take_requests();
    // The fixture's own staging folder lies outside the small disk, so the snapshot helper cannot
    // be used and the call is written out here.
    const fs::path staging_on_disk = fs::path(disk) / "staging";
    ImageProgress progress = [](const std::string&, std::uint64_t, std::uint64_t) {};
    const std::string text = failure_of([&] {
        run(snapshot_openstack_instance(
            session, "web-raw", staging_on_disk, kRunStart, progress, [] { return false; },
            SnapshotTiming{20ms, std::chrono::hours(6), 60s}));
    });
    // The system's reason must follow directly. A text about a stopped download would mean that
    // the consequence was reported in place of the cause.
    EXPECT_TRUE(text.starts_with("Packing the image failed: No space left on device")) << text;
    EXPECT_EQ(cloud().take_requests().back()["method"], "DELETE");
    // The partly written image and its folder are removed even though the disk is full, and the
    // temporary image in the cloud is deleted as well.
    EXPECT_FALSE(fs::exists(staging_on_disk / "web-raw"));
}

TEST_F(OpenStackTest, InstancesAreFoundByExactNameOnly) {
    const auto session = sign_in();
    // Picking one of two instances could back up the wrong machine, so an ambiguous name is
    // refused and the id asked for.
    EXPECT_EQ(failure_of([&] { snapshot(session, "twin"); }),
              "2 instances are named twin. Use the instance ID instead.");
    // The dot belongs to the name searched for. Left unescaped in the pattern, it would stand for
    // any character.
    EXPECT_EQ(failure_of([&] { snapshot(session, "web-raw."); }), "No instance named web-raw. was found.");
    // A name pattern's special characters are escaped before they reach the cloud.
    EXPECT_TRUE(cloud().requests().back()["path"].get<std::string>().ends_with("name=%5Eweb-raw%5C.%24"));
    // Without its first character the id no longer has the form of one, so it is searched for as a
    // name. Part of an id never selects an instance.
    EXPECT_EQ(failure_of([&] { snapshot(session, std::string(kRawId).substr(1)); }),
              "No instance named " + std::string(kRawId).substr(1) + " was found.");
}

}  // namespace
}  // namespace av::sources
