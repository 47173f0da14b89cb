// Homography and affine fits, the incremental least-squares solver and point normalisation.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "failure_check.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;

Plx_Vector3 apply(const Plx_Matrix33 &H, Plx_Vector3 p)
{
    Plx_Vector3 q;
    // H is applied to p as a homogeneous column vector; the result is not divided by z.
    plx_mat33_multv3_s(&H, &p, &q);
    return q;
}

// Largest entry difference between a and b after scaling both to unit Frobenius norm and a
// common sign.
double diff_up_to_scale(const Plx_Matrix33 &a, const Plx_Matrix33 &b)
{
    double na = plx_mat33_Fnorm_s(&a), nb = plx_mat33_Fnorm_s(&b), dot = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) dot += a.m[r][c] * b.m[r][c];
    // The sign of the dot product lines b up with a, so H and -H compare as equal. For example, b
    // = -2a gives dot < 0 and sign -1, and a/|a| + (-a)/|a| is 0 in every entry.
    double sign = dot < 0 ? -1 : 1, worst = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(a.m[r][c] / na - sign * b.m[r][c] / nb));
    return worst;
}

// Holds a zeroed symmetric 9 x 9 accumulator and counts equations. Each pair adds two, matching
// the two DLT rows per pair in the reference below.
struct HomographyFit {
    Plx_SquMatrix A;
    uint32_t equations = 0;
    HomographyFit()
    {
        EXPECT_NE(plx_squmat_form(&A, PLX_SQUMAT_SYMMETRIC, 9), nullptr);
        plx_squmat_fill_zero(&A);
    }
    ~HomographyFit() { plx_squmat_free(&A); }
    void add(Plx_Vector3 x, Plx_Vector3 xp)
    {
        ASSERT_TRUE(plx_homog33_increment_p(&A, &x, &xp));
        // The solver takes this count, and four pairs give the 8 equations used in the tests.
        equations += 2;
    }
};

const Plx_Matrix33 kTrueH = {{{1.1, 0.05, 3.0}, {-0.02, 0.95, -1.2}, {0.01, 0.02, 1.0}}};

}  // namespace

TEST(GeometryHomography, RecoversAnExactMapFromFourOrMorePairs)
{
    // Points in pixel-like units and in general position; the map is recovered up to scale
    // whatever the homogeneous scale of each point.
    const Plx_Vector3 pts[] = {{0, 0, 1}, {10, 0.5, 1}, {9.5, 11, 1}, {0.3, 10, 1}, {5, 4, 2}, {-3, 7, 0.5}};
    // Four pairs fix the map exactly; six make the system overdetermined.
    for (uint32_t n : {4u, 6u}) {
        HomographyFit fit;
        for (uint32_t i = 0; i < n; ++i) {
            Plx_Vector3 q = apply(kTrueH, pts[i]);
            // The target is rescaled by a different factor for each pair. pts[4] and pts[5] also
            // have z ≠ 1, so the fit must not depend on any homogeneous scale.
            q.x *= 1.7 + i, q.y *= 1.7 + i, q.z *= 1.7 + i;
            fit.add(pts[i], q);
        }
        Plx_Matrix33 H;
        ASSERT_TRUE(plx_homog33_solve(&fit.A, fit.equations, &H));
        // The result comes back normalised to unit Frobenius norm.
        EXPECT_NEAR(plx_mat33_Fnorm_s(&H), 1.0, 1e-12);
        EXPECT_LT(diff_up_to_scale(H, kTrueH), 1e-9) << n << " pairs";
        EXPECT_GT(H.m[2][2], 0.0);  // sign fixed: the largest entry is positive
    }
}

