// The optimiser's standard state types: parameterisations, analytic Jacobians against central
// differences, the fixed and minimal variants, failures, and small solves through them.
#include <functional>
#include <string>

#include "plano/sumo_states.h"
#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

// A value of the state's object and, when J is given, its Jacobian with respect to the
// state's parameters as the type's fillers give it.
using Value = std::function<Eigen::VectorXd(const SumoStateVector *, Eigen::MatrixXd *)>;

// The analytic Jacobian against central differences over the parameters.
void expect_jacobian(SumoStateVector *s, const Value &g, const char *what)
{
    SCOPED_TRACE(what);
    Eigen::MatrixXd J;
    // The value is computed once with J requested, so J has the shape the fillers produce. Its
    // rows must match the length of the value and its columns the state's parameter count.
    const Eigen::VectorXd g0 = g(s, &J);
    ASSERT_EQ(J.rows(), g0.size());
    ASSERT_EQ(J.cols(), int(s->x.v.rows));
    // The value is re-evaluated without a Jacobian, so the fillers are skipped. It reads the
    // parameters straight from s, which lets any change the difference helper makes to s->x.v.data
    // show up here.
    auto value = [&] {
        const Eigen::VectorXd v = g(s, nullptr);
        return std::vector<double>(v.data(), v.data() + v.size());
    };
    // The helper receives the state's own parameter array and its length, plus an accessor that
    // gives the analytic entry for output r and parameter k to compare against the differences.
    expect_central_differences(value, s->x.v.data, s->x.v.rows, [&](size_t r, size_t k) { return J(r, k); }, 1e-6,
                               1e-6, true);
}

// Fills J through a filler of the Plx_Matrix kind.
template <class F>
void filled(Eigen::MatrixXd *J, F &&fill)
{
    // A null J means the caller only wants the value, so no filler is called and nothing is
    // allocated.
    if (J == nullptr) return;
    Plx_Matrix m;
    // The matrix starts at 1 x 1 only so that it is a formed matrix. The filler sets its final
    // shape, which can be rows by 0 for fixed codes, as the failure test shows. It is copied into
    // Eigen and then freed here.
    plx_mat_form(&m, 1, 1);
    EXPECT_TRUE(fill(&m));
    *J = rows_of(m);
    plx_mat_free(&m);
}

// What a Read function gives for the state; a failed read fails the test.
template <class T>
T read(Plx_Bool (*fn)(const SumoStateVector *, T *), const SumoStateVector *s)
{
    // Value-initialised so that a failed read returns zeros rather than uninitialised memory,
    // while the EXPECT records the failure.
    T out{};
    EXPECT_TRUE(fn(s, &out));
    return out;
}

// Entries are listed row by row. The first three fill m[0][0..2], so index i lands at m[i / 3][i %
// 3], which is the indexing the tests use throughout.
Plx_Matrix33 mat33(std::initializer_list<double> v)
{
    Plx_Matrix33 H;
    std::copy(v.begin(), v.end(), &H.m[0][0]);
    return H;
}

Eigen::Matrix3d eig(const Plx_Matrix33 &H)
{
    // Mapped row-major so that eig(H)(r, c) is H.m[r][c]. The map is converted into an owned
    // Matrix3d on return.
    return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&H.m[0][0]);
}

// The entry of largest magnitude in kH is 3.0 at index 2 (row 0, column 2). The minimal cases
// below therefore expect code 4101, which is 4099 + 2, and divide by 3.0.
const Plx_Matrix33 kH = mat33({1.2, 0.1, 3.0, -0.2, 0.9, -1.0, 0.01, 0.02, 1.1});
const Plx_Matrix33 kI = mat33({1, 0, 0, 0, 1, 0, 0, 0, 1});

// p through H, dehomogenised, and its derivatives by H's entries as the 2 x 9 filler takes them.
Eigen::Vector2d transfer(const Plx_Matrix33 &H, const Eigen::Vector3d &p, double d[18])
{
    // q = H p. The value is (q0 / q2, q1 / q2), and d is a 2 x 9 row-major array whose column 3r +
    // c holds the derivative with respect to H(r, c).
    const Eigen::Vector3d q = eig(H) * p;
    for (int i = 0; i < 3; ++i) {
        // Row 0 by H(0, c) is p_c / q2 (d[c]), and row 1 by H(1, c) is the same (d[12 + c]). The
        // cross terms d[3 + c] and d[9 + c] are zero because output 0 does not depend on row 1 of
        // H, and output 1 does not depend on row 0.
        d[i] = d[12 + i] = p[i] / q[2];
        d[3 + i] = d[9 + i] = 0.0;
        d[6 + i] = -q[0] / (q[2] * q[2]) * p[i];
        d[15 + i] = -q[1] / (q[2] * q[2]) * p[i];
    }
    return q.hnormalized();
}

