// The tracker object: creation and settings, the model order, work estimates and progress,
// the homography information matrix, and the homography conversions between calibrated,
// frame-pixel and window-pixel coordinates with their information matrices.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "plano/track.h"
#include "track_test_util.hpp"

namespace {

using namespace track_test;

TEST(TrackObject, NewKeepsBothCamerasAndSettersClampOrDeriveTheirValues)
{
    Image previous(plx_image_form_gen_gl_uc(nullptr, 32, 32)), current(plx_image_form_gen_gl_uc(nullptr, 32, 32));
    const Plx_Camera a = linear_camera(1, 100, 90, 16, 16), b = linear_camera(1, 110, 95, 15, 17);
    // The four is the level count, so the valid termination levels for this track run from 0 to 3.
    TrackPtr track(pTrackNew(previous.get(), &a, current.get(), &b, 4, nullptr));
    ASSERT_NE(track, nullptr);
    // Each frame keeps its own camera.
    EXPECT_EQ(std::tuple(track->previous_camera.fx, track->current_camera.fx), std::tuple(100, 110));
    EXPECT_EQ(track->status_range, 1.0);
    // Any request at or past the level count is clamped to level 3, whether it is 4 or 100.
    vTrackSetTerminationLevel(track.get(), 4);  // at or past the level count: the coarsest level
    EXPECT_EQ(track->termination_level, 3u);
    vTrackSetTerminationLevel(track.get(), 100);
    EXPECT_EQ(track->termination_level, 3u);
    // The threshold is stored squared, so its sign is lost: -3 becomes 9.
    vTrackSetAngleConstraintPosThreshold(track.get(), -3.0);
    EXPECT_EQ(track->angle_pos_threshold_sq, 9.0);
    // Freeing null must return quietly; the test only checks that it does not crash.
    vTrackFree(nullptr);

    // Cameras of another zh, a missing image, no levels.
    const Plx_Camera c = linear_camera(1, 100, 100, 0, 0), d = linear_camera(2, 100, 100, 0, 0);
    // The cameras differ only in zh (1 against 2), and that alone makes creation fail with code
    // 32; so does a null previous image or a level count of zero.
    EXPECT_TRUE(fails_with(pTrackNew(previous.get(), &c, current.get(), &d, 3, nullptr), 32));
    EXPECT_TRUE(fails_with(pTrackNew(nullptr, &c, current.get(), &c, 3, nullptr), 32));
    EXPECT_TRUE(fails_with(pTrackNew(previous.get(), &c, current.get(), &c, 0, nullptr), 32));
}

TEST(TrackModel, MostGeneralFollowsTheGeneralityOrder)
{
    // Rank of generality: translation < trans-scale < trans-rot-scale < affine < projective.
    const uint32_t rank[5] = {3, 4, 0, 2, 1};  // indexed by model value
    // Every ordered pair is checked, and the expected winner is the model of higher rank, with
    // ties (a == b) giving a. For example, a = 2 (rank 0) and b = 4 (rank 1) must give 4.
    for (uint32_t a = 0; a < 5; ++a)
        for (uint32_t b = 0; b < 5; ++b)
            EXPECT_EQ(eMostGeneralTrackingModel(a, b), rank[a] >= rank[b] ? a : b) << a << " " << b;
    // An out-of-range model gives all ones, and the failure code read back afterwards is 12.
    EXPECT_EQ(eMostGeneralTrackingModel(5, 1), 0xFFFFFFFFu);
    EXPECT_EQ(origin_code(), 12);
}

TEST(TrackProgress, EstimatesAndPercentages)
{
    // The estimate for level 2 is one ninth of the estimate for level 0, and a null argument to
    // the correlation estimate gives 0.
    EXPECT_DOUBLE_EQ(dTrackEstimateHomogTime(0), 0.6);
    EXPECT_DOUBLE_EQ(dTrackEstimateHomogTime(2), 0.6 / 9);
    EXPECT_EQ(dTrackEstimateCorrTime(nullptr), 0.0);

    struct Log {
        std::vector<int32_t> reports;
    } log;
    auto callback = [](void *context, int32_t percentage) {
        static_cast<Log *>(context)->reports.push_back(percentage);
    };
    // The first field is the total (8) and the second is the work done. Each increment adds to the
    // done sum and reports done/total as a whole percentage to the callback.
    StatusTime status{8.0, 0.0};
    vStatusTimeIncrement(&status, 2.0, callback, &log);   // 25 %
    // 2.09 / 8 = 26.125, which is truncated to 26.
    vStatusTimeIncrement(&status, 0.09, callback, &log);  // 26.1 % -> 26
    vStatusTimeIncrement(&status, 100.0, callback, &log); // past the end: held at 99
    // The running sum goes negative (102.09 - 500), and the report is held at 0, not below.
    vStatusTimeIncrement(&status, -500.0, callback, &log);
    vStatusTimeIncrement(&status, 1.0, nullptr, nullptr);  // no callback: only the sum moves
    EXPECT_EQ(log.reports, (std::vector<int32_t>{25, 26, 99, 0}));
    EXPECT_DOUBLE_EQ(status.done, 2.0 + 0.09 + 100.0 - 500.0 + 1.0);
    // With a total of zero the report is 0 rather than the result of a division by zero.
    StatusTime empty{0.0, 0.0};
    vStatusTimeIncrement(&empty, 1.0, callback, &log);
    EXPECT_EQ(log.reports.back(), 0);
}

// Reads every (i, j) through plx_squmat_get, so a matrix kept in symmetric storage comes out as a
// full n by n Eigen matrix.
Eigen::MatrixXd dense(const Plx_SquMatrix *m, uint32_t n)
{
    Eigen::MatrixXd d(n, n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j) d(i, j) = plx_squmat_get(m, i, j);
    return d;
}

TEST(TrackInformation, NullAlongHSymmetricAndPositiveSemiDefinite)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Hand-picked cases cover negative, zero and non-unit pivots, which a random sample rarely
    // produces.
    std::vector<Plx_Matrix33> cases = {
        kIdentity,
        mat33({-1, 0, 5, 0, -1, 3, 0, 0, 1}),  // half turn: negative pivots
        mat33({0, -1, 2, 1, 0, 1, 0, 0, -2}),  // zero pivots, negative H22
    };
    // Twenty random homographies with every entry in [-3, 3].
    for (int k = 0; k < 20; ++k) {
        Plx_Matrix33 &h = cases.emplace_back();
        for (int i = 0; i < 9; ++i) h.m[i / 3][i % 3] = u(rng) * 3;
    }
    for (const Plx_Matrix33 &h : cases) {
        SquMatrix info(pgsymmatComputeInformationMatrix(&h));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->size, 9u);
        const Eigen::MatrixXd m = dense(info.get(), 9);
        // The rows of m are contiguous, so v is H flattened in row-major order, matching the
        // parameter order of the information matrix.
        const Eigen::Matrix<double, 9, 1> v = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(&h.m[0][0]);
        const double scale = m.norm();
        // H itself lies in the null space: M v is zero relative to the matrix norm, because
        // scaling H does not change the homography.
        EXPECT_LT((m * v).norm() / v.norm(), 1e-12 * scale);
        EXPECT_LT((m - m.transpose()).norm(), 1e-12 * scale);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(m);
        // The eigenvalues come out in ascending order, so the first is the null direction (about
        // zero) and the second must be clearly positive.
        EXPECT_GT(eigen.eigenvalues()(0), -1e-10 * scale);
        // Only H's own direction is free: every other direction carries information.
        EXPECT_GT(eigen.eigenvalues()(1), 1e-6 * scale);
    }
    // The identity, by hand: M = I - h h^T / 3; each pivot k adds 1 to every other diagonal
    // element, -1 at (k, j) for the other pivots j, and 2 at (k, k).
    SquMatrix info(pgsymmatComputeInformationMatrix(&kIdentity));
    ASSERT_NE(info, nullptr);
    EXPECT_NEAR(plx_squmat_get(info.get(), 1, 1), 100.0 * (1 + 3), 1e-12);
    // For pivot 0: 1 from I, minus 1/3 from h h^T / 3, plus 2 for its own pivot, plus 1 from each
    // of the other two pivots.
    EXPECT_NEAR(plx_squmat_get(info.get(), 0, 0), 100.0 * (1 - 1.0 / 3 + 2 + 1 + 1), 1e-12);
    // Entry (0, 4) gets -1/3 from h h^T / 3, -1 from pivot 0 at (0, 4) and -1 from pivot 4 at (4,
    // 0), giving -1/3 - 2.
    EXPECT_NEAR(plx_squmat_get(info.get(), 0, 4), 100.0 * (-1.0 / 3 - 2), 1e-12);

    // An all-zero H fails with code 18; a null pointer fails with code 32.
    Plx_Matrix33 zero{};
    EXPECT_TRUE(fails_with(pgsymmatComputeInformationMatrix(&zero), 18));
    EXPECT_TRUE(fails_with(pgsymmatComputeInformationMatrix(nullptr), 32));
}

