// The distortion solver on synthetic lines and grids projected through known lenses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "plano/lens.h"
#include "plano_host/host.h"

using plano_test::fails_with;

namespace {

constexpr double kF = 1000.0, kX0 = 960.0, kY0 = 540.0;

// Builds a camera of the given type with fx = fy = kF and principal point (kX0, kY0), passing all
// four coefficients. A failed build is recorded by EXPECT_TRUE, but the zero-initialised camera is
// still returned, so later checks run on it.
Plx_Camera make_camera(int32_t type, const double k[4])
{
    Plx_Camera c{};
    EXPECT_TRUE(plx_camera_build_va(&c, type, 1.0, kF, kF, kX0, kY0, k[0], k[1], k[2], k[3]));
    return c;
}

// Pairs the undistorted pinhole pixel of a sample with the pixel the lens actually produced. The
// observed pixel may carry added noise.
struct Observed {
    Plx_Vector3 ideal;  // undistorted pixel
    double x, y;        // observed (distorted, noisy) pixel
};

// A line of the plane Z = 1 from p to q, sampled at n points, projected through the camera.
std::vector<Observed> sample_line(const Plx_Camera &truth, Plx_Vector2 p, Plx_Vector2 q, int n, double noise,
                                  std::mt19937 &rng, const Plx_Matrix33 *H = nullptr)
{
    // std::normal_distribution needs a positive standard deviation, so a noise of zero builds it
    // with 1.0. It is only sampled when noise > 0.
    std::normal_distribution<double> g(0.0, noise > 0 ? noise : 1.0);
    std::vector<Observed> out;
    for (int i = 0; i < n; ++i) {
        // t runs from 0 to 1 inclusive, so both end points are sampled. n must be at least 2; n =
        // 1 gives 0/0.
        const double t = double(i) / (n - 1);
        Plx_Vector3 X = {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), 1.0}, pix;
        // With H given, p and q are grid coordinates that H maps onto the plane, which is how the
        // grid test gets a perspective view. Without H they are already points of Z = 1.
        if (H != nullptr) {
            // The input is copied into G because the product is written back into X.
            const Plx_Vector3 G = X;
            plx_mat33_multv3_s(H, &G, &X);
        }
        EXPECT_TRUE(plx_camera_project_point(&truth, &X, &pix));
        // The ideal pixel is the pinhole projection with the same kF, kX0 and kY0 as the camera,
        // so only pix carries the lens distortion and the noise.
        Observed o{{kF * X.x / X.z + kX0, kF * X.y / X.z + kY0, 1.0}, pix.x, pix.y};
        if (noise > 0) {
            o.x += g(rng);
            o.y += g(rng);
        }
        out.push_back(o);
    }
    return out;
}

// Keeps the solver's line state with the exact points fed to it, so the checks can revisit the
// same observations.
struct Line {
    SumoStateVector *state;
    std::vector<Observed> points;
};

// Largest distance between where the solved and the true lens put the lines' ideal points.
double max_map_error(const Plx_Camera &solved, const Plx_Camera &truth, const std::vector<Line> &lines)
{
    double worst = 0.0;
    for (const Line &l : lines)
        for (const Observed &o : l.points) {
            Plx_Vector3 a, b;
            // Both lenses distort the same ideal pixel, so the error measures the lens alone and
            // does not depend on how well any line was fitted.
            EXPECT_TRUE(plx_camera_add_distortion(&solved, &o.ideal, &a));
            EXPECT_TRUE(plx_camera_add_distortion(&truth, &o.ideal, &b));
            worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
        }
    return worst;
}