TEST(SumoStatesJacobian, EveryTypeAgainstCentralDifferences)
{
    Model m;
    // Each case: a state of one type and a value of its object through the type's fillers.
    auto add = [&](uint32_t n, const std::function<Plx_Bool(SumoStateVector *)> &init, const Value &g, int32_t type) {
        // A fresh state of n rows. add then initialises it, checks the code the init chose, and
        // compares the value's Jacobian against differences, labelling any failure with the code.
        SumoStateVector *s = m.blank(n);
        ASSERT_TRUE(init(s));
        ASSERT_EQ(s->x.type, type);
        expect_jacobian(s, g, std::to_string(type).c_str());
    };
    Sumo *sumo = m.sumo;

    // Transfer of a point, scaled by 1.5 through the filler.
    const Eigen::Vector3d p(0.4, -0.7, 1.0);
    const Value transfer_p = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        double d[18];
        // The read returns H in the type's own normalisation. The same 1.5 factor is applied to
        // the value and passed to the filler, so the filler's scale argument is checked as well.
        const Eigen::Vector2d v = 1.5 * transfer(read(bSumoHomog33Read, s), p, d);
        // The filler maps the derivatives by H's nine entries onto the state's parameter columns,
        // which depend on the type code.
        filled(J, [&](Plx_Matrix *o) { return bSumoHomog33FillJacobian2(o, d, 1.5, s->x.type); });
        return v;
    };
    // The full type keeps all nine entries, so the Jacobian has nine columns.
    add(9, [&](SumoStateVector *s) { return bSumoHomog33Init(sumo, s, &kH); }, transfer_p, 4097);
    for (int k = 0; k < 9; ++k) {
        // Every minimal code: move the largest entry to k.
        Plx_Matrix33 H = kH;
        // Setting entry k to 5.0 makes it larger than every other entry of kH (at most 3.0 in
        // magnitude). InitMinimal therefore picks code 4099 + k and leaves eight parameters.
        H.m[k / 3][k % 3] = 5.0;
        add(8, [&](SumoStateVector *s) { return bSumoHomog33InitMinimal(sumo, s, &H); }, transfer_p, 4099 + k);
    }
    // Affine: 1.5 A p with rows (x, y, 1, 0, 0, 0) and (0, 0, 0, x, y, 1).
    const Value affine = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        const Plx_Matrix23 A = read(bSumoAffHomog33Read, s);
        // Row 0 of d is the derivative of (A p)_0 by A's six row-major entries, and row 1 is that
        // of (A p)_1. Each row is zero where the other row of A enters.
        const double d[12] = {p[0], p[1], 1, 0, 0, 0, 0, 0, 0, p[0], p[1], 1};
        filled(J, [&](Plx_Matrix *o) { return bSumoAffHomog33FillJacobian2(o, d, 1.5, s->x.type); });
        return (1.5 * Eigen::Map<const Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(&A.m[0][0]) * p).eval();
    };
    const Plx_Matrix23 A = {{{1.1, 0.2, 3.0}, {-0.3, 0.8, -2.0}}};
    // The full affine code has six parameters. The translation code has two, so its filler keeps
    // only the columns of A(0, 2) and A(1, 2).
    add(6, [&](SumoStateVector *s) { return bSumoAffHomog33Init(sumo, s, &A); }, affine, 4353);
    add(2, [&](SumoStateVector *s) { return bSumoAffHomog33InitTranslation(sumo, s, &A); }, affine, 4355);

    // Dehomogenised 2D point from the homogeneous readout.
    const Value dehom2 = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        const Plx_Vector3 h = read(bSumoPoint2DHRead, s);
        // d holds the 2 x 3 derivative of (x / w, y / w) by the homogeneous readout. The same
        // readout and filler also serve the Euclidean code 257 below.
        const double w = h.z, d[6] = {1 / w, 0, -h.x / (w * w), 0, 1 / w, -h.y / (w * w)};
        filled(J, [&](Plx_Matrix *o) { return bSumoPoint2DHFillJacobian2(o, d, 1.0, s->x.type); });
        return Eigen::Vector2d(h.x / w, h.y / w).eval();
    };
    const Plx_Vector2 e2 = {0.7, -1.3};
    add(2, [&](SumoStateVector *s) { return bSumoPoint2DInit(sumo, s, &e2); }, dehom2, 257);
    // h2[k + 1] raises component k to 2.0, above every other entry, so the minimal init picks code
    // 260 + k for k = 0, 1, 2.
    const Plx_Vector3 h2[4] = {{0.3, -0.5, 0.8}, {2.0, 0.5, 0.8}, {0.3, 2.0, 0.8}, {0.3, -0.5, 2.0}};
    add(3, [&](SumoStateVector *s) { return bSumoPoint2DHInit(sumo, s, &h2[0]); }, dehom2, 258);
    for (int k = 0; k < 3; ++k)
        add(2, [&](SumoStateVector *s) { return bSumoPoint2DHInitMimimal(sumo, s, &h2[k + 1]); }, dehom2, 260 + k);
    // A line evaluated at two points, scaled by 2 through the filler.
    const Value line = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        const Plx_Vector3 l = read(bSumoLine2DHRead, s);
        // The two rows of d are the points (0.5, -1) and (2, 0.25) with a homogeneous 1. Their
        // products with l are the line's values at those points, doubled to match the filler's
        // scale of 2.
        const double d[6] = {0.5, -1.0, 1.0, 2.0, 0.25, 1.0};
        filled(J, [&](Plx_Matrix *o) { return bSumoLine2DHFillJacobian2(o, d, 2.0, s->x.type); });
        return Eigen::Vector2d(2 * (0.5 * l.x - l.y + l.z), 2 * (2 * l.x + 0.25 * l.y + l.z)).eval();
    };
    const Plx_Vector3 l = {0.6, -0.8, 2.0};
    add(3, [&](SumoStateVector *s) { return bSumoLine2DHInit(sumo, s, &l); }, line, 513);
    const Value dehom3 = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        const Plx_Vector4 h = read(bSumoPoint3DHRead, s);
        const double w = h.w, w2 = w * w;
        // 3 x 4 row-major derivative of the dehomogenised point by (x, y, z, w). Column 3 holds -x
        // / w^2, -y / w^2 and -z / w^2.
        const double d[12] = {1 / w, 0, 0, -h.x / w2, 0, 1 / w, 0, -h.y / w2, 0, 0, 1 / w, -h.z / w2};
        filled(J, [&](Plx_Matrix *o) { return bSumoPoint3DHFillJacobian3(o, d, 1.0, s->x.type); });
        return Eigen::Vector3d(h.x / w, h.y / w, h.z / w).eval();
    };
    const Plx_Vector3 e3 = {0.5, -1.5, 2.5};
    add(3, [&](SumoStateVector *s) { return bSumoPoint3DInit(sumo, s, &e3); }, dehom3, 769);
    const Plx_Vector4 h3[5] = {
        {0.2, 0.4, -0.6, 0.9}, {3, 0.4, -0.6, 0.9}, {0.2, 3, -0.6, 0.9}, {0.2, 0.4, 3, 0.9}, {0.2, 0.4, -0.6, 3}};
    add(4, [&](SumoStateVector *s) { return bSumoPoint3DHInit(sumo, s, &h3[0]); }, dehom3, 771);
    for (int k = 0; k < 4; ++k)
        add(3, [&](SumoStateVector *s) { return bSumoPoint3DHInitMimimal(sumo, s, &h3[k + 1]); }, dehom3, 773 + k);

    // A rotation's nine entries, at zero and away from it.
    const Value rotation = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        const Plx_Matrix33 R = read(bSumoRotate3DRead, s);
        // The filler's row 3r + c holds the derivatives of R(r, c), matching the row-major
        // 9-vector returned below.
        filled(J, [&](Plx_Matrix *o) { return bSumoRotate3DJacobian(s, o); });
        return Eigen::Map<const Eigen::VectorXd>(&R.m[0][0], 9).eval();
    };
    Plx_Matrix33 R0;
    const Plx_Vector3 w0 = {0.3, -0.5, 0.2};
    // R0 is a reference rotation away from the identity, so the Jacobian is not checked only at
    // the trivial rotation.
    ASSERT_TRUE(plx_rot3D_from_exponential_q(&w0, &R0));
    for (int away = 0; away < 2; ++away)
        add(3, [&](SumoStateVector *s) {
            const double x[3] = {0.4, 1.1, -0.7};
            const Plx_Bool ok = bSumoRotate3DInit(sumo, s, &R0);
            // The second pass overwrites the three parameters with a non-zero increment. This
            // checks the Jacobian away from the reference as well as at it. The copy needs the
            // state to have exactly three rows, which Init gives it.
            if (away) std::memcpy(s->x.v.data, x, sizeof x);
            return ok;
        }, rotation, 4609);

    // Every camera code's projection of a point.
    const Plx_Vector3 X = {0.3, -0.2, 2.0};
    const Value project = [&](const SumoStateVector *s, Eigen::MatrixXd *J) {
        Plx_Vector3 q;
        // The first call produces the value only. The filler call repeats the projection with the
        // parameter Jacobian in the last slot, while the fourth slot, left null here, is the point
        // Jacobian used further down.
        EXPECT_TRUE(bSumoCameraProjectPoint(s, &X, &q, nullptr, nullptr));
        filled(J, [&](Plx_Matrix *o) { return bSumoCameraProjectPoint(s, &X, &q, nullptr, o); });
        return Eigen::Vector2d(q.x, q.y).eval();
    };
    Plx_Camera radial, xy;
    ASSERT_TRUE(plx_camera_build_radial_3(&radial, 1.0, 800, 780, 320, 240, -0.1, 0.02, -0.003));
    ASSERT_TRUE(plx_camera_build_xy_distortion(&xy, 1.0, 800, 780, 320, 240, 0.01, -0.02, 0.03, 0.005));
    // Codes 8195 to 8201 take the radial camera and 8202 to 8203 the xy-distortion camera,
    // matching the models each code accepts in the camera test below.
    for (int32_t code = 8195; code <= 8203; ++code) {
        SCOPED_TRACE(code);
        SumoStateVector *c = pSumoCameraNew(sumo, sumo->root, code < 8202 ? &radial : &xy, code, 5, nullptr);
        ASSERT_NE(c, nullptr);
        expect_jacobian(c, project, "parameters");
        // And with respect to the point.
        Plx_Vector3 q, point = X;
        Eigen::MatrixXd Jp;
        filled(&Jp, [&](Plx_Matrix *o) { return bSumoCameraProjectPoint(c, &X, &q, o, nullptr); });
        ASSERT_EQ(Jp.rows(), 2);
        ASSERT_EQ(Jp.cols(), 3);
        auto value = [&] {
            EXPECT_TRUE(bSumoCameraProjectPoint(c, &point, &q, nullptr, nullptr));
            return std::vector<double>{q.x, q.y};
        };
        // The second tolerance is looser here, 1e-4 against 1e-6, for the derivatives with respect
        // to the point.
        expect_central_differences(value, &point.x, 3, [&](size_t r, size_t k) { return Jp(r, k); }, 1e-6, 1e-4,
                                   false);
    }
}

