// Tracking accuracy on sequences built from a real photograph (tests/data/coffee_grey.pgm)
// under known homographies, with changing gain and sensor noise, tracked frame to frame the
// way a host does it: one Track per frame pair, the first frame as the reference, each
// frame starting from the previous frame's answer. Corner errors are measured against the
// homographies the frames were rendered with.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "plano/projective_warp.h"
#include "plano/track.h"
#include "test_host.hpp"
#include "track_test_util.hpp"

namespace {

using Mat3 = Eigen::Matrix3d;
using track_test::apply;
using track_test::Image;
using track_test::to_eigen;
using track_test::to_plx;

// The photograph as 8-bit grey (binary PGM).
Image load_photo()
{
    std::ifstream in(std::string(PLANO_TEST_DATA) + "/../data/coffee_grey.pgm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    if (!(in >> magic >> w >> h >> maxval) || magic != "P5" || maxval != 255 || in.get() == EOF) return nullptr;
    Image im(plx_image_form_gen_gl_uc(nullptr, h, w));
    for (int r = 0; r < h; ++r)
        if (!in.read(static_cast<char *>(plx_image_row(im.get(), r)), w)) return nullptr;
    return im;
}

Mat3 translation(double x, double y)
{
    Mat3 t = Mat3::Identity();
    t.col(2).head<2>() << x, y;
    return t;
}

// Motion of the camera at frame k, as the map from photograph to frame coordinates.
struct Motion {
    double tx = 0, ty = 0, angle = 0, scale = 0, shear = 0, px = 0, py = 0;  // amplitudes
    Mat3 at(int k, double cx, double cy) const
    {
        const double a = angle * std::sin(0.35 * k), s = 1.0 + scale * std::sin(0.27 * k);
        Mat3 m = Mat3::Identity();
        m(0, 0) = s * std::cos(a), m(0, 1) = -s * std::sin(a) + shear * std::sin(0.3 * k);
        m(1, 0) = s * std::sin(a), m(1, 1) = s * std::cos(a);
        m(2, 0) = px * std::sin(0.2 * k), m(2, 1) = py * std::cos(0.25 * k);
        return translation(cx + tx * std::sin(0.5 * k), cy + ty * std::sin(0.45 * k + 1.0)) * m *
               translation(-cx, -cy);
    }
    // The motion about the photograph's centre, frame by frame.
    std::function<Mat3(int)> on(const Plx_Image *photo) const
    {
        return [m = *this, cx = photo->width / 2.0, cy = photo->height / 2.0](int k) { return m.at(k, cx, cy); };
    }
};

struct Sequence {
    std::vector<Image> frames;
    std::vector<Mat3> truth;
};

// Frames of the photograph under motion(k), the map from photograph to frame k; with noise,
// also a gain of 0.7 to 1.3. truth[k] maps frame 0 to frame k.
Sequence render(const Plx_Image *photo, const std::function<Mat3(int)> &motion, int count, double noise, uint32_t seed)
{
    Sequence seq;
    const Mat3 first = motion(0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    for (int k = 0; k < count; ++k) {
        const Mat3 g = motion(k);
        Image frame(plx_image_form_gen_gl_uc(nullptr, photo->height, photo->width));
        plx_image_fill_zero(frame.get());
        const Plx_Matrix33 to_photo = to_plx(g.inverse());
        EXPECT_TRUE(bImageProjectiveWarp(frame.get(), nullptr, nullptr, photo, nullptr, nullptr, &to_photo, nullptr,
                                         frame.get(), nullptr, nullptr, nullptr, 0));
        // Scaled to three quarters first, so that the largest gain does not clip.
        const double gain = 0.75 * (1.0 + 0.3 * std::sin(0.4 * k + 0.5));
        for (int r = 0; r < frame->height && noise > 0; ++r) {
            auto *row = static_cast<uint8_t *>(plx_image_row(frame.get(), r));
            for (int c = 0; c < frame->width; ++c)
                row[c] = uint8_t(std::clamp(std::lround(gain * row[c] + gauss(rng)), 0L, 255L));
        }
        seq.frames.push_back(std::move(frame));
        seq.truth.push_back(g * first.inverse());
    }
    return seq;
}

// Bit mask of the pixels whose centres lie inside a convex quadrilateral.
Image quad_mask(int32_t h, int32_t w, const std::vector<Eigen::Vector2d> &q)
{
    Image mask(plx_image_form_gen_b(nullptr, h, w));
    plx_image_fill_zero(mask.get());
    double area = 0;
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector2d &a = q[i], &b = q[(i + 1) % 4];
        area += a.x() * b.y() - a.y() * b.x();
    }
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const Eigen::Vector2d p(c + 0.5, r + 0.5);
            bool inside = true;
            for (int i = 0; i < 4 && inside; ++i) {
                const Eigen::Vector2d e = q[(i + 1) % 4] - q[i], d = p - q[i];
                inside = (e.x() * d.y() - e.y() * d.x()) * area >= 0;
            }
            if (inside) static_cast<uint32_t *>(plx_image_row(mask.get(), r))[c >> 5] |= 1u << (c & 31);
        }
    return mask;
}

// Tracks the way a host does it, with settings for a photograph: pre-smoothing, a coarse
// search of 40 pixels, four levels, 20 iterations.
struct Tracker {
    Plx_Camera camera = track_test::linear_camera();
    plano_test::JobsHost jobs_host;  // 0 jobs: no host at all
    track_test::RegionArgs args;
    uint32_t levels = 4;
    explicit Tracker(uint32_t jobs) : jobs_host(jobs)
    {
        args.set = {0.8, 32, 0.0, 0.0, 1.0, 40, 40, TRACK_MODEL_PROJ, 0.5, 0.0, 0.2, 100, 0.0, 1, 0.0, 1, 0.0, 8,
                    2.0 / 255.0, 0.0, 9.0};
        args.host = jobs_host.table;
    }
    Track *track(Plx_Image *previous, Plx_Image *current) const
    {
        return pTrackNew(previous, &camera, current, &camera, levels, nullptr);
    }
    TrackRegion *add(Track *track, Plx_Image *previous_mask, Plx_Image *reference, Plx_Image *reference_mask,
                     const Mat3 &start)
    {
        args.previous_mask = previous_mask;
        args.reference_image = reference;
        args.reference_mask = reference_mask;
        args.homography = to_plx(start);
        return add_region(track, args);
    }
    bool optimise(Track *track) const { return bTrackOptimise(track, 20, 0.001, 0.1, jobs_host.table); }