// RMS distance in pixels of the lines' points, undistorted by the camera, from their fitted
// lines.
double straightness(const Plx_Camera &camera, const std::vector<Line> &lines)
{
    double sum = 0.0;
    int n = 0;
    for (const Line &l : lines) {
        Plx_Vector3 fit;
        // The fit comes from the camera under test. Straightness is therefore judged by each
        // camera's own undistortion of the observed pixels.
        EXPECT_TRUE(bFitPointsToLine(l.state, &camera, &fit, nullptr, nullptr));
        for (const Observed &o : l.points) {
            const Plx_Vector3 pixel = {o.x, o.y, camera.zh};
            Plx_Vector3 ray;
            EXPECT_TRUE(plx_camera_backproject_point(&camera, &pixel, &ray));
            // Treats the back-projected ray as (x, y, 1) in normalised units. Multiplying by kF
            // turns the line residual into pixels.
            const double d = kF * (fit.x * ray.x + fit.y * ray.y + fit.z);
            sum += d * d;
            ++n;
        }
    }
    // With no points n is 0 and the result is NaN, which fails any EXPECT_LT it feeds.
    return std::sqrt(sum / n);
}

// The observation's own Jacobians against central differences of its prediction.
void expect_jacobians_match(Sumo *sumo, SumoObs *o)
{
    // Each state gets a 2-row Jacobian formed with 9 columns. The check below requires the
    // evaluation to leave cols equal to that state's size.
    std::vector<Plx_Matrix> J(o->n_states);
    std::vector<Plx_Matrix *> ptr(o->n_states);
    for (uint32_t i = 0; i < o->n_states; ++i) {
        plx_mat_form(&J[i], 2, 9);
        ptr[i] = &J[i];
    }
    double hv[2];
    Plx_Vector h;
    // h wraps the stack array hv, so no free is needed.
    plx_vec_form_data(&h, 2, hv);
    // Only this call asks for Jacobians. The perturbed calls below pass nullptr and fill the
    // prediction alone.
    ASSERT_TRUE(bDistortPointOnLineH(sumo, nullptr, o->states, o->n_states, &o->z, &h, ptr.data()));
    for (uint32_t i = 0; i < o->n_states; ++i) {
        SumoStateVector *st = o->states[i];
        ASSERT_EQ(J[i].cols, st->x.v.rows) << "state " << i;
        for (uint32_t k = 0; k < st->x.v.rows; ++k) {
            double &x = st->x.v.data[k];
            // The step is relative but never below 1e-6. For example, x = -0.1 gives a step of
            // 1e-6, and x = 960 gives 9.6e-4.
            const double saved = x, step = 1e-6 * std::max(1.0, std::fabs(x));
            double hp[2], hm[2];
            Plx_Vector vp, vm;
            plx_vec_form_data(&vp, 2, hp);
            plx_vec_form_data(&vm, 2, hm);
            x = saved + step;
            ASSERT_TRUE(bDistortPointOnLineH(sumo, nullptr, o->states, o->n_states, &o->z, &vp, nullptr));
            x = saved - step;
            ASSERT_TRUE(bDistortPointOnLineH(sumo, nullptr, o->states, o->n_states, &o->z, &vm, nullptr));
            // Restoring the saved value exactly keeps later components, and the optimisation that
            // follows, on the unperturbed state.
            x = saved;
            for (int r = 0; r < 2; ++r) {
                // Central differences have error of order step squared. Jacobians are stored
                // row-major, so element (r, k) sits at r * cols + k.
                const double numeric = (hp[r] - hm[r]) / (2 * step), analytic = J[i].data[r * J[i].cols + k];
                // The tolerance is relative when |numeric| > 1 and absolute (1e-4) below that.
                EXPECT_NEAR(analytic, numeric, 1e-4 * std::max(1.0, std::fabs(numeric))) << "state " << i << " k " << k;
            }
        }
    }
    // Only J owns storage; ptr just points into it.
    for (Plx_Matrix &m : J) plx_mat_free(&m);
}

// Walks the active observation list and returns the first point-on-line observation whose third
// state is active. Returns nullptr when none matches.
SumoObs *first_point_obs(Sumo *sumo)
{
    for (SumoObs *o = sumo->obs_active; o != nullptr; o = o->next)
        if (o->func.h == bDistortPointOnLineH && o->states[2]->status == SUMO_STATE_ACTIVE) return o;
    return nullptr;
}

// camera_type selects the lens for the truth and start cameras, state_type selects the solver's
// camera state, and k holds up to four coefficients. noise is the pixel sigma, with 0 meaning
// exact data.
struct SolveCase {
    const char *name;
    int32_t camera_type;
    uint32_t state_type;
    double k[4];
    double noise;
};

