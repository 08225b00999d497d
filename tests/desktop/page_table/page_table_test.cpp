// The page table linked into the program: what the build adds beside the page itself.
#include "app/app_config.hpp"
#include "app/page_assets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace av {
namespace {

using namespace std::string_literals;

PageResponse served(std::string_view path) {
    return serve_page_request(embedded_assets(), std::string(config::page_origin) + std::string(path));
}

TEST(EmbeddedPage, ServesItsIconAndTheLicenceNotices) {
    if (embedded_assets().entries.empty()) GTEST_SKIP() << "a build without the page (AV_BUILD_UI=OFF)";
    auto icon = served("/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body.substr(0, 4), "\0\0\1\0"s) << "an icon file";
    EXPECT_EQ(icon.body.substr(22, 4), "\x89PNG") << "holding the logo as its picture";
    EXPECT_NE(icon.body, served("/").body) << "the file itself, not the root page";

    auto notices = served("/THIRD-PARTY-NOTICES.md");
    EXPECT_EQ(notices.status, 200);
    ASSERT_TRUE(notices.body.starts_with("# Third-party notices\n")) << notices.body.substr(0, 200);
    // Parts of the page and of the program, with their licence texts.
    for (const char* part : {"\n### react ", "\n### @mui/material ", "\n### libgtk-3-dev", "libwebkit2gtk-4.1-dev",
                             "\n### libssl-dev", "Permission is hereby granted"})
        EXPECT_NE(notices.body.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace av
