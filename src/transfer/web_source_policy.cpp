// Alone in its file: test programs link their own definition instead (see web_source.hpp).
#include "transfer/web_source.hpp"

namespace av {

std::shared_ptr<const WebSourcePolicy> web_source_policy() {
    static const auto policy = std::make_shared<const WebSourcePolicy>();
    return policy;
}

}  // namespace av