// ---- homography conversions ----

using Mat3 = Eigen::Matrix3d;

// The parameters of each model, written out independently of the library.
std::vector<double> params(uint32_t model, const Mat3 &h)
{
    // The rotation-scale model takes the mean of the diagonal as a and half the antisymmetric
    // difference as b, ordered a, tx, b, ty. The trans-scale default keeps a, tx, ty.
    switch (model) {
    case TRACK_MODEL_AFFINE: return {h(0, 0), h(0, 1), h(0, 2), h(1, 0), h(1, 1), h(1, 2)};
    case TRACK_MODEL_PROJ: return {h(0, 0), h(0, 1), h(0, 2), h(1, 0), h(1, 1), h(1, 2), h(2, 0), h(2, 1), h(2, 2)};
    case TRACK_MODEL_TRANSLATE: return {h(0, 2), h(1, 2)};
    case TRACK_MODEL_TRANS_ROT_SCALE:
        return {(h(0, 0) + h(1, 1)) / 2, h(0, 2), (h(1, 0) - h(0, 1)) / 2, h(1, 2)};
    default: return {(h(0, 0) + h(1, 1)) / 2, h(0, 2), h(1, 2)};
    }
}

// This inverts params for the model's shape, so params(model, from_params(model, p)) gives back p.
Mat3 from_params(uint32_t model, const std::vector<double> &p)
{
    Mat3 h = Mat3::Identity();
    switch (model) {
    case TRACK_MODEL_AFFINE: h << p[0], p[1], p[2], p[3], p[4], p[5], 0, 0, 1; break;
    case TRACK_MODEL_PROJ: h << p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]; break;
    case TRACK_MODEL_TRANSLATE: h(0, 2) = p[0], h(1, 2) = p[1]; break;
    // The rotation-scale shape is [a -b tx; b a ty; 0 0 1].
    case TRACK_MODEL_TRANS_ROT_SCALE: h << p[0], -p[2], p[1], p[2], p[0], p[3], 0, 0, 1; break;
    default: h << p[0], 0, p[1], 0, p[0], p[2], 0, 0, 1; break;
    }
    return h;
}

