/*
 * Checks the text the tray shows: the menu built from plans and a ready update, and the tooltip
 * and notification worked out from transfer jobs. Labels follow the global ui_vietnamese flag,
 * which the fixture resets around each test. TrayProgress remembers the jobs of earlier passes, so
 * the order of the pass calls within a test matters.
 */
#include "app/i18n.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "desktop/tray/tray_progress.hpp"

#include <gtest/gtest.h>

namespace av::tray {
namespace {

// Flattens the top level only, with "---" for a separator, so that one comparison covers both
// texts and order; children are left out.
std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.kind == MenuEntry::Kind::Separator ? "---" : e.label);
    return out;
}

// Resets the flag on both sides, as some tests switch it on midway. The destructor also runs when
// an ASSERT ends a test early.
struct English : ::testing::Test {
    English() { ui_vietnamese = false; }
    ~English() override { ui_vietnamese = false; }
};

TEST_F(English, MenuWithoutPlansOrUpdate) {
    auto menu = build_tray_menu({}, std::nullopt);
    EXPECT_EQ(labels(menu),
              (std::vector<std::string>{"Open Ambervault", "Run backup plan now", "---", "Quit Ambervault"}));
    // Without plans the entry stays in the menu but can't be chosen.
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[1].children.empty());
    EXPECT_EQ(menu[0].id, "tray-open");
    EXPECT_EQ(menu[3].id, "tray-quit");
}

TEST_F(English, PlansAreCutTo30AndNamesTo60Characters) {
    std::vector<TrayPlan> plans;
    // One plan more than the limit: p0 to p29 stay and p30 is dropped.
    for (int i = 0; i < 31; ++i) plans.push_back({"p" + std::to_string(i), "Plan " + std::to_string(i)});
    plans[0].name = std::string(61, 'a');
    std::string vietnamese;
    // The letter takes three bytes in UTF-8, so 60 of them are 180 bytes. A cut at 60 bytes would
    // leave only 20 letters.
    for (int i = 0; i < 60; ++i) vietnamese += "ữ";
    plans[1].name = vietnamese + "x";
    auto menu = build_tray_menu(plans, std::nullopt);
    const auto& sync = menu[1];
    EXPECT_TRUE(sync.enabled);
    // Has to be an ASSERT, because children[29] is read below.
    ASSERT_EQ(sync.children.size(), 30u);
    EXPECT_EQ(sync.children[0].label, std::string(60, 'a'));
    EXPECT_EQ(sync.children[1].label, vietnamese);
    EXPECT_EQ(sync.children[29].id, "tray-sync-run:p29");
}

TEST_F(English, UnderscoresInPlanNamesAreShownNotTakenForAccessKeys) {
    // A single underscore in a GTK label marks an access key; a doubled one is shown as one. The
    // second name has 61 characters, so the cut drops the y before the underscore is doubled.
    auto menu = build_tray_menu({{"a", "nightly_db_backup"}, {"b", std::string(59, 'x') + "_y"}}, std::nullopt);
    EXPECT_EQ(menu[1].children[0].label, "nightly__db__backup");
    // Cut to 60 characters first: the escape adds no character of the name.
    EXPECT_EQ(menu[1].children[1].label, std::string(59, 'x') + "__");
}

TEST_F(English, ReadyUpdateComesFirstAndVietnameseLabels) {
    auto menu = build_tray_menu({}, "1.4.0");
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Restart to update to 1.4.0", "---", "Open Ambervault",
                                                      "Run backup plan now", "---", "Quit Ambervault"}));
    // From here the labels change language without any new state, as the flag is read when the
    // menu is built.
    ui_vietnamese = true;
    EXPECT_EQ(labels(build_tray_menu({{"a", "Nhà"}}, "1.4.0")),
              (std::vector<std::string>{"Khởi động lại để cập nhật lên 1.4.0", "---", "Mở Ambervault",
                                        "Chạy kế hoạch sao lưu ngay", "---", "Thoát Ambervault"}));
}