    // Tracks one region (the quad in frame 0) through the sequence; the estimated maps from
    // frame 0 to each frame, and the statuses.
    std::vector<Mat3> run(const Sequence &seq, const std::vector<Eigen::Vector2d> &quad,
                          std::vector<uint32_t> *statuses = nullptr)
    {
        Plx_Image *first = seq.frames[0].get();
        Image reference_mask = quad_mask(first->height, first->width, quad);
        std::vector<Mat3> est{Mat3::Identity()};
        for (std::size_t k = 1; k < seq.frames.size(); ++k) {
            std::vector<Eigen::Vector2d> moved;
            for (const auto &p : quad) moved.push_back(apply(est.back(), p));
            Image previous_mask = quad_mask(first->height, first->width, moved);
            track_test::TrackPtr t(track(seq.frames[k - 1].get(), seq.frames[k].get()));
            TrackRegion *region = add(t.get(), previous_mask.get(), first, reference_mask.get(), est.back());
            EXPECT_NE(region, nullptr);
            if (region == nullptr) break;
            EXPECT_TRUE(optimise(t.get()));
            Plx_Matrix33 h{};
            bTrackMotionRead(region, &h);
            if (statuses != nullptr) statuses->push_back(region->status);
            est.push_back(to_eigen(h) / h.m[2][2]);
        }
        return est;
    }
};

// The corners of the rectangle [x0, x1] x [y0, y1].
std::vector<Eigen::Vector2d> box(double x0, double y0, double x1, double y1)
{
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

std::vector<Eigen::Vector2d> centre_quad(const Plx_Image *im, double half_w, double half_h)
{
    const double cx = im->width / 2.0, cy = im->height / 2.0;
    return box(cx - half_w, cy - half_h, cx + half_w, cy + half_h);
}

// The mean and the largest distance between where the estimates and the truth carry the quad's
// corners, over the frames after the first.
std::pair<double, double> corner_errors(const Sequence &seq, const std::vector<Mat3> &est,
                                        const std::vector<Eigen::Vector2d> &quad)
{
    double sum = 0, max = 0;
    for (std::size_t k = 1; k < est.size(); ++k)
        for (const auto &p : quad) {
            const double d = (apply(est[k], p) - apply(seq.truth[k], p)).norm();
            sum += d;
            max = std::max(max, d);
        }
    return {est.size() > 1 ? sum / double((est.size() - 1) * quad.size()) : 0.0, max};
}

class TrackAccuracy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { photo_ = load_photo().release(); }
    static void TearDownTestSuite() { plx_image_free(photo_); }
    void SetUp() override { ASSERT_NE(photo_, nullptr) << "tests/data/coffee_grey.pgm missing"; }
    static Plx_Image *photo_;
};
Plx_Image *TrackAccuracy::photo_ = nullptr;

TEST_F(TrackAccuracy, EveryModelFollowsItsOwnKindOfMotion)
{
    const double deg = M_PI / 180.0;
    const struct {
        uint32_t model;
        Motion motion;
        double mean, max;
    } cases[] = {
        {TRACK_MODEL_PROJ, {60, 40, 10 * deg, 0.05, 0.03, 2e-4, 1.5e-4}, 0.25, 1.0},
        {TRACK_MODEL_AFFINE, {60, 40, 10 * deg, 0.05, 0.03, 0, 0}, 0.25, 1.0},
        {TRACK_MODEL_TRANS_ROT_SCALE, {60, 40, 10 * deg, 0.05, 0, 0, 0}, 0.25, 1.0},
        {TRACK_MODEL_TRANS_SCALE, {60, 40, 0, 0.05, 0, 0, 0}, 0.25, 1.0},
        {TRACK_MODEL_TRANSLATE, {60, 40, 0, 0, 0, 0, 0}, 0.05, 0.2},
    };
    const auto quad = centre_quad(photo_, 70, 50);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        const Sequence seq = render(photo_, c.motion.on(photo_), 31, 1.5, 7 + c.model);
        Tracker tracker(2);
        tracker.args.set.motion_model = c.model;
        std::vector<uint32_t> statuses;
        const std::vector<Mat3> est = tracker.run(seq, quad, &statuses);
        ASSERT_EQ(est.size(), seq.frames.size());
        for (std::size_t k = 0; k < statuses.size(); ++k) EXPECT_EQ(statuses[k], TRACK_REGION_OK) << k + 1;
        const auto [mean, max] = corner_errors(seq, est, quad);
        EXPECT_LE(mean, c.mean) << "max " << max;
        EXPECT_LE(max, c.max) << "mean " << mean;
    }
}