Mat3 sample_homography(uint32_t model, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // These are the parameter counts per model value, matching the lengths of the vectors params
    // returns.
    const uint32_t n = model == 0 ? 6 : model == 1 ? 9 : model == 2 ? 2 : model == 3 ? 4 : 3;
    std::vector<double> p(n);
    // Each parameter starts as a perturbation within ±0.2. The lines below shift the linear parts
    // near identity and widen the translations to ±10.
    for (double &v : p) v = u(rng) * 0.2;
    if (model == TRACK_MODEL_AFFINE) p[0] += 1, p[4] += 1, p[2] *= 50, p[5] *= 50;
    // Perspective entries are kept within ±0.002, so the projective denominator stays near 1 over
    // pixel-sized coordinates.
    if (model == TRACK_MODEL_PROJ) p[0] += 1, p[4] += 1, p[8] += 1, p[6] *= 0.01, p[7] *= 0.01;
    if (model == TRACK_MODEL_TRANSLATE) p[0] *= 50, p[1] *= 50;
    if (model == TRACK_MODEL_TRANS_ROT_SCALE) p[0] += 1, p[1] *= 50, p[3] *= 50;
    if (model == TRACK_MODEL_TRANS_SCALE) p[0] += 1, p[1] *= 50, p[2] *= 50;
    return from_params(model, p);
}