TEST_F(English, UpdateVersionRebuildsOnlyWhenItChanges) {
    // The version is kept between calls, so this sets a known start. Its result is not checked,
    // since it depends on what was stored before.
    store_tray_update_version(std::nullopt);
    EXPECT_TRUE(store_tray_update_version("1.0.1"));
    EXPECT_FALSE(store_tray_update_version("1.0.1"));
    EXPECT_TRUE(store_tray_update_version(std::nullopt));
    EXPECT_FALSE(store_tray_update_version(std::nullopt));
}

TransferJob job(std::string id, TransferStatus status, std::uint64_t total, std::uint64_t done, double rate) {
    TransferJob j;
    j.id = std::move(id);
    j.status = std::move(status);
    j.total_bytes = total;
    j.processed_bytes = done;
    j.bytes_per_second = rate;
    return j;
}

// The unit changes at exactly 1048576 bytes. One byte less is 1023.999 KB, which rounds to "1024
// KB/s" rather than moving to MB.
TEST_F(English, RateTexts) {
    EXPECT_EQ(format_rate(300), "0 KB/s");
    EXPECT_EQ(format_rate(1048575), "1024 KB/s");
    EXPECT_EQ(format_rate(1048576), "1.0 MB/s");
    EXPECT_EQ(format_rate(1572864), "1.5 MB/s");
}

TEST_F(English, TooltipWhileTransfersRunThenOneNotification) {
    TrayProgress progress;
    auto pass = progress.pass({job("a", TransferStatus::in_progress(), 10000000, 5000000, 2097152)});
    EXPECT_EQ(pass.tooltip, "Ambervault — 1 transfer left · 50% · 2.0 MB/s");
    // Job a reports 20 of 10 bytes and is counted as 10. With c at 0 of 10 and b at 0 of 0 that
    // makes 10 of 20, or 50%; uncapped it would read 100%.
    pass = progress.pass({job("a", TransferStatus::in_progress(), 10, 20, 0),
                          job("b", TransferStatus::pending(), 0, 0, 0), job("c", TransferStatus::pending(), 10, 0, 0)});
    EXPECT_EQ(pass.tooltip, "Ambervault — 3 transfers left · 50% · 0 KB/s");
    // Nothing is left running, so the tooltip returns to the bare name and the batch is summed up
    // once.
    pass =
        progress.pass({job("a", TransferStatus::completed(), 10, 10, 0), job("b", TransferStatus::completed(), 0, 0, 0),
                       job("c", TransferStatus::failed("x"), 10, 0, 0)});
    EXPECT_EQ(pass.tooltip, "Ambervault");
    EXPECT_EQ(pass.notification, "2 finished, 1 failed. Open the app to retry.");
    // The finished job is still listed but was already reported, so this pass has nothing to
    // change.
    pass = progress.pass({job("a", TransferStatus::completed(), 10, 10, 0)});
    EXPECT_FALSE(pass.tooltip);
    EXPECT_FALSE(pass.notification);
}

// Each pending pass starts a new batch. Counts don't carry over: the last notification says 2,
// without job a from the first batch, and a batch that was only cancelled says nothing.
TEST_F(English, NotificationCounts) {
    TrayProgress progress;
    progress.pass({job("a", TransferStatus::pending(), 0, 0, 0)});
    EXPECT_EQ(progress.pass({job("a", TransferStatus::completed(), 0, 0, 0)}).notification, "1 transfer finished.");
    progress.pass({job("b", TransferStatus::pending(), 0, 0, 0)});
    EXPECT_FALSE(progress.pass({job("b", TransferStatus::cancelled(), 0, 0, 0)}).notification);
    progress.pass({job("c", TransferStatus::pending(), 0, 0, 0), job("d", TransferStatus::pending(), 0, 0, 0)});
    ui_vietnamese = true;
    EXPECT_EQ(
        progress.pass({job("c", TransferStatus::completed(), 0, 0, 0), job("d", TransferStatus::completed(), 0, 0, 0)})
            .notification,
        "Xong 2 lượt truyền.");
}

}  // namespace
}  // namespace av::tray