class DistortSolve : public ::testing::TestWithParam<SolveCase> {};

TEST_P(DistortSolve, StraightLinesRecoverTheLens)
{
    const SolveCase &c = GetParam();
    const double none[4] = {0, 0, 0, 0};
    // Truth and start share a type, but start has zero coefficients. The solver therefore begins
    // from an undistorted lens and must find the distortion from the line observations alone.
    const Plx_Camera truth = make_camera(c.camera_type, c.k), start = make_camera(c.camera_type, none);
    // Passing nullptr as storage makes the solver allocate itself; vDistortFree releases it at the
    // end.
    DistortSolver *solver = pDistortForm(&start, DISTORT_MODE_STRAIGHTEN_LINES, c.state_type, nullptr, nullptr);
    ASSERT_NE(solver, nullptr);
    // A fixed seed makes the noisy cases reproducible.
    std::mt19937 rng(7);
    std::vector<Line> lines;
    // Line ids follow insertion order (0, 1, ...). Each line gets 25 samples, added with sigma
    // equal to the noise, or 0.1 when the data is exact. An ASSERT here returns only from the
    // lambda.
    const auto add = [&](Plx_Vector2 p, Plx_Vector2 q) {
        Line l{pDistortLineNew(solver, uint32_t(lines.size()), nullptr), sample_line(truth, p, q, 25, c.noise, rng)};
        ASSERT_NE(l.state, nullptr);
        for (const Observed &o : l.points)
            ASSERT_NE(pDistortLineObsPoint(solver, nullptr, l.state, o.x, o.y, c.noise > 0 ? c.noise : 0.1, nullptr),
                      nullptr);
        lines.push_back(std::move(l));
    };
    // y goes from -0.5 to 0.5 in steps of 1/6, giving 7 horizontal lines. The bound 0.51 keeps the
    // last one despite rounding in the repeated sum.
    for (double y = -0.5; y <= 0.51; y += 1.0 / 6) add({-0.94, y}, {0.94, y});
    // x goes from -0.9 to 0.9 in steps of 0.225, giving 9 vertical lines. With the two diagonals
    // below there are 18 lines.
    for (double x = -0.9; x <= 0.91; x += 0.225) add({x, -0.52}, {x, 0.52});
    add({-0.9, -0.5}, {0.9, 0.5});
    add({-0.9, 0.5}, {0.9, -0.5});

    ASSERT_TRUE(bDistortInit(solver, nullptr));
    Plx_Matrix33 H;
    ASSERT_TRUE(bDistortOptimise(solver, 30, 30, 1e-3, 0.1, 100.0, 16.0, &H, nullptr));
    Plx_Matrix33 I;
    plx_mat33_ident_s(&I);
    // When only straightening lines, the returned H must be the identity byte for byte. A -0.0
    // entry would already fail this memcmp.
    EXPECT_EQ(std::memcmp(&H, &I, sizeof H), 0);
    Plx_Camera solved;
    ASSERT_TRUE(bSumoCameraRead(solver->camera_state, &solved));
    // The tolerance is 0.4 px for the noise-0.2 case, 0.2 px for noise 0.1, and 0.05 px for exact
    // data.
    const double tolerance = c.noise > 0 ? 2.0 * c.noise : 0.05;
    EXPECT_LT(max_map_error(solved, truth, lines), tolerance);
    // As straight as the true lens makes them: the noise floor.
    EXPECT_LT(straightness(solved, lines), 1.01 * straightness(truth, lines) + 0.002);
    vDistortFree(solver, nullptr);
}