// A random symmetric positive definite information matrix of size n.
SquMatrix sample_information(uint32_t n, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd a(n, n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j) a(i, j) = u(rng);
    const Eigen::MatrixXd s = a * a.transpose() + Eigen::MatrixXd::Identity(n, n);
    SquMatrix info(plx_squmat_new(PLX_SQUMAT_SYMMETRIC, n));
    // The data is column-major, but s is symmetric, so the fill order does not matter.
    EXPECT_TRUE(plx_squmat_fill(info.get(), s.data()));
    return info;
}

// J = d p_old / d p_new by central differences, with old_of_new mapping a new H to the old.
template <class F>
Eigen::MatrixXd numeric_jacobian(uint32_t model, const Mat3 &h_new, F old_of_new)
{
    const std::vector<double> p = params(model, h_new);
    const size_t n = p.size();
    Eigen::MatrixXd j(n, n);
    for (size_t c = 0; c < n; ++c) {
        // The step is relative for large parameters: p = 8 gives eps = 8e-6.
        const double eps = 1e-6 * std::max(1.0, std::fabs(p[c]));
        std::vector<double> plus = p, minus = p;
        plus[c] += eps;
        minus[c] -= eps;
        // Passing the result back through params drops any entries outside the model's shape.
        const std::vector<double> a = params(model, old_of_new(from_params(model, plus)));
        const std::vector<double> b = params(model, old_of_new(from_params(model, minus)));
        for (size_t r = 0; r < n; ++r) j(r, c) = (a[r] - b[r]) / (2 * eps);
    }
    return j;
}

// Dividing by zh leaves 1 in the corner: zh = 2 with fx = 800 gives 400 on the diagonal.
Mat3 camera_matrix(const Plx_Camera &c)
{
    Mat3 k;
    k << c.fx, 0, c.x0, 0, c.fy, c.y0, 0, 0, c.zh;
    return k / c.zh;
}

void expect_close(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b, double tol, const char *what)
{
    // The tolerance is relative to the size of b, with a floor of 1 for small matrices.
    EXPECT_LT((a - b).norm(), tol * std::max(1.0, b.norm())) << what << "\n" << a << "\n\n" << b;
}

// A conversion taking a homography H of the model to L H R (back = 0) and returning it (back =
// 1), on a sampled homography and information: the information follows the parameters'
// Jacobian forward and comes back, the projective one within `proj_back` (perspective
// entries scale by f^2 each way). Offsets leave a translation's information alone.
void expect_round_trip(uint32_t model, std::mt19937 &rng, const Mat3 &L, const Mat3 &R, double proj_back,
                       const std::function<bool(Plx_Matrix33 *, Plx_SquMatrix *, uint32_t)> &convert)
{
    // n is the number of parameters the model has.
    const uint32_t n = uint32_t(params(model, Mat3::Identity()).size());
    const Mat3 h0 = sample_homography(model, rng);
    Plx_Matrix33 h = to_plx(h0);
    SquMatrix owned = sample_information(n, rng);
    Plx_SquMatrix *info = owned.get();
    const Eigen::MatrixXd info_before = dense(info, n);
    ASSERT_TRUE(convert(&h, info, 0));
    const Mat3 moved = to_eigen(h);
    expect_close(moved, L * h0 * R, 1e-12, "forward");
    // The Jacobian is taken at the converted H, mapping back to the old H through L^-1 x R^-1. The
    // information on the new parameters is then J^T I J.
    const Eigen::MatrixXd j =
        numeric_jacobian(model, moved, [&](const Mat3 &x) { return Mat3(L.inverse() * x * R.inverse()); });
    expect_close(dense(info, n), j.transpose() * info_before * j, 1e-7, "information forward");
    // This check applies only when L and R are pure translations; then J is the identity for the
    // translation model.
    if (model == TRACK_MODEL_TRANSLATE && L.topLeftCorner<2, 2>().isIdentity() && R.topLeftCorner<2, 2>().isIdentity())
        expect_close(dense(info, n), info_before, 1e-12, "translation unchanged");
    // The back conversion works in place on the already converted h and info.
    ASSERT_TRUE(convert(&h, info, 1));
    expect_close(to_eigen(h), h0, 1e-12, "back");
    expect_close(dense(info, n), info_before, model == TRACK_MODEL_PROJ ? proj_back : 1e-9, "information back");
}

