// One machine's image set as a platform leaves it for the image step: its files in a folder on the
// SSH server or in a local folder below the staging folder, or the text of why it could not be made.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace av::sources {

struct ImageSet {
    enum class Location : std::uint8_t { OnServer, Local, Failed };
    Location location = Location::Failed;
    // The folder that holds exactly the files to copy.
    std::string path;
    // Why the set could not be made, for the user, when Failed.
    std::string failure;
    // The machine's folder at the destination.
    std::string folder;
    // Remarks that go into the run's message as they are.
    std::vector<std::string> notes;
    // Remarks that end the run with a warning although the set was copied.
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;

    static ImageSet failed(std::string text) {
        ImageSet set;
        set.failure = std::move(text);
        return set;
    }
};

}  // namespace av::sources