// Each case pairs a camera type with the solver state of the same coefficient set. The lambda
// turns the case name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Lenses, DistortSolve,
    ::testing::Values(SolveCase{"radial1", PLX_RADIAL_CAMERA_1, SUMO_TYPE_CAMERA_K1, {-0.2, 0, 0, 0}, 0.0},
                      SolveCase{"radial2", PLX_RADIAL_CAMERA_2, SUMO_TYPE_CAMERA_K1K2, {-0.18, 0.04, 0, 0}, 0.0},
                      SolveCase{"radial2_noisy", PLX_RADIAL_CAMERA_2, SUMO_TYPE_CAMERA_K1K2, {-0.18, 0.04, 0, 0}, 0.2},
                      SolveCase{"radial3", PLX_RADIAL_CAMERA_3, SUMO_TYPE_CAMERA_K1K2K3, {-0.15, 0.03, -0.005, 0}, 0.0},
                      SolveCase{"xy", PLX_XY_DISTORTION_CAMERA, SUMO_TYPE_CAMERA_XY, {-0.12, -0.1, -0.08, -0.14}, 0.0},
                      SolveCase{"xy_noisy", PLX_XY_DISTORTION_CAMERA, SUMO_TYPE_CAMERA_XY, {-0.12, -0.1, -0.08, -0.14},
                                0.1}),
    [](const ::testing::TestParamInfo<SolveCase> &info) { return std::string(info.param.name); });

// A planar grid seen in perspective: lines become fixed grid lines, the homography and the
// lens are solved together, and crossings tie the two families.
TEST(DistortSolveGrid, GridHomographyAndLens)
{
    const double k[4] = {-0.18, 0.04, 0, 0}, none[4] = {0, 0, 0, 0};
    const Plx_Camera truth = make_camera(PLX_RADIAL_CAMERA_2, k), start = make_camera(PLX_RADIAL_CAMERA_2, none);
    // G maps grid coordinates into the Z = 1 plane with perspective. For example, grid (0, 0) goes
    // to (-0.86, -0.5), and (9, 6) goes to (0.922, 0.544, 1.042), which is (0.885, 0.522), so the
    // grid spans most of the frame.
    const Plx_Matrix33 G = {{{0.19, 0.012, -0.86}, {0.006, 0.165, -0.5}, {0.002, 0.004, 1.0}}};
    DistortSolver *solver = pDistortForm(&start, DISTORT_MODE_ENFORCE_GRID, SUMO_TYPE_CAMERA_K1K2, nullptr, nullptr);
    ASSERT_NE(solver, nullptr);
    std::mt19937 rng(3);
    const double noise = 0.1;
    std::vector<Line> lines;
    std::vector<SumoStateVector *> rows, cols;
    // Seven rows, grid y = 0..6, each running from x = 0 to 9 with 19 samples every 0.5 and ids
    // 0..6.
    for (int i = 0; i <= 6; ++i) {
        lines.push_back({pDistortLineNew(solver, uint32_t(i), nullptr),
                         sample_line(truth, {0, double(i)}, {9, double(i)}, 19, noise, rng, &G)});
        rows.push_back(lines.back().state);
    }
    // Ten columns, grid x = 0..9, each 13 samples every 0.5 along y = 0..6. Ids start at 100 so
    // they stay apart from the rows.
    for (int j = 0; j <= 9; ++j) {
        lines.push_back({pDistortLineNew(solver, uint32_t(100 + j), nullptr),
                         sample_line(truth, {double(j), 0}, {double(j), 6}, 13, noise, rng, &G)});
        cols.push_back(lines.back().state);
    }
    for (const Line &l : lines)
        for (const Observed &o : l.points)
            ASSERT_NE(pDistortLineObsPoint(solver, nullptr, l.state, o.x, o.y, noise, nullptr), nullptr);
    // Every row meets every column, giving 70 crossing points. Each is tied to exactly one row and
    // one column.
    for (SumoStateVector *r : rows)
        for (SumoStateVector *c : cols) {
            SumoStateVector *p = pDistortPointNew(solver, 0, nullptr);
            ASSERT_TRUE(bDistortLineIntersectPoint(solver, r, p, nullptr));
            ASSERT_TRUE(bDistortLineIntersectPoint(solver, c, p, nullptr));
        }
    ASSERT_TRUE(bDistortInit(solver, nullptr));
    // After initialisation in grid mode, every line has the fixed grid-line type.
    for (const Line &l : lines) EXPECT_EQ(l.state->x.type, SUMO_TYPE_LINE2DH_FIXED);
    solver->camera_state->x.v.data[0] = -0.1;  // away from zero, where K2's column vanishes
    expect_jacobians_match(&solver->sumo, first_point_obs(&solver->sumo));
    // K1 is put back to zero so the optimisation starts undistorted, as in the straight-line
    // cases.
    solver->camera_state->x.v.data[0] = 0.0;
    Plx_Matrix33 H;
    ASSERT_TRUE(bDistortOptimise(solver, 30, 30, 1e-3, 0.1, 100.0, 16.0, &H, nullptr));
    // A positive determinant means H keeps the grid's orientation.
    EXPECT_GT(plx_mat33_det_s(&H), 0.0);
    Plx_Camera solved;
    ASSERT_TRUE(bSumoCameraRead(solver->camera_state, &solved));
    EXPECT_LT(max_map_error(solved, truth, lines), 2.0 * noise);
    EXPECT_LT(straightness(solved, lines), 1.01 * straightness(truth, lines) + 0.002);
    // The solved homography takes the grid where the true one does (the families' order and
    // orientation are the solver's own, so compare the set of corner images).
    std::vector<Plx_Vector2> want, got;
    // Visits the four corners (0,0), (9,0), (0,6) and (9,6) through both the true G and the solved
    // H.
    for (double gy : {0.0, 6.0})
        for (double gx : {0.0, 9.0}) {
            Plx_Vector3 g = {gx, gy, 1}, a, b;
            plx_mat33_multv3_s(&G, &g, &a);
            plx_mat33_multv3_s(&H, &g, &b);
            want.push_back({a.x / a.z, a.y / a.z});
            got.push_back({b.x / b.z, b.y / b.z});
        }
    // Each true corner needs some solved corner within twice the noise, so any reordering of
    // corners passes. Distances are in plane units; multiplying by kF gives pixels.
    for (const Plx_Vector2 &w : want) {
        double best = 1e9;
        for (const Plx_Vector2 &g : got) best = std::min(best, std::hypot(w.x - g.x, w.y - g.y));
        EXPECT_LT(best * kF, 2.0 * noise);
    }
    vDistortFree(solver, nullptr);
}

