// Test program only: the cloud drives' account services are the test's loopback servers. Linking
// this file replaces the program's definition of `drive_api_bases()`.
#include "drive_api_seam.hpp"

#include <mutex>

namespace av {
namespace {
std::mutex bases_mutex;
backup::DriveApiBases current_bases{"http://127.0.0.1:9", "http://127.0.0.1:9"};
}  // namespace

backup::DriveApiBases backup::drive_api_bases() {
    std::lock_guard lock(bases_mutex);
    return current_bases;
}

void test::set_drive_api_bases(backup::DriveApiBases bases) {
    std::lock_guard lock(bases_mutex);
    current_bases = std::move(bases);
}

}  // namespace av