TEST(GeometryHomography, NoisyPairsMatchADirectSvdReference)
{
    // A fixed seed keeps the noisy data, and so the comparison, reproducible.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::uniform_real_distribution<double> coord(-1.5, 1.5);
    HomographyFit fit;
    Eigen::MatrixXd design(0, 9);
    for (int i = 0; i < 40; ++i) {
        Plx_Vector3 x = {coord(rng), coord(rng), 1}, q = apply(kTrueH, x);
        // Noise is added after dividing by z, i.e. in image coordinates, and the target keeps z =
        // 1.
        q = {q.x / q.z + noise(rng), q.y / q.z + noise(rng), 1};
        fit.add(x, q);
        // Reference: the DLT rows of the same equations, solved by SVD.
        Eigen::Vector3d X(x.x, x.y, x.z);
        design.conservativeResize(design.rows() + 2, 9);
        // The rows are [0, -z'X, y'X] and [z'X, 0, -x'X]: two components of x' × HX = 0.
        design.row(design.rows() - 2) << 0, 0, 0, -q.z * X.transpose(), q.y * X.transpose();
        design.row(design.rows() - 1) << q.z * X.transpose(), 0, 0, 0, -q.x * X.transpose();
    }
    // JacobiSVD orders singular values from largest to smallest. Column 8 of V is the null-space
    // direction with the smallest singular value.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(design, Eigen::ComputeFullV);
    Eigen::VectorXd h = svd.matrixV().col(8);
    Plx_Matrix33 ref, H;
    // h is laid out row by row, the same order as the design matrix's blocks of three.
    for (int i = 0; i < 9; ++i) ref.m[i / 3][i % 3] = h(i);
    ASSERT_TRUE(plx_homog33_solve(&fit.A, fit.equations, &H));
    EXPECT_LT(diff_up_to_scale(H, ref), 1e-8);
    // The looser bound against the true map allows for the added noise; the tight bound at 385 is
    // against the same equations solved by SVD.
    EXPECT_LT(diff_up_to_scale(H, kTrueH), 0.05);
}