TEST(SumoStatesHomog33, InitResetReadAndMinimalChoice)
{
    Model m;
    SumoStateVector *s = m.blank(9);
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, s, &kH));
    EXPECT_EQ(std::make_pair(s->x.type, s->status), std::make_pair(SUMO_TYPE_HOMOG33, SUMO_STATE_ACTIVE));
    // Init scales H to unit Frobenius norm, so the nine parameters have norm 1 and the read
    // matches kH divided by its norm.
    EXPECT_NEAR(params(s).norm(), 1.0, 1e-15);
    EXPECT_TRUE(eig(read(bSumoHomog33Read, s)).isApprox(eig(kH) / eig(kH).norm(), 1e-15));
    // One scale observation, z = 1, information 1000, predicting the squared norm; a second
    // Init does not add another.
    ASSERT_EQ(uiSumoStateVectorObsListSize(s), 1u);
    const SumoObs *o = s->obs_active;
    EXPECT_EQ(std::make_tuple(o->func.h, o->z.v.data[0], plx_squmat_get(&o->N, 0, 0)),
              std::make_tuple(SumoHFunction(bSumoHomog33ScaleH), 1.0, 1000.0));
    // Re-initialising a state that already carries the observation must not add a duplicate.
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, s, &kH));
    EXPECT_EQ(uiSumoStateVectorObsListSize(s), 1u);
    // Types without a free scale drop it.
    ASSERT_TRUE(bSumoHomog33InitMinimal(m.sumo, s, &kH));
    EXPECT_EQ(uiSumoStateVectorObsListSize(s), 0u);
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, s, &kH));
    ASSERT_TRUE(bSumoHomog33InitFixed(m.sumo, s, &kH));
    EXPECT_EQ(uiSumoStateVectorObsListSize(s), 0u);

    const std::pair<Plx_Matrix33, int32_t> cases[] = {
        {kI, 4099},                                          // ties after the first pair keep entry 0
        {mat33({2, 2, 0, 0, 1, 0, 0, 0, 1}), 4100},          // entries 0 and 1 equal and largest: 1
        {mat33({0.5, 0.1, 3, 0.2, 0.4, 3, 0, 0, 1}), 4101},  // a later tie keeps the earlier entry
        {mat33({-1, 0, 0, 0, -1, 0, 0, 0, -1}), 4099},       // no positive entry: the most negative
        {kH, 4101},
    };
    // Each minimal init leaves eight parameters and no observation. The read equals H divided by
    // the chosen entry, at index type - 4099 in row-major order. In the all-negative case this
    // division by -1 reads back the identity.
    for (const auto &[H, type] : cases) {
        SumoStateVector *t = m.blank(9);
        ASSERT_TRUE(bSumoHomog33InitMinimal(m.sumo, t, &H));
        EXPECT_EQ(std::make_tuple(t->x.type, t->x.v.rows, uiSumoStateVectorObsListSize(t)),
                  std::make_tuple(type, 8u, 0u));
        const int k = type - 4099;
        EXPECT_TRUE(eig(read(bSumoHomog33Read, t)).isApprox(eig(H) / H.m[k / 3][k % 3], 1e-15));
    }

    // Reset keeps the code; a zero fixed entry is code 18 and leaves the parameters.
    SumoStateVector *t = m.blank(8);
    ASSERT_TRUE(bSumoHomog33InitMinimal(m.sumo, t, &kH));
    const Eigen::VectorXd before = params(t);
    Plx_Matrix33 Z = kH, K = kH;
    Z.m[0][2] = 0.0;
    K.m[0][0] = 7.0;
    // Code 4101 divides by entry index 2, and Z sets that entry to zero. Reset fails and leaves
    // the parameters as they were.
    EXPECT_TRUE(fails_with(bSumoHomog33Reset(t, &Z), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_EQ(params(t), before);
    // K's largest entry is now 7.0 at index 0, but Reset keeps the existing code 4101 and divides
    // by K's entry 2, which is 3.0, instead of choosing again.
    ASSERT_TRUE(bSumoHomog33Reset(t, &K));
    EXPECT_EQ(t->x.type, 4101);
    EXPECT_TRUE(eig(read(bSumoHomog33Read, t)).isApprox(eig(K) / 3.0, 1e-15));
    // A zero matrix has no scale: code 18, the state untouched.
    SumoStateVector *u = m.blank(9);
    // A zero matrix has norm zero, so there is nothing to divide by. The failed Init must leave
    // both the status and the type at their unset values.
    const Plx_Matrix33 zero = {};
    EXPECT_TRUE(fails_with(bSumoHomog33Init(m.sumo, u, &zero), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_EQ(std::make_pair(u->status, u->x.type), std::make_pair(SUMO_STATE_UNINITIALISED, SUMO_UNSET_LABEL));

    // The float twins behave identically.
    Plx_Matrix33_f Hf;
    // The float twin starts from kH rounded to float, which is why the comparison below allows
    // 1e-6 instead of 1e-15.
    plx_mat33f_from_mat33(&kH, &Hf);
    SumoStateVector *f = m.blank(9);
    ASSERT_TRUE(bSumoHomog33FInitMinimal(m.sumo, f, &Hf));
    EXPECT_EQ(f->x.type, 4101);
    ASSERT_TRUE(bSumoHomog33FReset(f, &Hf));
    const Plx_Matrix33_f Rf = read(bSumoHomog33FRead, f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(Rf.m[i / 3][i % 3], kH.m[i / 3][i % 3] / 3.0, 1e-6);
    ASSERT_TRUE(bSumoHomog33FInit(m.sumo, f, &Hf));
    // The float full Init also adds the single scale observation.
    EXPECT_EQ(std::make_pair(f->x.type, uiSumoStateVectorObsListSize(f)), std::make_pair(SUMO_TYPE_HOMOG33, 1u));
}

// Transfer of a source point (kept in z's user data) through the homography.
Plx_Bool h_transfer(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *z, Plx_Vector *h,
                    Plx_Matrix **J)
{
    Plx_Matrix33 H;
    // A failed read fails h as well, so the solver sees the error.
    if (!bSumoHomog33Read(s[0], &H)) return PLX_FALSE;
    // The source point's x and y are read through a pointer the caller stored. The homogeneous 1
    // is appended here.
    const double *p = static_cast<const double *>(z->user_data);
    double d[18];
    Eigen::Map<Eigen::Vector2d>(h->data) = transfer(H, Eigen::Vector3d(p[0], p[1], 1.0), d);
    // With no Jacobian requested, only h is written. J[0] is the block for the single state s[0].
    if (J == nullptr || J[0] == nullptr) return PLX_TRUE;
    return bSumoHomog33FillJacobian2(J[0], d, 1.0, s[0]->x.type);
}

// A homography state fitted to point pairs with Levenberg-Marquardt, by the type's analytic
// Jacobians or by central differences with the state's own step.
struct Fit : Model {
    // Initialised after the Model base, so blank can use the model's solver. Each Fit owns one
    // 9-row homography state.
    SumoStateVector *H = blank(9);

    Eigen::Matrix3d solve(bool minimal, bool numeric, const std::vector<Eigen::Vector2d> &a,
                          const std::vector<Eigen::Vector2d> &b)
    {
        // Both variants start from the identity, so any difference in the result comes from the
        // parameterisation, not the start.
        EXPECT_TRUE(minimal ? bSumoHomog33InitMinimal(sumo, H, &kI) : bSumoHomog33Init(sumo, H, &kI));
        for (size_t i = 0; i < a.size(); ++i) {
            SumoObs *o = obs(h_transfer, {H}, {b[i][0], b[i][1]});
            EXPECT_NE(o, nullptr);
            // The observation keeps a pointer into a's storage, so a must stay alive and unresized
            // for the whole solve.
            o->z.user_data = const_cast<double *>(a[i].data());
            // The flag selects central differences over the analytic h_transfer Jacobian. The step
            // comes from jacobian_step, set below.
            o->numeric_jacobians = numeric ? 1u : 0u;
        }
        H->jacobian_step = 1e-8;
        double lambda = 1e-3;
        for (int it = 0; it < 50; ++it) {
            uint32_t accepted = 0;
            double reduction = 0.0;
            EXPECT_TRUE(iterate(sumo, lambda, &accepted, &reduction));
            // Levenberg-Marquardt damping: an accepted step divides lambda by 10 and a rejected
            // one multiplies it by 10.
            lambda = accepted ? lambda * 0.1 : lambda * 10.0;
            // The loop stops on an accepted step whose reduction is below 1e-20, or after 50
            // iterations.
            if (accepted && reduction < 1e-20) break;
        }
        return eig(read(bSumoHomog33Read, H));
    }
};

TEST(SumoStatesHomog33, FitMatchesDirectLinearFit)
{
    // truth has H(2, 2) = 1, so fits normalised by their (2, 2) entry can be compared with it
    // directly.
    const Eigen::Matrix3d truth = eig(mat33({1.1, 0.05, 0.2, -0.08, 0.95, -0.1, 0.15, -0.1, 1.0}));
    std::vector<Eigen::Vector2d> a, clean, noisy;
    const double noise[12][2] = {{1, -2}, {-3, 1}, {2, 2}, {0, -1}, {-1, 3}, {2, 0},
                                 {-2, -2}, {1, 1}, {3, -1}, {-1, 0}, {0, 2}, {1, -3}};
    for (int i = 0; i < 12; ++i) {
        // A 4 x 3 grid of source points, skewed by small multiples of i so that no two rows or
        // columns line up exactly.
        a.emplace_back(-1.0 + 0.6 * (i % 4) + 0.05 * i, -0.9 + 0.8 * (i / 4) - 0.03 * i);
        clean.push_back((truth * a.back().homogeneous()).hnormalized());
        // The noise table is in units of 1e-3, so each coordinate moves by at most 3e-3.
        noisy.push_back(clean.back() + 1e-3 * Eigen::Vector2d(noise[i][0], noise[i][1]));
    }
    auto dlt = [&](const std::vector<Eigen::Vector2d> &b) {
        Plx_SquMatrix A;
        // The linear fit accumulates a 9 x 9 symmetric matrix from every pair. The solve is then
        // told there are 2n equations, two per pair.
        plx_squmat_form(&A, PLX_SQUMAT_SYMMETRIC, 9);
        plx_squmat_fill_zero(&A);
        for (size_t i = 0; i < a.size(); ++i) {
            const Plx_Vector3 x = {a[i][0], a[i][1], 1}, xp = {b[i][0], b[i][1], 1};
            EXPECT_TRUE(plx_homog33_increment_p(&A, &x, &xp));
        }
        Plx_Matrix33 H;
        EXPECT_TRUE(plx_homog33_solve(&A, uint32_t(2 * a.size()), &H));
        plx_squmat_free(&A);
        return eig(H);
    };
    // The transfer error of the noisy pairs: what the least-squares fit minimises.
    auto transfer_error = [&](const Eigen::Matrix3d &H) {
        double e = 0.0;
        for (size_t i = 0; i < a.size(); ++i) e += ((H * a[i].homogeneous()).hnormalized() - noisy[i]).squaredNorm();
        return e;
    };
    // D is the linear fit of the exact pairs and Dn that of the noisy ones. Both are compared only
    // after dividing by their (2, 2) entry.
    const Eigen::Matrix3d D = dlt(clean), Dn = dlt(noisy);
    for (bool minimal : {false, true}) {
        SCOPED_TRACE(minimal ? "minimal" : "full");
        std::vector<Eigen::Matrix3d> noisy_fits;
        for (bool numeric : {false, true}) {
            SCOPED_TRACE(numeric ? "central differences" : "analytic");
            Fit exact, fit;
            const Eigen::Matrix3d He = exact.solve(minimal, numeric, a, clean);
            // With exact pairs the nonlinear fit must reach the same homography as the linear fit,
            // which is the truth.
            EXPECT_TRUE((He / He(2, 2)).isApprox(D / D(2, 2), 1e-8));
            EXPECT_TRUE((He / He(2, 2)).isApprox(truth, 1e-8));
            // Noisy pairs: the fit stays near the linear fit, and its transfer error is no larger.
            const Eigen::Matrix3d Hn = fit.solve(minimal, numeric, a, noisy);
            EXPECT_LT(((Hn / Hn(2, 2)) - (Dn / Dn(2, 2))).norm(), 5e-3);
            // The linear fit does not minimise the transfer error and the nonlinear fit does, so
            // Hn may not be worse. The 1e-9 relative slack absorbs rounding.
            EXPECT_LE(transfer_error(Hn), transfer_error(Dn) * (1 + 1e-9));
            // The scale observation holds the free scale at unit norm.
            if (!minimal) {
                // Only the full type has a free scale, and only it carries the unit-norm
                // observation.
                EXPECT_NEAR(params(fit.H).norm(), 1.0, 1e-9);
            }
            noisy_fits.push_back(Hn / Hn(2, 2));
        }
        // Differences and analytic Jacobians reach the same optimum.
        EXPECT_LT((noisy_fits[0] - noisy_fits[1]).norm(), 1e-7);
    }
}

TEST(SumoStatesAffine, CodesReadAndResetAsDocumented)
{
    Model m;
    const Plx_Matrix23 A = {{{1.2, -0.3, 4.0}, {0.5, 0.8, -2.0}}};
    struct Case {
        Plx_Bool (*init)(Sumo *, SumoStateVector *, const Plx_Matrix23 *);
        int32_t type;
        std::vector<double> x;
        Plx_Matrix23 read;
    };
    // For A, the scale 1.0 is the mean of the diagonal entries 1.2 and 0.8, and the rotation 0.4
    // is the mean of A(1, 0) = 0.5 and -A(0, 1) = 0.3. The parameters are stored as (scale, tx,
    // rotation, ty).
    const Case cases[] = {
        {bSumoAffHomog33Init, 4353, {1.2, -0.3, 4.0, 0.5, 0.8, -2.0}, A},
        {bSumoAffHomog33InitTranslation, 4355, {4.0, -2.0}, {{{1, 0, 4.0}, {0, 1, -2.0}}}},
        {bSumoAffHomog33InitTransScale, 4356, {1.0, 4.0, -2.0}, {{{1.0, 0, 4.0}, {0, 1.0, -2.0}}}},
        {bSumoAffHomog33InitTransRotScale, 4357, {1.0, 4.0, 0.4, -2.0}, {{{1.0, -0.4, 4.0}, {0.4, 1.0, -2.0}}}},
    };
    for (const Case &c : cases) {
        // A one-row state. Each init grows it to the dimension of its code, which the rows check
        // confirms.
        SumoStateVector *s = m.blank(1);
        ASSERT_TRUE(c.init(m.sumo, s, &A));
        EXPECT_EQ(s->x.type, c.type);
        ASSERT_EQ(s->x.v.rows, c.x.size());
        for (size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(s->x.v.data[i], c.x[i], 1e-15);
        const Plx_Matrix23 R = read(bSumoAffHomog33Read, s);
        const Plx_Matrix23_f Rf = read(bSumoAffHomog33FRead, s);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(R.m[i / 3][i % 3], c.read.m[i / 3][i % 3], 1e-15);
            // The float read must equal the double read rounded to float, exactly.
            EXPECT_EQ(Rf.m[i / 3][i % 3], float(R.m[i / 3][i % 3]));
        }
        // Reset from what was read reproduces the parameters.
        const Eigen::VectorXd x = params(s);
        // Resetting from the matrix just read reproduces the parameters. None of the affine codes
        // attaches an observation.
        ASSERT_TRUE(bSumoAffHomog33Reset(s, &R));
        EXPECT_TRUE(params(s).isApprox(x, 1e-15));
        EXPECT_EQ(uiSumoStateVectorObsListSize(s), 0u);
    }
    // Float twins.
    const Plx_Matrix23_f Af = {{{1.5f, 0.25f, -1.0f}, {-0.25f, 1.5f, 2.0f}}};
    SumoStateVector *f = m.blank(4);
    ASSERT_TRUE(bSumoAffHomog33FInitTransRotScale(m.sumo, f, &Af));
    // For Af the scale is (1.5 + 1.5) / 2 and the rotation is (-0.25 - 0.25) / 2 = -0.25, in the
    // same (scale, tx, rotation, ty) order.
    EXPECT_EQ(params(f), Eigen::Vector4d(1.5, -1.0, -0.25, 2.0));
    ASSERT_TRUE(bSumoAffHomog33FInitTransScale(m.sumo, f, &Af));
    EXPECT_EQ(params(f), Eigen::Vector3d(1.5, -1.0, 2.0));
    ASSERT_TRUE(bSumoAffHomog33FInitTranslation(m.sumo, f, &Af));
    ASSERT_TRUE(bSumoAffHomog33FInit(m.sumo, f, &Af));
    ASSERT_TRUE(bSumoAffHomog33FReset(f, &Af));
    EXPECT_EQ(f->x.type, 4353);
    // Reset keeps the full code 4353, whose parameter 1 is A(0, 1). 0.25 is exact in float, so
    // plain equality holds.
    EXPECT_EQ(params(f)[1], 0.25);
}

// Nine entries of the second state through the m x 9 filler; the first state's (fixed or
// not) columns through the same filler.
Plx_Bool h_pair(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *, Plx_Vector *h,
                Plx_Matrix **J)
{
    Plx_Matrix33 A, B;
    if (!bSumoHomog33Read(s[0], &A) || !bSumoHomog33Read(s[1], &B)) return PLX_FALSE;
    // The residual is B - A entry by entry, so driving it to zero pulls B onto A.
    for (int i = 0; i < 9; ++i) h->data[i] = B.m[i / 3][i % 3] - A.m[i / 3][i % 3];
    Plx_Matrix d;
    plx_mat_form(&d, 9, 9);
    // An identity 9 x 9 derivative lets each filler produce just the state's own column map, with
    // sign -1 for A and +1 for B.
    Eigen::Map<Eigen::Matrix<double, 9, 9>>(d.data).setIdentity();
    bool ok = true;
    for (int k = 0; k < 2 && J != nullptr; ++k)
        if (J[k] != nullptr) ok = ok && bSumoHomog33FillJacobian(J[k], &d, k == 0 ? -1.0 : 1.0, s[k]->x.type);
    plx_mat_free(&d);
    return ok ? PLX_TRUE : PLX_FALSE;
}

TEST(SumoStatesFixed, NoDimensionNoColumnsNoBlocksAndStoredObjects)
{
    Model m;
    SumoStateVector *fixed = m.blank(9), *free_state = m.blank(9);
    ASSERT_TRUE(bSumoHomog33InitFixed(m.sumo, fixed, &kH));
    // A fixed homography has no parameters, no diagonal block and no scale observation.
    EXPECT_EQ(std::make_tuple(fixed->x.type, fixed->x.v.rows, fixed->A.size, uiSumoStateVectorObsListSize(fixed)),
              std::make_tuple(SUMO_TYPE_HOMOG33_FIXED, 0u, 0u, 0u));
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, free_state, &kH));
    // The fixed read returns kH exactly, without the unit-norm scaling of the full type.
    EXPECT_EQ(eig(read(bSumoHomog33Read, fixed)), eig(kH));
    // The observation between them sees no columns of the fixed state and the model no block.
    ASSERT_NE(m.obs(h_pair, {fixed, free_state}, std::vector<double>(9, 0.0)), nullptr);
    uint32_t first, last;
    // With no columns on the fixed state, no off-diagonal block links the two states, and neither
    // state has row or column blocks.
    ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(m.sumo, m.sumo->root, &first, &last));
    for (SumoStateVector *s : {fixed, free_state}) {
        EXPECT_EQ(s->row_blocks, nullptr);
        EXPECT_EQ(s->col_blocks, nullptr);
    }
    for (int it = 0; it < 20; ++it) ASSERT_TRUE(iterate(m.sumo));
    // Pulled onto the fixed matrix (scaled to unit norm by its own observation).
    const Eigen::Matrix3d H = eig(read(bSumoHomog33Read, free_state));
    // The free state keeps unit norm, so both sides are divided by their (2, 2) entry before
    // comparison.
    EXPECT_TRUE((H / H(2, 2)).isApprox(eig(kH) / kH.m[2][2], 1e-6)) << H << "\n" << eig(kH);

    // Without an object: identity motions, origin points; with one: the stored object, also in
    // a copy of the state.
    SumoStateVector *a = m.blank(6), *h = m.blank(9), *p = m.blank(3), *r = m.blank(3), *l = m.blank(3);
    // A null object gives each fixed type its default: identity motions and the origin point. The
    // line type has no default, so its read fails as not initialised.
    ASSERT_TRUE(bSumoAffHomog33InitFixed(m.sumo, a, nullptr));
    ASSERT_TRUE(bSumoHomog33InitFixed(m.sumo, h, nullptr));
    ASSERT_TRUE(bSumoPoint3DInitFixed(m.sumo, p, nullptr));
    ASSERT_TRUE(bSumoRotate3DInitFixed(m.sumo, r, nullptr));
    ASSERT_TRUE(bSumoLine2DHInitFixed(m.sumo, l, nullptr));
    const Plx_Matrix23 A = read(bSumoAffHomog33Read, a);
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&A.m[0][0], identity, sizeof identity), 0);
    EXPECT_EQ(eig(read(bSumoHomog33Read, h)), Eigen::Matrix3d::Identity());
    EXPECT_TRUE(eig(read(bSumoRotate3DRead, r)).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
    const Plx_Vector4 q = read(bSumoPoint3DHRead, p);
    EXPECT_EQ(Eigen::Vector4d(q.x, q.y, q.z, q.w), Eigen::Vector4d(0, 0, 0, 1));
    Plx_Vector3 v;
    EXPECT_TRUE(fails_with(bSumoLine2DHRead(l, &v), PLX_ERROR_NOT_INITIALISED));
    const Plx_Matrix23 A1 = {{{2, 0, 1}, {0, 2, 3}}};
    ASSERT_TRUE(bSumoAffHomog33InitFixed(m.sumo, a, &A1));
    // The copy gets its own stored object. Re-initialising a to the identity afterwards must leave
    // the copy reading A1.
    SumoStateVector *copy = pSumoStateVectorCopy(a, m.sumo, m.sumo->root, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->x.user_data, a->x.user_data);
    ASSERT_TRUE(bSumoAffHomog33InitFixed(m.sumo, a, nullptr));
    const Plx_Matrix23 C = read(bSumoAffHomog33Read, copy);
    EXPECT_EQ(C.m[1][2], 3.0);
    EXPECT_EQ(C.m[0][0], 2.0);
}

