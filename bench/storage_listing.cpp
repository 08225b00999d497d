// The storage browser's complete-result sorting and search over a large folder, as the page calls
// them: list_objects sorted by size descending (every page), and search_objects. Run by
// storage_listing.py against its listing peer; prints one JSON line with the best time and the
// process's peak memory.
//
//   bench_storage_listing ENDPOINT sort|search REPEATS
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "commands/storage/objects.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/runtime.hpp"
#include "storage/client.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>

namespace {

class QuietShell : public av::WindowShell {
public:
    void emit(std::string_view, const av::Json&) override {}
};

av::Json call(av::App& app, const av::CommandRegistry& registry, const std::string& name, av::Json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, av::Json>>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<av::Responder>([promise](bool ok, const av::Json& v) {
        promise->set_value({ok, v});
    });
    av::dispatch_command(app, registry, name, std::move(args), responder);
    responder.reset();
    auto [ok, value] = future.get();
    if (!ok) throw std::runtime_error(name + ": " + value.dump());
    return value;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_storage_listing ENDPOINT sort|search REPEATS\n";
        return 2;
    }
    const std::string endpoint = argv[1];
    const std::string mode = argv[2];
    const int repeats = std::atoi(argv[3]);

    auto storage = std::filesystem::temp_directory_path() / ("bench-storage-" + std::to_string(::getpid()));
    std::filesystem::create_directories(storage);
    av::Profile profile;
    profile.id = "bench";
    profile.name = "bench";
    profile.credential_type = av::CustomEndpointCredentials{endpoint, "bench", "bench"};
    profile.region = "us-east-1";
    av::ProfilesData data;
    data.profiles["bench"] = profile;
    data.active_profile_id = "bench";
    auto profiles = std::make_shared<av::ProfileState>(
        av::ProfileManager(storage, std::move(data), av::open_secret_store("ambrel-data-bench", storage, true)));

    av::App app(std::make_shared<QuietShell>());
    app.manage(profiles);
    app.manage(std::make_shared<av::S3ClientManager>());
    av::CommandRegistry registry;
    av::register_object_commands(registry);

    const long baseline = peak_rss_kib();
    double best = 1e9;
    std::size_t count = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (mode == "sort") {
            // A fresh scan each time; then every page from the cached listing.
            av::Json args{{"bucketName", "bench"},   {"prefix", "dir/"},    {"sortField", "size"},
                          {"sortDirection", "desc"}, {"bypassCache", true}, {"expectedProfileId", "bench"}};
            count = 0;
            while (true) {
                auto page = call(app, registry, "list_objects", args);
                count += page["objects"].size();
                if (page["next_continuation_token"].is_null()) break;
                args["continuationToken"] = page["next_continuation_token"];
                args["bypassCache"] = false;
            }
        } else {
            auto result = call(app, registry, "search_objects",
                               {{"bucketName", "bench"},
                                {"prefix", "dir/"},
                                {"query", "report-0123"},
                                {"expectedProfileId", "bench"}});
            count = result["objects"].size();
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    std::printf("{\"seconds\": %.4f, \"peak_rss_kib\": %ld, \"baseline_rss_kib\": %ld, \"count\": %zu}\n", best,
                peak_rss_kib(), baseline, count);
    std::filesystem::remove_all(storage);
    av::rt::shutdown();
    return 0;
}