TEST(GeometryHomography, RejectsBadAccumulatorsAndUndeterminedFits)
{
    HomographyFit fit;
    Plx_Matrix33 H = kTrueH;
    // Three collinear points of four leave the map undetermined.
    const Plx_Vector3 line[] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {0, 3, 1}};
    for (const auto &p : line) fit.add(p, apply(kTrueH, p));
    // The failed solve must leave the caller's H as it was, checked on one entry.
    EXPECT_TRUE(fails_with(plx_homog33_solve(&fit.A, fit.equations, &H), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(H.m[0][0], kTrueH.m[0][0]);  // untouched

    // Declaring 6 equations, fewer than the 8 that four pairs give, is refused before solving.
    EXPECT_TRUE(fails_with(plx_homog33_solve(&fit.A, 6, &H), PLX_ERROR_NOT_ENOUGH_DATA));

    Plx_SquMatrix wrong;
    Plx_Vector3 p = {0, 0, 1};
    ASSERT_NE(plx_squmat_form(&wrong, PLX_SQUMAT_GENERIC, 9), nullptr);
    // Only the symmetric accumulator is accepted; a generic 9 x 9 is refused by both the increment
    // and the solve.
    EXPECT_TRUE(fails_with(plx_homog33_increment_p(&wrong, &p, &p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(plx_homog33_solve(&wrong, 8, &H), PLX_ERROR_INCOMPATIBLE));
    plx_squmat_free(&wrong);
    EXPECT_TRUE(fails_with(plx_homog33_increment_p(&fit.A, nullptr, &p), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST(GeometryAffine, ExactOnExactDataAndReportsDegenerateSets)
{
    const Plx_Matrix23 truth = {{{0.9, -0.2, 12.0}, {0.3, 1.1, -4.0}}};
    // A null record makes the solver allocate itself, released later with plx_psinv_free. The 6
    // unknowns are the entries of a 2 x 3 affine map.
    Plx_PseudoInverseSolver *solver = plx_psinv_form(nullptr, 6);
    ASSERT_NE(solver, nullptr);
    const Plx_Vector3 pts[] = {{100, 200, 1}, {340, 210, 1}, {330, 460, 1}, {90, 470, 2}, {500, 20, 1}};
    for (const auto &x : pts) {
        // Dehomogenised, so pts[3] with z = 2 becomes (45, 235).
        Plx_Vector2 u = {x.x / x.z, x.y / x.z}, v;
        plx_mat23h_multv2_s(&truth, &u, &v);
        // The target is the mapped point times 3 in homogeneous form, so the fit must divide by z.
        Plx_Vector3 xp = {3 * v.x, 3 * v.y, 3};
        ASSERT_TRUE(plx_affine33_increment_p(solver, &x, &xp));
    }
    Plx_Matrix23 A;
    // 10 equations: two per pair for five pairs.
    ASSERT_TRUE(plx_affine33_solve(solver, 10, &A));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(A.m[r][c], truth.m[r][c], 1e-9);
    // A count below the 6 unknowns is refused.
    EXPECT_TRUE(fails_with(plx_affine33_solve(solver, 5, &A), PLX_ERROR_NOT_ENOUGH_DATA));

    // Collinear points: the linear part is undetermined.
    plx_psinv_reset(solver);
    for (int i = 0; i < 4; ++i) {
        // All four points lie on y = 2x + 1.
        Plx_Vector3 x = {double(i), 2.0 * i + 1, 1};
        ASSERT_TRUE(plx_affine33_increment_p(solver, &x, &x));
    }
    EXPECT_FALSE(plx_affine33_solve(solver, 8, &A));
    Plx_ErrorRecord rec[2];
    // Errors are recorded innermost first: the solver's division by zero at index 0, then the
    // caller's callee failure.
    ASSERT_EQ(plx_err_get_error_count(), 2u);
    ASSERT_TRUE(plx_err_get_error(0, &rec[0]) && plx_err_get_error(1, &rec[1]));
    EXPECT_EQ(rec[0].code, PLX_ERROR_DIVISION_BY_ZERO);
    EXPECT_STREQ(rec[0].function, "plx_psinv_solve");
    EXPECT_EQ(rec[1].code, PLX_ERROR_CALLEE);

    Plx_Vector3 inf = {1, 1, 0};
    // A point with z = 0 cannot be dehomogenised.
    EXPECT_TRUE(fails_with(plx_affine33_increment_p(solver, &inf, &inf), PLX_ERROR_DIVISION_BY_ZERO));
    plx_psinv_free(solver);
    Plx_PseudoInverseSolver four;  // not six unknowns
    ASSERT_NE(plx_psinv_form(&four, 4), nullptr);
    EXPECT_TRUE(fails_with(plx_affine33_increment_p(&four, &pts[0], &pts[1]), PLX_ERROR_INCOMPATIBLE));
    plx_psinv_free(&four);
}

TEST(GeometryPseudoInverse, WeightedLeastSquaresMatchesTheNormalEquations)
{
    // Fit y = p0 + p1 t + p2 t^2 with weights; the reference solves the weighted normal
    // equations independently. Unknowns of very different scale must not upset the solve.
    Plx_PseudoInverseSolver s;
    ASSERT_NE(plx_psinv_form(&s, 3), nullptr);
    double p[3];
    // Before any equation is added, the solve is refused.
    EXPECT_TRUE(fails_with(plx_psinv_solve(&s, p), PLX_ERROR_NOT_ENOUGH_DATA));
    // Row-major storage makes M.row(i).data() point at the three coefficients of row i back to
    // back.
    Eigen::Matrix<double, 12, 3, Eigen::RowMajor> M;  // rows contiguous, as the solver takes them
    Eigen::VectorXd y(12), w(12);
    for (int i = 0; i < 12; ++i) {
        // t runs from 1000 to 1407, so t^2 is about 10^6 while the constant column is 1.
        const double t = 1000.0 + 37.0 * i;
        M.row(i) << 1.0, t, t * t;
        // The added term cycles through -0.7, 0 and 0.7, so the data do not fit the quadratic
        // exactly.
        y(i) = 3.0 - 0.5 * t + 1e-3 * t * t + ((i % 3) - 1) * 0.7;
        w(i) = 1.0 + i % 4;
        ASSERT_TRUE(plx_psinv_increment(&s, M.row(i).data(), y(i), w(i)));
    }
    ASSERT_TRUE(plx_psinv_solve(&s, p));
    // Scaling rows and targets by sqrt(w) turns the weighted problem into an ordinary one, solved
    // by column-pivoted QR.
    Eigen::VectorXd sw = w.cwiseSqrt(), ref = (sw.asDiagonal() * M).colPivHouseholderQr().solve(sw.asDiagonal() * y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], ref(i), 1e-6 * std::max(1.0, std::fabs(ref(i))));
    EXPECT_EQ(s.equations, 12u);
    plx_psinv_free(&s);
    EXPECT_TRUE(fails_with(plx_psinv_form(nullptr, 0), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST(GeometryNormalise, CentresAndScalesToRootTwo)
{
    const Plx_Vector3 pts[] = {{10, 20, 1}, {30, 22, 1}, {26, 50, 2}, {8, 41, 1}, {100, 90, 4}};
    Plx_Vector3 out[5];
    Plx_Matrix33 T, keep;
    // The arguments are the points, their count, a cap of 1000 on the scale, a tolerance, the
    // normalised copies and the transform T.
    ASSERT_TRUE(plx_points_normalise(pts, 5, 1000.0, 1e-15, out, &T));
    double cx = 0, cy = 0, ss = 0;
    for (int i = 0; i < 5; ++i) {
        Plx_Vector3 q = apply(T, pts[i]);
        EXPECT_NEAR(q.x, out[i].x, 1e-12);
        // T leaves z as it was; only x and y are shifted and scaled.
        EXPECT_NEAR(q.z, pts[i].z, 0);
        // The centroid is taken over dehomogenised points, so z = 2 and z = 4 entries count at
        // their image positions.
        cx += q.x / q.z, cy += q.y / q.z;
    }
    for (int i = 0; i < 5; ++i) ss += std::pow(out[i].x / out[i].z, 2) + std::pow(out[i].y / out[i].z, 2);
    EXPECT_NEAR(cx, 0.0, 1e-12);
    EXPECT_NEAR(cy, 0.0, 1e-12);
    // The root mean square distance from the origin is sqrt(2).
    EXPECT_NEAR(std::sqrt(ss / 5), std::sqrt(2.0), 1e-12);

    // A tight cluster hits the scale cap; a single repeated point is rejected.
    const Plx_Vector3 tight[] = {{5, 5, 1}, {5.001, 5, 1}}, same[] = {{5, 5, 1}, {10, 10, 2}},
                      infinite[] = {{5, 5, 1}, {1, 0, 0}};
    // The centroid is (5.0005, 5) and the RMS distance 0.0005. The wanted scale sqrt(2)/0.0005 ≈
    // 2828 exceeds the cap, so the scale is 100 and x is shifted by -100 * 5.0005 = -500.05.
    ASSERT_TRUE(plx_points_normalise(tight, 2, 100.0, 1e-15, nullptr, &T));
    EXPECT_EQ(T.m[0][0], 100.0);
    EXPECT_NEAR(T.m[0][2], -500.05, 1e-9);
    keep = T;
    // (10, 10, 2) is the point (5, 5) again, so there is no spread to scale, and T must keep its
    // previous value.
    EXPECT_TRUE(fails_with(plx_points_normalise(same, 2, 100.0, 1e-15, nullptr, &T), PLX_ERROR_NOT_ENOUGH_DATA));
    EXPECT_EQ(T.m[0][2], keep.m[0][2]);
    // A point at infinity (z = 0) cannot be normalised.
    EXPECT_TRUE(fails_with(plx_points_normalise(infinite, 2, 100.0, 1e-15, nullptr, &T), PLX_ERROR_NOT_ENOUGH_DATA));
    EXPECT_TRUE(fails_with(plx_points_normalise(pts, 0, 100.0, 1e-15, nullptr, &T), PLX_ERROR_NOT_ENOUGH_DATA));
}

TEST(GeometryNormalise, NormalisedFitUndoneEqualsTheMap)
{
    // The usual pipeline: normalise both sets, fit, undo: H = Tp^-1 Hn Tt.
    const Plx_Vector3 src[] = {{120, 80, 1}, {900, 95, 1}, {880, 700, 1}, {140, 690, 1}};
    Plx_Vector3 dst[4], ns[4], nd[4];
    for (int i = 0; i < 4; ++i) dst[i] = apply(kTrueH, src[i]);
    Plx_Matrix33 Tt, Tp, Tpi, Hn, H;
    ASSERT_TRUE(plx_points_normalise(src, 4, 1000, 1e-15, ns, &Tt) &&
                plx_points_normalise(dst, 4, 1000, 1e-15, nd, &Tp));
    HomographyFit fit;
    for (int i = 0; i < 4; ++i) fit.add(ns[i], nd[i]);
    ASSERT_TRUE(plx_homog33_solve(&fit.A, fit.equations, &Hn) && plx_mat33_invert_s(&Tp, &Tpi));
    plx_mat33_rmultm33_s(&Tpi, &Hn, &H);
    // The output aliases the first operand.
    plx_mat33_rmultm33_s(&H, &Tt, &H);
    EXPECT_LT(diff_up_to_scale(H, kTrueH), 1e-10);
}
