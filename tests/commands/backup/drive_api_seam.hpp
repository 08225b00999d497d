// Test program only: where the sign-in sends its account and drive requests.
#pragma once
#include "backup/engines/sign_in.hpp"

namespace av::test {

void set_drive_api_bases(backup::DriveApiBases bases);

}  // namespace av::test