TEST(SumoStatesPoints, HomogeneousMinimalAndEuclideanReadouts)
{
    Model m;
    const std::pair<Plx_Vector3, int32_t> cases[] = {
        {{2, 2, 1}, 261}, {{1, 1, 1}, 261}, {{3, 1, 1}, 260}, {{0, -1, -3}, 262}, {{0.5, 0.2, 4}, 262}};
    for (const auto &[p, type] : cases) {
        SumoStateVector *s = m.blank(3);
        ASSERT_TRUE(bSumoPoint2DHInitMimimal(m.sumo, s, &p));
        EXPECT_EQ(s->x.type, type);
        const Plx_Vector3 r = read(bSumoPoint2DHRead, s);
        // The minimal code is 260 plus the index of the component divided out. For example, (3, 1,
        // 1) gives code 260, and r = p / 3.
        const double k = (&p.x)[type - 260];
        EXPECT_TRUE(Eigen::Vector3d(r.x, r.y, r.z).isApprox(Eigen::Vector3d(p.x, p.y, p.z) / k, 1e-15));
    }
    const Plx_Vector4 origin = {0, 0, 0, 1};
    SumoStateVector *s = m.blank(3);
    // The origin's w is its only non-zero entry, so the code is 773 + 3 = 776 and all three
    // parameters are zero.
    ASSERT_TRUE(bSumoPoint3DHInitMimimal(m.sumo, s, &origin));
    EXPECT_EQ(s->x.type, 776);
    EXPECT_EQ(params(s), Eigen::Vector3d::Zero());
    // Homogeneous points keep unit norm and read back dehomogenised as Euclidean points.
    const Plx_Vector3 h = {3, -6, 1.5};
    // Reinitialising the same state as a full homogeneous point moves it to three unit-norm
    // parameters and adds its scale observation.
    ASSERT_TRUE(bSumoPoint2DHInit(m.sumo, s, &h));
    EXPECT_EQ(s->x.type, 258);
    EXPECT_NEAR(params(s).norm(), 1.0, 1e-15);
    EXPECT_EQ(uiSumoStateVectorObsListSize(s), 1u);
    EXPECT_EQ(s->obs_active->func.h, bPoint2DHScaleH);
    // The Euclidean read dehomogenises: (3, -6) divided by 1.5 gives (2, -4).
    Plx_Vector2 e = read(bSumoPoint2DRead, s);
    EXPECT_NEAR(e.x, 2.0, 1e-15);
    EXPECT_NEAR(e.y, -4.0, 1e-15);
    const Plx_Vector2 e2 = {1, 1};
    ASSERT_TRUE(bSumoPoint2DReset(s, &e2));
    EXPECT_NEAR(params(s).norm(), 1.0, 1e-15);
    const Plx_Vector3 at_infinity = {1, 0, 0};
    // A point at infinity has w = 0, so the Euclidean read divides by zero and fails.
    ASSERT_TRUE(bSumoPoint2DHReset(s, &at_infinity));
    EXPECT_TRUE(fails_with(bSumoPoint2DRead(s, &e), PLX_ERROR_DIVISION_BY_ZERO));
    const Plx_Vector4 h3 = {2, 4, -6, 2};
    SumoStateVector *t = m.blank(4);
    ASSERT_TRUE(bSumoPoint3DHInit(m.sumo, t, &h3));
    EXPECT_EQ(t->obs_active->func.h, bPoint3DHScaleH);
    const Plx_Vector3 p3 = read(bSumoPoint3DRead, t);
    // (2, 4, -6) divided by w = 2 gives (1, 2, -3).
    EXPECT_TRUE(Eigen::Vector3d(p3.x, p3.y, p3.z).isApprox(Eigen::Vector3d(1, 2, -3), 1e-15));
    const Plx_Vector3 l = {0, 3, 4};
    ASSERT_TRUE(bSumoLine2DHInit(m.sumo, t, &l));
    EXPECT_EQ(t->x.v.rows, 3u);
    // (0, 3, 4) has norm 5, so the unit-norm parameters are (0, 0.6, 0.8).
    EXPECT_EQ(params(t), Eigen::Vector3d(0, 0.6, 0.8));
    // The point's scale observation serves the line as well: still one.
    EXPECT_EQ(uiSumoStateVectorObsListSize(t), 1u);
}

