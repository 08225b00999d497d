/*
 * Makes a disk image through a collector and presents it to the run as a local image set.
 * Connecting loads the collector's link and this computer's client identity once, and the maker
 * keeps both for its later calls. Each make runs the collector, passes its progress to the run,
 * and gives back either the finished folder or a failure text.
 */
#include "backup/runs/steps/image_collector.hpp"

#include "agent/identity.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/sources/images/collector_image.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {
namespace fs = std::filesystem;
using sources::ImageSet;

namespace {

// Keeps references to the run context and the image source, so both must outlive the maker.
class CollectorImageMaker final : public ImageMaker {
public:
    CollectorImageMaker(const RunContext& context, const plans::ImageSource& source, plans::CollectorLink link,
                        agent::ClientIdentity identity, fs::path staging)
        : context_(context), source_(source), link_(std::move(link)), identity_(std::move(identity)),
          staging_(std::move(staging)) {}

    // One entry, named after the collector link, whatever source is passed in.
    std::vector<std::string> entries(const plans::ImageSource&) const override { return {link_.name}; }

    // Both arguments are ignored, as the link and source were fixed at connection. The progress
    // callback uses this object, so the maker must stay alive until the await ends.
    rt::awaitable<rt::TextAttempt<ImageSet>> make(const std::string&, const std::string&) override {
        sources::CollectorImageRun run{link_,
                                       identity_,
                                       source_,
                                       staging_,
                                       [this](const std::string& label, std::uint64_t done, std::uint64_t total) {
                                           emit_run_amount(context_, label, done, total);
                                       },
                                       context_.cancel_signal()};
        auto image = co_await rt::attempt_text<std::exception>(sources::image_through_collector(std::move(run)));
        // A thrown std::exception arrives here as text and is returned as a failed attempt.
        if (!image) co_return rt::TextAttempt<ImageSet>::failed(image.failure());
        ImageSet set;
        set.location = ImageSet::Location::Local;
        set.path = image->folder.string();
        set.notes = std::move(image->notes);
        set.bytes = image->bytes;
        co_return rt::TextAttempt<ImageSet>::succeeded(std::move(set));
    }

private:
    const RunContext& context_;
    const plans::ImageSource& source_;
    plans::CollectorLink link_;
    agent::ClientIdentity identity_;
    fs::path staging_;
};

}  // namespace

// Unlike make, this does not catch: a link or identity that fails to load throws to the caller,
// and no maker exists.
rt::awaitable<std::unique_ptr<ImageMaker>> connect_collector_maker(const RunContext& context,
                                                                   const plans::ImageSource& source, fs::path staging) {
    auto& service = context.service();
    plans::CollectorLink link = co_await connections::load_collector(service, source.collector_id);
    // The identity comes from the secret store, so it is loaded off the coroutine's own thread.
    auto identity = co_await rt::run_blocking([&service] { return agent::load_client_identity(service.secrets()); });
    co_return std::make_unique<CollectorImageMaker>(context, source, std::move(link), std::move(identity),
                                                    std::move(staging));
}

}  // namespace av::runs