// reports records each percentage the optimiser sends. interrupt_after = -1 never interrupts;
// otherwise the interrupt fires once that many reports exist.
struct Progress {
    std::vector<int32_t> reports;
    int32_t interrupt_after = -1;
};

ThreadHostInterface progress_host(Progress *p)
{
    ThreadHostInterface h{};
    h.callback_context = p;
    // The lambdas capture nothing, so they convert to plain function pointers. The Progress they
    // reach through the context must outlive the host.
    h.progress = [](void *c, int32_t pct) { static_cast<Progress *>(c)->reports.push_back(pct); };
    h.interrupt = [](void *c) {
        auto *p = static_cast<Progress *>(c);
        // Returns 1 once reports.size() >= interrupt_after. With 1, that is right after the first
        // report.
        return int32_t(p->interrupt_after >= 0 && int32_t(p->reports.size()) >= p->interrupt_after);
    };
    return h;
}

// Three lines through a radial lens in a solver formed in caller storage; one more line with
// a single point, one crossing seen by one line, one by two.
struct SmallProblem {
    // The solver lives inside this object and is formed in place, so pDistortForm must return
    // &solver. The destructor frees it with the same host.
    DistortSolver solver;
    Plx_Camera truth;
    SumoStateVector *lines[4];
    SumoStateVector *lonely, *shared;

    const ThreadHostInterface *host;