// h = R u for a direction u kept in z's user data.
Plx_Bool h_rotate(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *z, Plx_Vector *h,
                  Plx_Matrix **J)
{
    Plx_Matrix33 R;
    if (!bSumoRotate3DRead(s[0], &R)) return PLX_FALSE;
    // u is a 3-vector reached through z's user data. The caller keeps its storage alive.
    const Eigen::Map<const Eigen::Vector3d> u(static_cast<const double *>(z->user_data));
    Eigen::Map<Eigen::Vector3d>(h->data) = eig(R) * u;
    if (J == nullptr || J[0] == nullptr) return PLX_TRUE;
    Eigen::MatrixXd dR;  // row 3 r + c: the derivatives of R(r, c)
    filled(&dR, [&](Plx_Matrix *o) { return bSumoRotate3DJacobian(s[0], o); });
    // J[0] is resized to 3 x 3: three outputs by the rotation's three parameters.
    if (!plx_mat_resize(J[0], 3, 3)) return PLX_FALSE;
    for (int r = 0; r < 3; ++r)
        Eigen::Map<Eigen::RowVector3d>(J[0]->data + 3 * r) = u.transpose() * dR.middleRows(3 * r, 3);
    return PLX_TRUE;
}

TEST(SumoStatesRotation, AdjustFoldsTheIncrementAndSolves)
{
    Model m;
    Plx_Matrix33 truth;
    const Plx_Vector3 w = {0.6, -0.9, 1.2};
    ASSERT_TRUE(plx_rot3D_from_exponential_q(&w, &truth));
    SumoStateVector *s = m.blank(3);
    ASSERT_TRUE(bSumoRotate3DInit(m.sumo, s, &kI));
    EXPECT_EQ(s->x.type, SUMO_TYPE_ROTATE3D);
    // The rotation type installs its own adjust function, which the solver calls to fold
    // increments into the reference.
    EXPECT_EQ(s->adjust_func, bSumoRotate3DAdjust);
    auto rotation = [](const SumoStateVector *t) { return eig(read(bSumoRotate3DRead, t)); };

    // Folding: the rotation is unchanged, the increment is zero; mode 1 restores the reference.
    const double x[3] = {0.1, -0.2, 0.05};
    std::memcpy(s->x.v.data, x, sizeof x);
    const Eigen::Matrix3d before = rotation(s);
    // Mode 0 folds the increment into the reference. The parameters return to zero while the
    // rotation they express is unchanged.
    ASSERT_TRUE(bSumoRotate3DAdjust(m.sumo, 0, s));
    EXPECT_EQ(params(s), Eigen::Vector3d::Zero());
    EXPECT_TRUE(rotation(s).isApprox(before, 1e-14));
    // After mode 1 the rotation reads as the identity again, the matrix Init was given.
    ASSERT_TRUE(bSumoRotate3DAdjust(m.sumo, 1, s));
    EXPECT_TRUE(rotation(s).isApprox(Eigen::Matrix3d::Identity(), 1e-14));

    // Three directions and their images under the truth.
    double u[3][3] = {{1, 0, 0}, {0, 1, 0}, {0.6, 0.0, 0.8}};
    for (auto &d : u) {
        const Eigen::Vector3d v = eig(truth) * Eigen::Vector3d(d[0], d[1], d[2]);
        SumoObs *o = m.obs(h_rotate, {s}, {v[0], v[1], v[2]});
        ASSERT_NE(o, nullptr);
        // user_data points into the array u, which lives for the rest of the test.
        o->z.user_data = d;
    }
    for (int it = 0; it < 12; ++it) {
        ASSERT_TRUE(iterate(m.sumo));
        // The adjust function leaves the increment at zero after every iteration, so the estimate
        // lives entirely in the reference.
        EXPECT_EQ(params(s), Eigen::Vector3d::Zero());
    }
    EXPECT_TRUE(rotation(s).isApprox(eig(truth), 1e-12));
    // A new reference through Reset, and a fixed rotation keeps its matrix.
    ASSERT_TRUE(bSumoRotate3DReset(s, &kI));
    EXPECT_TRUE(rotation(s).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
    SumoStateVector *f = m.blank(3);
    ASSERT_TRUE(bSumoRotate3DInitFixed(m.sumo, f, &truth));
    // A fixed rotation has no parameters but still reads back the matrix it was given.
    EXPECT_EQ(f->x.v.rows, 0u);
    EXPECT_TRUE(rotation(f).isApprox(eig(truth), 1e-14));
    // Not a rotation: refused by the quaternion conversion (code 32 at the origin).
    const Plx_Matrix33 skewed = mat33({1, 0.5, 0, 0, 1, 0, 0, 0, 1});
    // The skewed matrix is not orthogonal, so the conversion to a quaternion refuses it.
    EXPECT_TRUE(fails_with(bSumoRotate3DInit(m.sumo, f, &skewed), PLX_ERROR_ILLEGAL_ARGUMENT));
}

TEST(SumoStatesCamera, ResetReadRoundTripsAndRefusesWrongModels)
{
    Model m;
    Plx_Camera radial, xy, linear, inverse;
    ASSERT_TRUE(plx_camera_build_radial_3(&radial, 2.0, 800, 780, 320, 240, -0.1, 0.02, -0.003));
    ASSERT_TRUE(plx_camera_build_xy_distortion(&xy, 2.0, 800, 780, 320, 240, 0.01, -0.02, 0.03, 0.005));
    ASSERT_TRUE(plx_camera_build_linear(&linear, 2.0, 800, 780, 320, 240));
    ASSERT_TRUE(plx_camera_build_inv_radial(&inverse, 2.0, 800, 780, 320, 240, 0.1));
    struct Case {
        int32_t code;
        const Plx_Camera *camera;
        std::vector<double> x;
        int32_t model;
    };
    // Each code chooses which camera values become parameters; x lists them in the order the state
    // stores them. A linear camera is accepted by distortion codes with zero coefficients, and
    // Read reports the code's model.
    const Case cases[] = {
        {8194, &inverse, {}, PLX_INV_RADIAL_CAMERA},
        {8195, &radial, {-0.1}, PLX_RADIAL_CAMERA_1},
        {8196, &radial, {-0.1, 0.02}, PLX_RADIAL_CAMERA_2},
        {8197, &radial, {-0.1, 0.02, -0.003}, PLX_RADIAL_CAMERA_3},
        {8198, &radial, {320, 240, -0.1}, PLX_RADIAL_CAMERA_1},
        {8199, &radial, {320, 240, -0.1, 0.02}, PLX_RADIAL_CAMERA_2},
        {8200, &radial, {780, -0.1, 0.02}, PLX_RADIAL_CAMERA_2},
        {8201, &radial, {800, 780, 320, 240, -0.1, 0.02}, PLX_RADIAL_CAMERA_2},
        {8202, &xy, {0.01, -0.02, 0.03, 0.005}, PLX_XY_DISTORTION_CAMERA},
        {8203, &xy, {320, 240, 0.01, -0.02, 0.03, 0.005}, PLX_XY_DISTORTION_CAMERA},
        {8197, &linear, {0, 0, 0}, PLX_RADIAL_CAMERA_3},
        {8203, &linear, {320, 240, 0, 0, 0, 0}, PLX_XY_DISTORTION_CAMERA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        SumoStateVector *s = pSumoCameraNew(m.sumo, m.sumo->root, c.camera, c.code, 42, nullptr);
        ASSERT_NE(s, nullptr);
        // The label passed in is kept, the state is tagged as a camera, and it is active at once.
        EXPECT_EQ(std::make_tuple(s->x.type, s->x.label, s->io_tag, s->status),
                  std::make_tuple(c.code, 42, uint32_t(SUMO_IO_TAG_CAMERA), SUMO_STATE_ACTIVE));
        ASSERT_EQ(std::vector<double>(s->x.v.data, s->x.v.data + s->x.v.rows), c.x);
        Plx_Camera r = read(bSumoCameraRead, s);
        // Read rebuilds the camera from its fixed values and the parameters, so zh, fx and y0 come
        // back unchanged.
        EXPECT_EQ(std::make_tuple(r.type, r.zh, r.fx, r.y0), std::make_tuple(c.model, 2.0, 800.0, 240.0));
        // Estimated values come from the parameters.
        if (!c.x.empty()) {
            s->x.v.data[c.x.size() - 1] += 0.5;
            r = read(bSumoCameraRead, s);
            // For each model in the table, the last parameter is the last distortion coefficient.
            // For example, code 8200 ends with 0.02, which is k[1] of the two-coefficient radial
            // model.
            const double last = c.model == PLX_RADIAL_CAMERA_1 ? r.k[0]
                                : c.model == PLX_RADIAL_CAMERA_2 ? r.k[1]
                                : c.model == PLX_RADIAL_CAMERA_3 ? r.k[2]
                                                                 : r.k[3];
            EXPECT_EQ(last, c.x.back() + 0.5);
            // Reset brings the camera's own values back.
            ASSERT_TRUE(bSumoCameraReset(m.sumo, m.ws, s, c.camera, c.code));
            EXPECT_EQ(s->x.v.data[c.x.size() - 1], c.x.back());
        }
        // Projection agrees with the camera rebuilt by Read.
        const Plx_Vector3 X = {0.2, 0.1, 1.5};
        Plx_Vector3 a, b;
        r = read(bSumoCameraRead, s);
        ASSERT_TRUE(bSumoCameraProjectPoint(s, &X, &a, nullptr, nullptr));
        ASSERT_TRUE(plx_camera_project_point(&r, &X, &b));
        // Projection through the state must equal exactly what the library gives for the camera
        // that Read rebuilt.
        EXPECT_EQ(Eigen::Vector3d(a.x, a.y, a.z), Eigen::Vector3d(b.x, b.y, b.z));
    }
    // Models outside a code's set, and codes outside the range, are code 12; nothing is left.
    SumoBranch *b = pSumoBranchNewFromBranch(m.sumo, m.sumo->root);
    const std::pair<int32_t, const Plx_Camera *> refused[] = {
        {8195, &inverse}, {8201, &xy}, {8202, &radial}, {8203, &inverse}, {8193, &linear}, {8204, &linear}};
    for (const auto &[code, camera] : refused) {
        EXPECT_TRUE(fails_with(pSumoCameraNew(m.sumo, b, camera, code, 1, nullptr), PLX_ERROR_ILLEGAL_TYPE));
        EXPECT_EQ(b->first, nullptr);
    }
    SumoStateVector *s = m.blank(2);
    // A refused Reset on a blank state leaves it uninitialised with its two rows.
    EXPECT_TRUE(fails_with(bSumoCameraReset(m.sumo, m.ws, s, &inverse, 8196), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_EQ(s->status, SUMO_STATE_UNINITIALISED);
    EXPECT_EQ(s->x.v.rows, 2u);
}

TEST(SumoStatesFailures, TypeCodesNullsAndStateConditions)
{
    Model m;
    Plx_Matrix33 H;
    Plx_Matrix23 A;
    Plx_Vector3 v;
    Plx_Camera c;
    SumoStateVector *h = m.blank(9), *a = m.blank(6), *l = m.blank(3);
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, h, &kH));
    const Plx_Matrix23 A0 = {{{1, 0, 0}, {0, 1, 0}}};
    ASSERT_TRUE(bSumoAffHomog33Init(m.sumo, a, &A0));
    const Plx_Vector3 l0 = {1, 2, 3};
    ASSERT_TRUE(bSumoLine2DHInit(m.sumo, l, &l0));
    // Saved to confirm that none of the refused calls below writes into h.
    const Eigen::VectorXd hx = params(h);
    // A code of another type: 12, nothing written.
    EXPECT_TRUE(fails_with(bSumoHomog33Read(a, &H), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoHomog33Reset(a, &kH), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoAffHomog33Reset(h, &A), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoAffHomog33Read(h, &A), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoPoint2DHRead(l, &v), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoLine2DHRead(h, &v), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoPoint3DRead(h, &v), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoRotate3DRead(h, &H), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoCameraRead(h, &c), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_EQ(params(h), hx);
    // Fillers give a fixed code an empty Jacobian of the filler's rows (the third entry); they
    // refuse, with 12, a code of another type and the affine codes whose scale and rotation
    // parameters are not a column selection (rows 0).
    using Filler = Plx_Bool (*)(Plx_Matrix *, const double *, double, int32_t);
    // The third entry is the expected row count for fixed codes, and 0 marks a code the filler
    // must refuse.
    const std::tuple<Filler, int32_t, uint32_t> fills[] = {
        {bSumoHomog33FillJacobian1, SUMO_TYPE_HOMOG33_FIXED, 1},
        {bSumoAffHomog33FillJacobian2, SUMO_TYPE_AFFHOMOG33_FIXED, 2},
        {bSumoPoint3DFillJacobian1, SUMO_TYPE_POINT3D_FIXED, 1},
        {bSumoPoint3DHFillJacobian2, SUMO_TYPE_POINT3DH_FIXED, 2},
        {bSumoLine2DHFillJacobian1, SUMO_TYPE_LINE2DH_FIXED, 1},
        {bSumoHomog33FillJacobian1, 4353, 0}, {bSumoHomog33FillJacobian2, 4108, 0}, {bSumoPoint2DFillJacobian1, 258, 0},
        {bSumoPoint3DHFillJacobian1, 777, 0}, {bSumoLine2DHFillJacobian2, 512, 0},
        {bSumoAffHomog33FillJacobian1, 4356, 0}, {bSumoAffHomog33FillJacobian2, 4357, 0},
    };
    Plx_Matrix J;
    plx_mat_form(&J, 1, 1);
    // 18 zeros cover the largest derivative block used, the homography's 2 x 9.
    const double d[18] = {};
    for (const auto &[fill, type, rows] : fills) {
        SCOPED_TRACE(type);
        if (rows == 0) {
            EXPECT_TRUE(fails_with(fill(&J, d, 1.0, type), PLX_ERROR_ILLEGAL_TYPE));
        } else {
            ASSERT_TRUE(fill(&J, d, 1.0, type));
            // A fixed code yields the filler's rows with no columns, matching the fixed state's
            // zero parameters.
            EXPECT_EQ(std::make_pair(J.rows, J.cols), std::make_pair(rows, 0u));
        }
    }
    // Nulls: 32.
    EXPECT_TRUE(fails_with(bSumoHomog33FillJacobian1(nullptr, d, 1.0, 4097), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoHomog33FillJacobian(&J, nullptr, 1.0, 4097), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoHomog33Init(nullptr, h, &kH), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoHomog33Init(m.sumo, h, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoHomog33Read(nullptr, &H), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoAffHomog33Read(a, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoCameraReset(m.sumo, nullptr, l, nullptr, 8194), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoCameraProjectPoint(l, nullptr, &v, nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoRotate3DAdjust(m.sumo, 0, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(bSumoHomog33ScaleH(m.sumo, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
                           PLX_ERROR_ILLEGAL_ARGUMENT));
    // An m x 9 filler with the wrong width: 7.
    Plx_Matrix wide;
    plx_mat_form(&wide, 2, 6);
    // The m x 9 filler needs a derivative with nine columns, and a 2 x 6 one is refused as
    // incompatible.
    EXPECT_TRUE(fails_with(bSumoHomog33FillJacobian(&J, &wide, 1.0, 4097), PLX_ERROR_INCOMPATIBLE));
    plx_mat_free(&wide);
    plx_mat_free(&J);
    // The adjust function on a state that is not a rotation: 31.
    EXPECT_TRUE(fails_with(bSumoRotate3DAdjust(m.sumo, 0, h), PLX_ERROR_NOT_INITIALISED));

    // An eliminated state cannot be re-initialised: 7.
    SumoStateVector *e = m.blank(2);
    const Plx_Vector2 p = {1, 2};
    ASSERT_TRUE(bSumoPoint2DInit(m.sumo, e, &p));
    ASSERT_NE(m.obs(h_identity, {e}, {1, 2}), nullptr);
    // Eliminating e needs an observation on it, which h_identity gives. Afterwards neither a
    // re-Init of the same type nor a switch to a fixed type is accepted.
    ASSERT_TRUE(bSumoStateEliminate(m.sumo, m.ws, e, SUMO_ADJUST_NONE, nullptr));
    EXPECT_TRUE(fails_with(bSumoPoint2DInit(m.sumo, e, &p), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(bSumoHomog33InitFixed(m.sumo, e, &kH), PLX_ERROR_INCOMPATIBLE));

    // Dimensions: heap states grow, memory-stack states only shrink.
    SumoStateVector *g = m.blank(1);
    ASSERT_TRUE(bSumoHomog33Init(m.sumo, g, &kH));
    // A heap state grows from one row to nine, together with its diagonal block and its work
    // vector.
    EXPECT_EQ(std::make_tuple(g->x.v.rows, g->A.size, g->b_work.rows), std::make_tuple(9u, 9u, 9u));
    Plx_MemoryStack ms;
    ASSERT_NE(plx_memory_stack_form(&ms, 0, 4096), nullptr);
    {
        // The inner scope destroys this model and its stack state before the memory stack is freed
        // below.
        Model on_stack;
        Sumo *sumo = on_stack.sumo;
        SumoStateVector *small = on_stack.blank(2, nullptr, &ms);
        ASSERT_NE(small, nullptr);
        // Nine rows exceed the two the stack state was made with, so Init fails and leaves it at
        // two rows, uninitialised.
        EXPECT_TRUE(fails_with(bSumoHomog33Init(sumo, small, &kH), PLX_ERROR_INCOMPATIBLE));
        EXPECT_EQ(std::make_pair(small->x.v.rows, small->status), std::make_pair(2u, SUMO_STATE_UNINITIALISED));
        const Plx_Vector3 q = {1, 2, 3};
        // A fixed point needs no parameters, so the state shrinks to zero rows.
        ASSERT_TRUE(bSumoPoint3DInitFixed(sumo, small, &q));
        EXPECT_EQ(small->x.v.rows, 0u);
        // Returning to two rows, no more than the state was created with, is allowed.
        ASSERT_TRUE(bSumoPoint2DInit(sumo, small, &p));
        EXPECT_EQ(small->x.v.rows, 2u);
    }
    plx_memory_stack_free(&ms);
}

}  // namespace
