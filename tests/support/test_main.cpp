// The test programs' main: gtest's, then the runtime stopped the way the program stops it, while
// the peers, loggers and fixtures its remaining tasks use still exist.
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    av::rt::shutdown();
    return status;
}