TEST_F(TrackAccuracy, SameResultsWithoutAHostAndForOneAndFourJobs)
{
    const Sequence seq = render(photo_, Motion{60, 40, 0.1, 0.05, 0.03, 2e-4, 1.5e-4}.on(photo_), 6, 1.5, 3);
    const auto quad = centre_quad(photo_, 70, 50);
    const std::vector<Mat3> none = Tracker(0).run(seq, quad);
    for (uint32_t jobs : {1u, 4u}) {
        const std::vector<Mat3> est = Tracker(jobs).run(seq, quad);
        ASSERT_EQ(est.size(), none.size());
        for (std::size_t k = 0; k < est.size(); ++k)
            EXPECT_EQ(std::memcmp(est[k].data(), none[k].data(), sizeof(double) * 9), 0)
                << jobs << " jobs, frame " << k;
    }
}

// The second frame turned by 40 degrees about the centre, far beyond what the optimiser alone
// pulls in.
TEST_F(TrackAccuracy, RotationSweepFindsAFortyDegreeTurn)
{
    Motion turn;
    turn.angle = 40.0 * M_PI / 180.0 / std::sin(0.35);  // frame 1 of the motion's sine
    const Sequence seq = render(photo_, turn.on(photo_), 2, 1.0, 11);
    Tracker tracker(2);
    tracker.args.set.motion_model = TRACK_MODEL_TRANS_ROT_SCALE;
    tracker.args.set.rotation_range = 50.0 * M_PI / 180.0;
    tracker.args.set.search_range_x = tracker.args.set.search_range_y = 16;
    const auto quad = centre_quad(photo_, 60, 60);
    std::vector<uint32_t> statuses;
    const std::vector<Mat3> est = tracker.run(seq, quad, &statuses);
    ASSERT_EQ(est.size(), 2u);
    EXPECT_EQ(statuses[0], TRACK_REGION_OK);
    const auto [mean, max] = corner_errors(seq, est, quad);
    EXPECT_LE(max, 1.0) << "mean " << mean;
}

