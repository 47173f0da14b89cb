// The per-frame driver: a known shift tracked end to end, progress within the caller's
// limits, interrupts, tracks with nothing to optimise, and results always handed back in
// calibrated coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "plano/track.h"
#include "test_host.hpp"
#include "track_test_util.hpp"

namespace {

using namespace track_test;

constexpr double kFocal = 100.0;

// A smooth texture with detail at several scales, sampled with the frame shifted by (dx, dy).
Image textured_frame(int32_t h, int32_t w, double dx, double dy)
{
    return make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, h, w, [=](int32_t r, int32_t c, int) {
        const double x = c - dx, y = r - dy;
        return double(float(0.5 + 0.2 * std::sin(0.31 * x + 0.17 * y) + 0.15 * std::cos(0.23 * y - 0.11 * x) +
                            0.1 * std::sin(0.05 * x * y / 8.0)));
    });
}

struct Scene {
    Image previous = textured_frame(64, 80, 0, 0);
    Image current = textured_frame(64, 80, 2, 1);  // content moved 2 right, 1 down
    Image mask = rect_mask(64, 80, 30, 22, 21, 21);
    Plx_Camera camera = linear_camera(1.0, kFocal, kFocal, 40, 32);
    plano_test::HostPtr host_ptr{plano_host_new(2)};
    PlanoHost *host = host_ptr.get();
    TrackPtr track_ptr{pTrackNew(previous.get(), &camera, current.get(), &camera, 2, nullptr)};
    Track *track = track_ptr.get();
    // A translation region over the mask, search ranges of 4, no smoothing passes.
    TrackRegion *add(uint32_t correlation_size = 16, Plx_Image *valid = nullptr)
    {
        RegionArgs a;
        a.previous_mask = mask.get();
        a.current_valid_mask = valid;
        a.set = {0.0, correlation_size, 0.0, 0.0, 1.0, 4, 4, TRACK_MODEL_TRANSLATE, 0.5, 0.0, 0.0, 10, 0.0, 0, 0.0,
                 1, 0.0, 4, 0.01, 0.0, 9.0};
        return add_region(track, a);
    }
};

Plx_Matrix33 motion(const TrackRegion *region)
{
    Plx_Matrix33 h{};
    EXPECT_TRUE(bTrackMotionRead(region, &h));
    return h;
}

TEST(TrackDriver, FollowsAKnownShiftInCalibratedCoordinates)
{
    Scene s;
    TrackRegion *region = s.add();
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(bTrackOptimise(s.track, 20, 0.001, 0.1, plano_host_interface(s.host)));
    EXPECT_EQ(region->status, TRACK_REGION_OK);
    const Plx_Matrix33 h = motion(region);
    // Equal cameras: a shift of (2, 1) pixels is (2, 1) / f in calibrated units.
    EXPECT_NEAR(h.m[0][2], 2.0 / kFocal, 0.05 / kFocal);
    EXPECT_NEAR(h.m[1][2], 1.0 / kFocal, 0.05 / kFocal);
    EXPECT_EQ(std::tuple(h.m[0][0], h.m[2][2]), std::tuple(1.0, 1.0));
    EXPECT_EQ(region->in_window_pixels, 0u);
    // The information is in calibrated units too: pixels scale by f, information by f^2.
    const Plx_SquMatrix *info = psmTrackInfmatRead(region);
    ASSERT_NE(info, nullptr);
    EXPECT_GT(plx_squmat_get(info, 0, 0), 0.0);
}

TEST(TrackDriver, EmptyTrackAndNothingToOptimiseSucceed)
{
    Scene s;
    EXPECT_TRUE(bTrackOptimise(s.track, 5, 0.001, 0.1, nullptr));
    // A region that is wholly out of view (no valid pixel) gets status 6; the optimiser is
    // skipped and the homography comes back as it went in.
    Image nothing_valid = rect_mask(64, 80, 0, 0, 0, 0);
    TrackRegion *region = s.add(TRACK_NO_CORRELATION, nothing_valid.get());
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(bTrackOptimise(s.track, 5, 0.001, 0.1, nullptr));
    EXPECT_EQ(region->status, TRACK_REGION_OUT_OF_VIEW);
    expect_near(motion(region), kIdentity, 1e-12);
    EXPECT_FALSE(bTrackOptimise(nullptr, 5, 0.001, 0.1, nullptr));
}

TEST(TrackDriver, ProgressStaysWithinTheCallersLimits)
{
    Scene s;
    ASSERT_NE(s.add(), nullptr);
    ASSERT_NE(s.add(), nullptr);
    std::vector<int32_t> reports;
    plano_host_set_progress_callback(
        s.host, [](void *user, int32_t p) { static_cast<std::vector<int32_t> *>(user)->push_back(p); }, &reports);
    vTrackSetStatusTimeLimits(s.track, 0.5, 1.0);
    ASSERT_TRUE(bTrackOptimise(s.track, 5, 0.001, 0.1, plano_host_interface(s.host)));
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front(), 49);
    for (int32_t p : reports) {
        EXPECT_GE(p, 49);
        EXPECT_LE(p, 99);
    }
}

TEST(TrackDriver, InterruptReturnsSuccessWithCalibratedResults)
{
    Scene s;
    TrackRegion *region = s.add();
    ASSERT_NE(region, nullptr);
    plano_host_request_interrupt(s.host, 1);
    ASSERT_TRUE(bTrackOptimise(s.track, 20, 0.001, 0.1, plano_host_interface(s.host)));
    EXPECT_EQ(region->in_window_pixels, 0u);
    // At most the coarse search ran: whole pixels of motion, in calibrated units (window
    // pixels would show the search range of 4 in the translation).
    const Plx_Matrix33 h = motion(region);
    EXPECT_LE(std::fabs(h.m[0][2]) * kFocal, 3.0 + 1e-9);
    EXPECT_LE(std::fabs(h.m[1][2]) * kFocal, 3.0 + 1e-9);
    EXPECT_NEAR(h.m[0][2] * kFocal, std::round(h.m[0][2] * kFocal), 1e-9);
}

TEST(TrackDriver, FailingCoarseSearchLosesEveryRegion)
{
    Scene s;
    TrackRegion *a = s.add(), *b = s.add();
    ASSERT_TRUE(a && b);
    ThreadHostInterface table;
    plano_host_fill(s.host, &table);
    // The host's correlation replaces the engine's; this one always fails.
    table.correlation = [](const ThreadHostInterface *, const Plx_Image *, const Plx_Image *, const Plx_Image *,
                           const Plx_Image *, double, Plx_Image *, StatusTime *, double) -> Plx_Image * {
        plx_err_flush_trace();
        plx_err_register_fileline("host_correlation", PLX_ERROR_THREAD, "test", 1, "", 0);
        return nullptr;
    };
    EXPECT_FALSE(bTrackOptimise(s.track, 5, 0.001, 0.1, &table));
    Plx_ErrorRecord origin{};
    ASSERT_TRUE(plx_err_get_error(0, &origin));
    EXPECT_EQ(origin.code, PLX_ERROR_THREAD);  // the trace still starts at the host's failure
    EXPECT_EQ(std::tuple(a->status, b->status), std::tuple(TRACK_REGION_LOST, TRACK_REGION_LOST));
    const Plx_Matrix33 h = motion(a);
    EXPECT_EQ(a->in_window_pixels, 0u);
    EXPECT_LE(std::fabs(h.m[0][2]) * kFocal, 3.0 + 1e-9);
}

}  // namespace