TEST(TrackConversion, CorrectHomographyGivesEachModelItsShape)
{
    // h22 = 2, so the affine-shaped results are H / 2 with the bottom row reset, and the scale
    // reported is 2.
    const Plx_Matrix33 h{{{4, 1, 6}, {3, 2, 8}, {0.5, 0.25, 2}}};
    struct Case {
        uint32_t model;
        Plx_Matrix33 expected;
        double scale;
    } cases[] = {
        {TRACK_MODEL_AFFINE, {{{2, 0.5, 3}, {1.5, 1, 4}, {0, 0, 1}}}, 2},
        {TRACK_MODEL_PROJ, h, 1},
        {TRACK_MODEL_TRANSLATE, {{{1, 0, 3}, {0, 1, 4}, {0, 0, 1}}}, 2},
        // a = (4 + 2) / 4, b = (3 - 1) / 4
        {TRACK_MODEL_TRANS_ROT_SCALE, {{{1.5, -0.5, 3}, {0.5, 1.5, 4}, {0, 0, 1}}}, 2},
        {TRACK_MODEL_TRANS_SCALE, {{{1.5, 0, 3}, {0, 1.5, 4}, {0, 0, 1}}}, 2},
    };
    // The projective case reports a scale of 1 and leaves H as it is.
    for (const Case &c : cases) {
        Plx_Matrix33 m = h;
        double scale = 0;
        ASSERT_TRUE(bCorrectHomography(c.model, &m, &scale));
        EXPECT_EQ(scale, c.scale);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(m.m[i][j], c.expected.m[i][j]) << c.model;
    }
    // With h22 = 0 the affine correction fails with code 18 and leaves m untouched, while the
    // projective one accepts the matrix. Model 5 fails with code 12.
    Plx_Matrix33 singular = h;
    singular.m[2][2] = 0;
    EXPECT_TRUE(fails_with(bCorrectHomography(TRACK_MODEL_AFFINE, &singular, nullptr), 18));
    EXPECT_EQ(singular.m[0][0], 4);  // untouched
    EXPECT_TRUE(bCorrectHomography(TRACK_MODEL_PROJ, &singular, nullptr));
    EXPECT_TRUE(fails_with(bCorrectHomography(5, &singular, nullptr), 12));
}

TEST(TrackConversion, CalibrationRoundTripsAndCarriesInformation)
{
    std::mt19937 rng(11);
    for (uint32_t model = 0; model < 5; ++model) {
        SCOPED_TRACE(model);
        // The rotation-scale and trans-scale models are the reduced ones here.
        const bool reduced = model == TRACK_MODEL_TRANS_ROT_SCALE || model == TRACK_MODEL_TRANS_SCALE;
        // The reduced families survive only cameras with square pixels.
        const Plx_Camera a = linear_camera(2.0, 800, reduced ? 800 : 760, 310, 250);
        TrackRegion region{};
        region.camera = linear_camera(2.0, 700, reduced ? 700 : 690, 330, 236);
        for (int trial = 0; trial < 3; ++trial)
            expect_round_trip(model, rng, camera_matrix(a).inverse(), camera_matrix(region.camera), 1e-5,
                              [&](Plx_Matrix33 *h, Plx_SquMatrix *info, uint32_t back) {
                                  return bTrackApplyCalibToHomography(h, info, model, &a, &region, back) != 0;
                              });
    }
}

