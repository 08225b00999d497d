// Small helpers shared by the test programs.
#pragma once
#include <filesystem>

namespace av::test {}  // namespace av::test
