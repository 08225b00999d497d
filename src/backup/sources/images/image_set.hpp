// One machine's image set as a platform leaves it for the image step: its files in a folder on the
// SSH server or in a local folder below the staging folder. The machine's folder at the destination
// is the step's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace av::sources {

struct ImageSet {
    enum class Location : std::uint8_t { OnServer, Local };
    Location location = Location::Local;
    // The folder that holds exactly the files to copy.
    std::string path;
    // Remarks that go into the run's message as they are.
    std::vector<std::string> notes;
    // Remarks that end the run with a warning although the set was copied.
    std::vector<std::string> warnings;
    std::uint64_t bytes = 0;
};

}  // namespace av::sources