TEST(TrackConversion, ReducedModelsKeepTheirShapeThroughUnequalFocalLengths)
{
    const Plx_Camera a = linear_camera(1.0, 800, 700, 0, 0);
    TrackRegion region{};
    region.camera = linear_camera(1.0, 800, 800, 0, 0);
    Plx_Matrix33 h{{{1.0, -0.2, 3}, {0.2, 1.0, 4}, {0, 0, 1}}};
    ASSERT_TRUE(bTrackApplyCalibToHomography(&h, nullptr, TRACK_MODEL_TRANS_ROT_SCALE, &a, &region, 1));
    // K_A H K_B^-1 = [1 -0.2 2400; 0.175 0.875 2800; 0 0 1], then the mean rules.
    EXPECT_NEAR(h.m[0][0], 0.9375, 1e-12);
    EXPECT_NEAR(h.m[1][1], 0.9375, 1e-12);
    EXPECT_NEAR(h.m[1][0], 0.1875, 1e-12);
    EXPECT_NEAR(h.m[0][1], -0.1875, 1e-12);
    EXPECT_NEAR(h.m[0][2], 2400, 1e-9);
    Plx_Matrix33 s{{{1.2, 0, 3}, {0, 1.2, 4}, {0, 0, 1}}};
    ASSERT_TRUE(bTrackApplyCalibToHomography(&s, nullptr, TRACK_MODEL_TRANS_SCALE, &a, &region, 1));
    // K_A S K_B^-1 has 1.2 and 1.2 · 700 / 800 = 1.05 on its diagonal, whose mean is 1.125.
    EXPECT_NEAR(s.m[0][0], 1.125, 1e-12);
    EXPECT_NEAR(s.m[1][1], 1.125, 1e-12);
    EXPECT_EQ(s.m[0][1], 0.0);

    Plx_Matrix33 untouched = h;
    // A 5 by 5 information matrix does not match the four rotation-scale parameters, so the call
    // fails with code 7 and h stays byte-for-byte unchanged.
    SquMatrix wrong(plx_squmat_new(PLX_SQUMAT_SYMMETRIC, 5));
    EXPECT_TRUE(
        fails_with(bTrackApplyCalibToHomography(&h, wrong.get(), TRACK_MODEL_TRANS_ROT_SCALE, &a, &region, 1), 7));
    EXPECT_EQ(std::memcmp(&h, &untouched, sizeof h), 0);
    // Model 9 fails with code 12.
    EXPECT_TRUE(fails_with(bTrackApplyCalibToHomography(&h, nullptr, 9, &a, &region, 1), 12));
}

TEST(TrackConversion, OffsetsRoundTripAndCarryInformation)
{
    std::mt19937 rng(5);
    const double oa[2] = {120, -35}, ob[2] = {47, 18};
    const double zha = 2.0, zhb = 0.5;
    Mat3 ta = Mat3::Identity(), tb = Mat3::Identity();
    // The offsets give ta a translation of (60, -17.5) and tb a translation of (-94, -36).
    ta(0, 2) = oa[0] / zha, ta(1, 2) = oa[1] / zha;
    tb(0, 2) = -ob[0] / zhb, tb(1, 2) = -ob[1] / zhb;
    for (uint32_t model = 0; model < 5; ++model) {
        SCOPED_TRACE(model);
        expect_round_trip(model, rng, ta, tb, 1e-6, [&](Plx_Matrix33 *h, Plx_SquMatrix *info, uint32_t back) {
            return bTrackApplyOffsetsToHomography(h, info, model, oa, zha, ob, zhb, back) != 0;
        });
    }
    Plx_Matrix33 h{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // zha = 0 fails with code 18 and model 7 fails with code 12; h is left with its zero
    // translation.
    EXPECT_TRUE(fails_with(bTrackApplyOffsetsToHomography(&h, nullptr, TRACK_MODEL_AFFINE, oa, 0.0, ob, 1.0, 0), 18));
    EXPECT_TRUE(fails_with(bTrackApplyOffsetsToHomography(&h, nullptr, 7, oa, 1.0, ob, 1.0, 0), 12));
    EXPECT_EQ(h.m[0][2], 0.0);
}

}  // namespace