// The picture slides left by 8 pixels a frame and a region near the left edge leaves the
// frame: it is followed while enough of it shows, then reported out of view rather than
// tracked onto the border.
TEST_F(TrackAccuracy, RegionSlidingOutOfViewIsReported)
{
    const Sequence seq = render(photo_, [](int k) { return translation(-8.0 * k, 0); }, 9, 0.0, 0);
    Tracker tracker(1);
    tracker.args.set.motion_model = TRACK_MODEL_TRANSLATE;
    tracker.args.set.correlation_size = TRACK_NO_CORRELATION;  // the visibility test instead of the search
    std::vector<uint32_t> statuses;
    const std::vector<Mat3> est = tracker.run(seq, box(10, 120, 70, 200), &statuses);
    ASSERT_EQ(statuses.size(), 8u);
    // Frames 1 to 4 start from a region at least half in view and are followed.
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(statuses[k - 1], TRACK_REGION_OK) << k;
        EXPECT_NEAR(est[k](0, 2), -8.0 * k, 0.1) << k;
    }
    EXPECT_EQ(statuses.back(), TRACK_REGION_OUT_OF_VIEW);
}

// Two regions left and right of a point that neither covers; the point's position in the
// next frame is estimated from both and must agree with where each region carries it.
TEST_F(TrackAccuracy, ConstraintPointTiesTwoRegionsTogether)
{
    const Sequence seq = render(photo_, Motion{12, 8, 0.04, 0.03, 0.0, 1e-4, 5e-5}.on(photo_), 2, 1.0, 5);
    Tracker tracker(2);
    Plx_Image *first = seq.frames[0].get();
    const double cx = first->width / 2.0, cy = first->height / 2.0;
    Image left = quad_mask(first->height, first->width, box(cx - 150, cy - 60, cx - 30, cy + 60));
    Image right = quad_mask(first->height, first->width, box(cx + 30, cy - 60, cx + 150, cy + 60));
    track_test::TrackPtr track(tracker.track(first, seq.frames[1].get()));
    ASSERT_NE(track, nullptr);
    TrackRegion *a = tracker.add(track.get(), left.get(), first, left.get(), Mat3::Identity());
    TrackRegion *b = tracker.add(track.get(), right.get(), first, right.get(), Mat3::Identity());
    ASSERT_TRUE(a && b);
    const double point[2] = {cx, cy}, info[3] = {100.0, 0.0, 100.0};
    TrackConstraintPoint *cp = pTrackConstraintPoint2Regions(track.get(), a, b, point, info, nullptr, info);
    ASSERT_NE(cp, nullptr);
    ASSERT_TRUE(tracker.optimise(track.get()));
    EXPECT_EQ(std::tuple(a->status, b->status), std::tuple(TRACK_REGION_OK, TRACK_REGION_OK));
    Plx_Matrix33 ha{}, hb{};
    bTrackMotionRead(a, &ha);
    bTrackMotionRead(b, &hb);
    const Eigen::Vector2d p(cx, cy), truth = apply(seq.truth[1], p);
    const Eigen::Vector2d by_a = apply(to_eigen(ha), p), by_b = apply(to_eigen(hb), p);
    EXPECT_LT((by_a - truth).norm(), 0.5);
    EXPECT_LT((by_b - truth).norm(), 0.5);
    EXPECT_LT((by_a - by_b).norm(), 0.3);
    // The estimated target, in current-image pixels of the termination level (level 0 here).
    EXPECT_LT((Eigen::Vector2d(cp->target_point[0], cp->target_point[1]) - truth).norm(), 0.5);
    EXPECT_GT(cp->target_information[0], 0.0);
}

TEST_F(TrackAccuracy, TexturelessRegionHasTooFewPixels)
{
    const double grey = 0.5;
    Sequence seq;
    for (int k = 0; k < 2; ++k) {
        seq.frames.push_back(Image(plx_image_form_gen_gl_uc(nullptr, 120, 160)));
        plx_image_fill_const(seq.frames[k].get(), &grey);
        seq.truth.push_back(Mat3::Identity());
    }
    Tracker tracker(1);
    tracker.levels = 2;
    tracker.args.set.motion_model = TRACK_MODEL_TRANSLATE;
    tracker.args.set.correlation_size = TRACK_NO_CORRELATION;
    tracker.args.set.texture_threshold = 0.02;  // pixels must have some gradient to take part
    std::vector<uint32_t> statuses;
    tracker.run(seq, box(50, 40, 110, 80), &statuses);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], TRACK_REGION_TOO_FEW_PIXELS);
}

}  // namespace