    explicit SmallProblem(const ThreadHostInterface *h = nullptr) : host(h)
    {
        // Truth has K1 = -0.2 while the start camera has zero distortion. The tests expect the
        // optimiser to move K1 to -0.2.
        const double k[4] = {-0.2, 0, 0, 0}, none[4] = {0, 0, 0, 0};
        truth = make_camera(PLX_RADIAL_CAMERA_1, k);
        const Plx_Camera start = make_camera(PLX_RADIAL_CAMERA_1, none);
        EXPECT_EQ(pDistortForm(&start, 0, SUMO_TYPE_CAMERA_K1, &solver, host), &solver);
        std::mt19937 rng(1);
        // A horizontal line at y = -0.4, a vertical line at x = -0.8 and a slanted one from y =
        // 0.45 to 0.4. With 15 samples each, that makes the 45 observations counted in the first
        // edge test.
        const Plx_Vector2 ends[3][2] = {{{-0.9, -0.4}, {0.9, -0.4}}, {{-0.8, -0.5}, {-0.8, 0.5}}, {{-0.9, 0.45}, {0.9, 0.4}}};
        for (int i = 0; i < 3; ++i) {
            lines[i] = pDistortLineNew(&solver, uint32_t(i), nullptr);
            for (const Observed &o : sample_line(truth, ends[i][0], ends[i][1], 15, 0.0, rng))
                EXPECT_NE(pDistortLineObsPoint(&solver, nullptr, lines[i], o.x, o.y, 0.1, nullptr), nullptr);
        }
        lines[3] = pDistortLineNew(&solver, 3, nullptr);
        EXPECT_NE(pDistortLineObsPoint(&solver, nullptr, lines[3], 100.0, 100.0, 0.1, nullptr), nullptr);
        lonely = pDistortPointNew(&solver, 0, nullptr);
        shared = pDistortPointNew(&solver, 1, nullptr);
        EXPECT_TRUE(bDistortLineIntersectPoint(&solver, lines[0], lonely, nullptr));
        EXPECT_TRUE(bDistortLineIntersectPoint(&solver, lines[0], shared, nullptr));
        EXPECT_TRUE(bDistortLineIntersectPoint(&solver, lines[1], shared, nullptr));
    }
    ~SmallProblem() { vDistortFree(&solver, host); }
};

