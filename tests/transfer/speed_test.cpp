// Bandwidth rule, pacing arithmetic, upload body counting and the 2-second rate meter, all on an
// injected clock.
#include "transfer/speed.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

using namespace std::chrono_literals;
// Every time in these tests is an offset from this fixed point, so deadlines can be compared
// exactly without sleeping.
const SteadyTime t0{std::chrono::seconds(1000)};

TEST(Bandwidth, Rule) {
    // The allowed values are 0 and the range from 65536 (64 KiB) to 1073741824 (1,048,576 KiB),
    // both ends included. The bad values lie one step outside.
    for (std::uint64_t ok : {0ull, 65536ull, 1073741824ull}) EXPECT_NO_THROW(validate_bandwidth(ok)) << ok;
    for (std::uint64_t bad : {1ull, 65535ull, 1073741825ull}) {
        try {
            validate_bandwidth(bad);
            // FAIL() returns from the test and does not throw AppError, so the handler below
            // cannot swallow it.
            FAIL() << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(),
                      "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
        }
    }
}

TEST(Pacing, AverageSinceFirstPieceNeverExceedsTheLimit) {
    SpeedMeter meter;
    // With limit 0 the piece gets no deadline and is not counted: the next call gives 16384 /
    // 65536 s = 250 ms, where a counted piece would have made it 500 ms.
    EXPECT_FALSE(admit_paced_bytes(meter, 16384, 0, t0));
    EXPECT_EQ(*admit_paced_bytes(meter, 16384, 65536, t0), t0 + 250ms);
    admit_paced_bytes(meter, 16384, 65536, t0 + 10ms);
    admit_paced_bytes(meter, 16384, 65536, t0 + 20ms);
    // Four pieces add up to 65536 bytes, one second's worth, counted from t0 and not from the time
    // of this call.
    EXPECT_EQ(*admit_paced_bytes(meter, 16384, 65536, t0 + 30ms), t0 + 1s);
    // Time in which less moved is made up: the clock started at the first piece.
    EXPECT_EQ(*admit_paced_bytes(meter, 65536, 65536, t0 + 10s), t0 + 2s);

    SpeedMeter full;
    full.paced_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
    full.pace_start = t0;
    // Adding 2 would overflow the byte count. The call throws before changing it, which the next
    // line checks.
    EXPECT_THROW(admit_paced_bytes(full, 2, 65536, t0), AppError);
    EXPECT_EQ(full.paced_bytes, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST(UploadThrottle, HoldsEachPieceUntilItsTurnAndCountsFromTheBase) {
    auto meter = std::make_shared<SpeedMeter>();
    UploadThrottle throttle(meter, 100, 65536);
    throttle.begin_read(t0);
    // hold() does the pacing and count() the reporting. The base of 100 shows up in the sample but
    // does not delay the deadline.
    EXPECT_EQ(*throttle.hold(65536), t0 + 1s);
    throttle.count(65536);
    EXPECT_EQ(*throttle.hold(65536), t0 + 2s);
    throttle.count(65536);
    EXPECT_EQ(meter->sample().first, 100u + 131072u);

    UploadThrottle unlimited(meter, 0, 0);
    unlimited.begin_read(t0);
    EXPECT_FALSE(unlimited.hold(1 << 20));
}

TEST(UploadThrottle, ResentRequestTakesItsBytesBackAndCancelStopsTheNextRead) {
    auto meter = std::make_shared<SpeedMeter>();
    UploadThrottle first(meter, 0, 0);
    first.begin_read(t0);
    first.count(5000);
    auto [bytes, phase] = meter->sample();
    EXPECT_EQ(bytes, 5000u);

    // A new throttle on the same meter stands for the request sent again. Its first begin_read()
    // takes the count from 5000 back to the base and raises the phase.
    UploadThrottle resent(meter, 0, 0);
    resent.begin_read(t0 + 1s);
    EXPECT_EQ(meter->sample().first, 0u);
    EXPECT_EQ(meter->sample().second, phase + 1);
    RateMeter rate(t0, 0, phase);
    rate.update(t0 + 250ms, 5000, phase);
    // The changed phase makes the rate start over at 0, so the drop from 5000 to 0 bytes is not
    // taken as a speed.
    EXPECT_EQ(rate.update(t0 + 500ms, 0, phase + 1), 0.0);

    meter->cancel();
    try {
        resent.begin_read(t0 + 2s);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.detail(), "Transfer cancelled");
    }
}

TEST(UploadThrottle, RetriedPartResetsOnlyItsOwnShare) {
    auto meter = std::make_shared<SpeedMeter>();
    auto parts = std::make_shared<PartProgress>(3, 10);
    UploadThrottle part0(meter, 10, 0, parts, 0);
    UploadThrottle part1(meter, 10, 0, parts, 1);
    part0.begin_read(t0);
    part1.begin_read(t0);
    part0.count(3000000);
    part1.count(1000);
    EXPECT_EQ(meter->sample().first, 10u + 3001000u);
    // The retry uses slot 0 again, so its begin_read() clears the 3000000 bytes of that part; the
    // 1000 of part 1 and the base of 10 remain.
    UploadThrottle retry0(meter, 10, 0, parts, 0);
    retry0.begin_read(t0 + 1s);
    EXPECT_EQ(meter->sample().first, 10u + 1000u);
}

TEST(RateMeter, TwoSecondWindow) {
    RateMeter rate(t0, 0, 0);
    EXPECT_EQ(rate.update(t0 + 1s, 1000000, 0), 1000000.0);
    EXPECT_EQ(rate.update(t0 + 1250ms, 999999, 0), 0.0);  // fewer bytes: measured anew

    RateMeter window(t0, 0, 0);
    window.update(t0 + 1s, 1000, 0);
    // The sample exactly 2 s old stays; an older one goes.
    EXPECT_DOUBLE_EQ(window.update(t0 + 2s, 2000, 0), 1000.0);
    EXPECT_DOUBLE_EQ(window.update(t0 + 3s, 5000, 0), 2000.0);
    // Same time and bytes, but another phase: the window is emptied and the rate is 0.
    EXPECT_EQ(window.update(t0 + 3s, 5000, 7), 0.0);
}

}  // namespace
}  // namespace av
