// The update feed: the manifest "latest.json" with its releases per feed target, semantic-version
// order, and the download of a package that must verify against the feed's key.
#pragma once
#include "base/unique_fd.hpp"
#include "base/versions.hpp"
#include "platform/runtime/runtime.hpp"
#include "update/state.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace av::update {

// The feed lists releases, but none for this feed target.
class NoPackageForTarget : public std::runtime_error {
public:
    explicit NoPackageForTarget(std::string target)
        : std::runtime_error("The update feed has no package for " + target), target_(std::move(target)) {}
    const std::string& target() const { return target_; }

private:
    std::string target_;
};

using av::compare_versions;

// Picks the release out of a manifest: nothing when it is not newer than `running`.
std::optional<Release> release_from_manifest(const Json& manifest, std::string_view running, const std::string& target);

// The largest manifest an endpoint may answer.
inline constexpr std::uint64_t kManifestLimit = 1 << 20;

// Asks the endpoints in order; nothing when there is no newer release (or the feed answers 204).
rt::awaitable<std::optional<Release>> check_for_update(const UpdaterConfig& config, std::string target);

// Downloads the package into an unnamed file in `folder` and verifies it: its signature must be
// the feed key's and its trusted comment must name the release's version and package file
// ("version:1.2.3" and "file:Ambervault.AppImage" fields). `progress` gets the byte count so far
// and the announced size after every block.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
rt::awaitable<PendingUpdate> download_release(const UpdaterConfig& config, Release release,
                                              const std::filesystem::path& folder, DownloadProgress progress);

// A file open for reading and writing that no name leads to: it goes when it is closed.
UniqueFd open_unnamed_file(const std::filesystem::path& folder);

}  // namespace av::update