TEST(DistortSolverEdges, ShortLinesLonelyCrossingsAndSecondInit)
{
    SmallProblem m;
    Plx_Vector3 l;
    // A one-point line fits to the zero vector.
    ASSERT_TRUE(bFitPointsToLine(m.lines[3], &m.solver.camera, &l, nullptr, nullptr));
    EXPECT_EQ(l.x, 0.0);
    EXPECT_EQ(l.y, 0.0);
    EXPECT_EQ(l.z, 0.0);
    ASSERT_TRUE(bDistortInit(&m.solver, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.lines[i]->x.type, DISTORT_TYPE_LINE_FROM_POINTS);
    EXPECT_EQ(m.lines[3]->x.type, DISTORT_TYPE_LINE);
    EXPECT_EQ(m.lines[3]->status, SUMO_STATE_UNINITIALISED);
    EXPECT_EQ(m.lonely->status, SUMO_STATE_UNINITIALISED);
    ASSERT_EQ(m.shared->status, SUMO_STATE_ACTIVE);
    Plx_Vector3 p, l0, l1;
    ASSERT_TRUE(bSumoPoint2DHRead(m.shared, &p));
    ASSERT_TRUE(bSumoLine2DHRead(m.lines[0], &l0));
    ASSERT_TRUE(bSumoLine2DHRead(m.lines[1], &l1));
    // The shared point lies on both of its lines to 1e-12.
    EXPECT_NEAR(l0.x * p.x + l0.y * p.y + l0.z * p.z, 0.0, 1e-12);
    EXPECT_NEAR(l1.x * p.x + l1.y * p.y + l1.z * p.z, 0.0, 1e-12);
    // Every position starts at the foot of its point's perpendicular on the line (the camera
    // starts without distortion, fx = fy): the prediction's miss is along the line's normal.
    int seen = 0;
    for (SumoObs *o = m.solver.sumo.obs_active; o != nullptr; o = o->next) {
        if (o->func.h != bDistortPointOnLineH || o->states[1] == m.lines[3]) continue;
        double hv[2];
        Plx_Vector h;
        plx_vec_form_data(&h, 2, hv);
        ASSERT_TRUE(bDistortPointOnLineH(&m.solver.sumo, nullptr, o->states, o->n_states, &o->z, &h, nullptr));
        Plx_Vector3 line;
        ASSERT_TRUE(bSumoLine2DHRead(o->states[1], &line));
        const double dx = o->z.v.data[0] - hv[0], dy = o->z.v.data[1] - hv[1];
        EXPECT_NEAR((dx * line.y - dy * line.x) / std::hypot(line.x, line.y), 0.0, 1e-9);
        ++seen;
    }
    // 3 lines times 15 points is 45 observations.
    EXPECT_EQ(seen, 45);
    m.solver.camera_state->x.v.data[0] = -0.1;
    expect_jacobians_match(&m.solver.sumo, first_point_obs(&m.solver.sumo));
    // A second initialisation of lines fitted from their points is refused with code 23.
    EXPECT_TRUE(fails_with(bDistortInit(&m.solver, nullptr), PLX_ERROR_NO_DATA));
}

TEST(DistortSolverEdges, StageCountsProgressAndInterrupt)
{
    {
        SmallProblem m;
        ASSERT_TRUE(bDistortInit(&m.solver, nullptr));
        Progress p;
        const ThreadHostInterface host = progress_host(&p);
        const double before = m.solver.camera_state->x.v.data[0];
        // Limits of 1 and 1 run no iteration, yet one report of 99 is still made.
        ASSERT_TRUE(bDistortOptimise(&m.solver, 1, 1, 1e-3, 0.1, 100.0, 16.0, nullptr, &host));
        EXPECT_EQ(m.solver.camera_state->x.v.data[0], before);  // no iteration ran
        EXPECT_EQ(p.reports, std::vector<int32_t>{99});
        p.reports.clear();
        ASSERT_TRUE(bDistortOptimise(&m.solver, 20, 20, 1e-3, 0.1, 100.0, 16.0, nullptr, &host));
        // Twenty iterations recover the true K1 within 1e-4, with non-decreasing reports ending at
        // 99.
        EXPECT_NEAR(m.solver.camera_state->x.v.data[0], -0.2, 1e-4);
        EXPECT_TRUE(std::is_sorted(p.reports.begin(), p.reports.end()));
        EXPECT_EQ(p.reports.back(), 99);
    }
    {
        SmallProblem m;
        ASSERT_TRUE(bDistortInit(&m.solver, nullptr));
        Progress p;
        // The interrupt fires after the first report. Optimise still returns true, and no further
        // report follows.
        p.interrupt_after = 1;
        const ThreadHostInterface host = progress_host(&p);
        ASSERT_TRUE(bDistortOptimise(&m.solver, 20, 20, 1e-3, 0.1, 100.0, 16.0, nullptr, &host));
        EXPECT_EQ(p.reports.size(), 1u);
    }
}

// The optimiser splits its evaluation into the host's number of jobs: the solve is the same
// to the bit for any number.
TEST(DistortSolverEdges, SameBitsForAnyJobCount)
{
    std::vector<double> solved;
    for (uint32_t jobs : {1u, 3u}) {
        // A new host for each job count. SmallProblem sits in an inner scope so the solver is
        // freed before its host.
        PlanoHost *h = plano_host_new(jobs);
        {
            SmallProblem m(plano_host_interface(h));
            ASSERT_TRUE(bDistortInit(&m.solver, m.host));
            ASSERT_TRUE(bDistortOptimise(&m.solver, 5, 5, 1e-3, 0.1, 100.0, 16.0, nullptr, m.host));
            solved.push_back(m.solver.camera_state->x.v.data[0]);
        }
        plano_host_free(h);
    }
    // Compares the two solved K1 values bit for bit, not by tolerance.
    EXPECT_EQ(std::memcmp(&solved[0], &solved[1], sizeof(double)), 0) << solved[0] << " " << solved[1];
}

// A vertical run of points, which the textbook eigenvector formula cannot orient, and the
// end points one standard deviation either side of the mean.
TEST(DistortSolverEdges, FitsVerticalAndHorizontalLines)
{
    const double none[4] = {0, 0, 0, 0};
    const Plx_Camera linear = make_camera(PLX_RADIAL_CAMERA_1, none);
    DistortSolver *s = pDistortForm(&linear, 0, SUMO_TYPE_CAMERA_K1, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    SumoStateVector *v = pDistortLineNew(s, 0, nullptr), *h = pDistortLineNew(s, 1, nullptr);
    for (int i = 0; i < 5; ++i) {
        // The vertical run has normalised x = 200 / 1000 = 0.2, so l.z / l.x = -0.2. Its y values
        // are -0.44 .. -0.04 with mean -0.24 and deviations ±0.1 and ±0.2. The variance is 0.1 / 5
        // = 0.02.
        ASSERT_NE(pDistortLineObsPoint(s, nullptr, v, kX0 + 200.0, 100.0 + 100.0 * i, 1.0, nullptr), nullptr);
        // The horizontal run has normalised y = -100 / 1000 = -0.1, so l.z / l.y = 0.1.
        ASSERT_NE(pDistortLineObsPoint(s, nullptr, h, 100.0 * i, kY0 - 100.0, 1.0, nullptr), nullptr);
    }
    Plx_Vector3 l, e1, e2;
    ASSERT_TRUE(bFitPointsToLine(v, &linear, &l, &e1, &e2));
    EXPECT_NEAR(std::fabs(l.x), 1.0, 1e-12);
    EXPECT_NEAR(l.y, 0.0, 1e-12);
    EXPECT_NEAR(l.z / l.x, -0.2, 1e-12);
    EXPECT_NEAR(std::fabs(e1.y - e2.y), 2.0 * std::sqrt(0.02), 1e-12);  // 2 sigma, sigma^2 = 0.02
    ASSERT_TRUE(bFitPointsToLine(h, &linear, &l, nullptr, nullptr));
    EXPECT_NEAR(std::fabs(l.y), 1.0, 1e-12);
    EXPECT_NEAR(l.z / l.y, 0.1, 1e-12);
    vDistortFree(s, nullptr);
}

TEST(DistortSolverEdges, BadInputCodes)
{
    const double none[4] = {0, 0, 0, 0};
    const Plx_Camera cam = make_camera(PLX_RADIAL_CAMERA_1, none);
    EXPECT_TRUE(fails_with(pDistortForm(nullptr, 0, SUMO_TYPE_CAMERA_K1, nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(pDistortForm(&cam, 2, SUMO_TYPE_CAMERA_K1, nullptr, nullptr), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(pDistortForm(&cam, 0, 77, nullptr, nullptr), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bDistortLambdaInit(nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bDistortInit(nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bDistortOptimise(nullptr, 2, 2, 1e-3, 0.1, 1, 1, nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    // a is a straight-line solver and b a grid solver, so their states can be crossed in the
    // mismatch checks below.
    DistortSolver *a = pDistortForm(&cam, 0, SUMO_TYPE_CAMERA_K1, nullptr, nullptr);
    DistortSolver *b = pDistortForm(&cam, 1, SUMO_TYPE_CAMERA_K1, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SumoStateVector *la = pDistortLineNew(a, 0, nullptr), *pb = pDistortPointNew(b, 0, nullptr);
    // A sigma of 0 and a NaN coordinate are both rejected.
    EXPECT_TRUE(fails_with(pDistortLineObsPoint(a, nullptr, la, 1, 1, 0.0, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(pDistortLineObsPoint(a, nullptr, la, NAN, 1, 1.0, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    // States from one solver are refused by the other.
    EXPECT_TRUE(fails_with(pDistortLineObsPoint(b, nullptr, la, 1, 1, 1.0, nullptr), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(bDistortLineIntersectPoint(a, la, pb, nullptr), PLX_ERROR_INCOMPATIBLE));
    // A grid needs lines in both directions.
    EXPECT_TRUE(fails_with(bDistortInit(b, nullptr), PLX_ERROR_NOT_ENOUGH_DATA));
    EXPECT_TRUE(fails_with(bDistortEnforceGridInit(a, nullptr), PLX_ERROR_INCOMPATIBLE));
    // Lambda initialisation before bDistortInit reports the solver as not initialised.
    EXPECT_TRUE(fails_with(bDistortLambdaInit(b), PLX_ERROR_NOT_INITIALISED));
    // A zero in the fourth numeric argument of bDistortOptimise is refused.
    EXPECT_TRUE(fails_with(bDistortOptimise(a, 2, 2, 1e-3, 0.0, 1, 1, nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    vDistortFree(a, nullptr);
    vDistortFree(b, nullptr);
}

}  // namespace
