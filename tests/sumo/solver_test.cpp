// The solver against closed forms and against a dense Gauss-Newton reference.
#include <atomic>
#include <functional>
#include <random>
#include <tuple>

#include "sumo/fused_kernels.hpp"
#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

// ---- a straight line y = a x + b, one observation per point, x in the observation's data ----

Plx_Bool h_line(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *z, Plx_Vector *h,
                Plx_Matrix **J)
{
    const double x = *static_cast<const double *>(z->user_data);
    h->data[0] = s[0]->x.v.data[0] * x + s[0]->x.v.data[1];
    if (J != nullptr && J[0] != nullptr) {
        J[0]->data[0] = x;
        J[0]->data[1] = 1.0;
    }
    return PLX_TRUE;
}

struct LineFit : Model {
    SumoStateVector *line = state_at({0.3, -1.0});
    std::vector<double> xs, ys;
    double sigma = 0.5;

    // `points` observations (enough for real worker threads to take part when many).
    explicit LineFit(bool numeric, const ThreadHostInterface *host = nullptr, int points = 12) : Model(host)
    {
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, sigma);
        for (int i = 0; i < points; ++i) {
            xs.push_back(i * 8.4 / points - 3.0);
            ys.push_back(1.7 * xs.back() + 0.4 + noise(rng));
        }
        add(numeric);
    }
    void add(bool numeric)
    {
        for (size_t i = 0; i < xs.size(); ++i) {
            SumoObs *o = obs(h_line, {line}, {ys[i]}, 1.0 / (sigma * sigma));
            ASSERT_NE(o, nullptr);
            o->z.user_data = &xs[i];
            o->numeric_jacobians = numeric ? 1u : 0u;
        }
    }
    // Ordinary least squares by the normal equations: slope and intercept, and their covariance.
    std::pair<Eigen::Vector2d, Eigen::Matrix2d> closed_form() const
    {
        Eigen::MatrixXd X(xs.size(), 2);
        X << Eigen::Map<const Eigen::VectorXd>(xs.data(), xs.size()), Eigen::VectorXd::Ones(xs.size());
        const Eigen::Matrix2d H = X.transpose() * X;
        const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(ys.data(), ys.size());
        return {H.ldlt().solve(X.transpose() * y), H.inverse() * sigma * sigma};
    }
};

// How far a line state is from the slope and intercept ab.
double off(const SumoStateVector *line, const Eigen::Vector2d &ab) { return (params(line) - ab).norm(); }

// The fused form of h_line, counting its calls: chi-squared and, when asked, the line's terms.
std::atomic<int> g_line_kernel_calls{0};
sumo::FusedResult line_kernel(SumoStateVector **s, uint32_t n_states, const SumoVector *z, const double *info,
                              uint32_t, double *chi2, double *jtnj, double *jtnr)
{
    ++g_line_kernel_calls;
    if (n_states != 1) return sumo::FusedResult::declined;
    const double x = *static_cast<const double *>(z->user_data), j[2] = {x, 1.0};
    const double r = z->v.data[0] - (s[0]->x.v.data[0] * x + s[0]->x.v.data[1]), w = info[0];
    *chi2 = w * r * r;
    if (jtnj != nullptr)
        for (int a = 0; a < 2; ++a) {
            jtnr[a] = w * j[a] * r;
            for (int b = 0; b < 2; ++b) jtnj[a * 2 + b] = w * j[a] * j[b];
        }
    return sumo::FusedResult::done;
}

// One Gauss-Newton step solves a linear problem whichever path builds it: analytically, through
// a fused kernel, with more jobs than observations (the empty chunks complete at once) and by
// central differences. A kernel serves only the Sumo it is attached to and that Sumo's copies;
// the attachment goes with its Sumo (the sanitizer build checks that nothing leaks).
TEST(SumoSolver, StraightLineMatchesClosedForm)
{
    const auto [ab, cov] = LineFit(false).closed_form();
    const sumo::FusedPair pair{h_line, line_kernel};
    const struct {
        const char *path;
        bool numeric, kernel;
        uint32_t jobs;
        double tol;
    } cases[] = {{"analytic", false, false, 0, 1e-12},
                 {"fused kernel", false, true, 0, 1e-12},
                 {"more jobs than observations", false, false, 16, 1e-12},
                 {"central differences", true, false, 0, 1e-7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const JobsHost host(c.jobs);
        LineFit fit(c.numeric, host.table);
        if (c.kernel) {
            ASSERT_TRUE(sumo::attach_fused_kernels(fit.sumo, &pair, 1, "test"));
        }
        SumoPtr copy(pSumoCopy(fit.sumo, nullptr, nullptr, nullptr));
        ASSERT_NE(copy, nullptr);
        for (Sumo *s : {fit.sumo, copy.get()}) {
            g_line_kernel_calls = 0;
            ASSERT_TRUE(iterate(s, 0.0, nullptr, nullptr, host.table));
            EXPECT_EQ(g_line_kernel_calls > 0, c.kernel);
            EXPECT_LE(off(s->root->first, ab), c.tol);
        }
        if (c.jobs) {
            EXPECT_EQ(fit.sumo->n_threads, c.jobs);
            vThreadedWorkerPoolFree();
            continue;
        }
        // Covariance mode leaves the parameters and gives the inverse information.
        ASSERT_TRUE(iterate(fit.sumo, 0.0, nullptr, nullptr, nullptr, 0, 0));
        EXPECT_EQ(fit.sumo->covariance_done, 1u);
        EXPECT_EQ(fit.line->covariance_valid, 1u);
        EXPECT_LE(off(fit.line, ab), c.tol);
        EXPECT_TRUE(dense(*pgsmSumoGetCovmatDiag(fit.line)).isApprox(cov, c.numeric ? 1e-6 : 1e-12));
    }
    // A kernel table beyond its capacity is refused with code 7, leaving the general path, on
    // which Levenberg-Marquardt with damping converges to the same line and reports its gains.
    LineFit fit(false);
    const std::vector<sumo::FusedPair> many(sumo::kMaxFusedPairs + 1, pair);
    EXPECT_TRUE(fails_with(sumo::attach_fused_kernels(fit.sumo, many.data(), uint32_t(many.size()), "test"),
                           PLX_ERROR_INCOMPATIBLE));
    g_line_kernel_calls = 0;
    const double c0 = dSumoComputeResidual(fit.sumo, 0, nullptr);
    double lambda = 1.0, total = 0.0;
    for (int it = 0; it < 40; ++it) {
        uint32_t accepted = 7;
        double reduction = -1.0;
        ASSERT_TRUE(iterate(fit.sumo, lambda, &accepted, &reduction));
        EXPECT_EQ(reduction > 0.0, accepted == 1u);
        EXPECT_GE(reduction, 0.0);
        total += reduction;
        lambda *= accepted ? 0.1 : 10.0;
    }
    EXPECT_EQ(g_line_kernel_calls, 0);
    EXPECT_LE(off(fit.line, ab), 1e-9);
    EXPECT_NEAR(c0 - total, dSumoComputeResidual(fit.sumo, 0, nullptr), 1e-9);
    EXPECT_NEAR(fit.sumo->residual, c0 - total, 1e-9);
}

// The same line as an F-type: z = (x, y) with covariance diag(0, sigma^2) and
// F = y - a x - b, a single equation (F is resized to 1).
Plx_Bool f_line(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *z, Plx_Vector *F,
                Plx_Matrix **J, Plx_Matrix *Fz)
{
    const double a = s[0]->x.v.data[0], b = s[0]->x.v.data[1];
    if (!plx_vec_resize(F, 1)) return PLX_FALSE;
    F->data[0] = z->v.data[1] - a * z->v.data[0] - b;
    if (J != nullptr && J[0] != nullptr) {
        if (!plx_mat_resize(J[0], 1, 2)) return PLX_FALSE;
        J[0]->data[0] = -z->v.data[0];
        J[0]->data[1] = -1.0;
    }
    if (Fz != nullptr) {
        if (!plx_mat_resize(Fz, 1, 2)) return PLX_FALSE;
        Fz->data[0] = -a;
        Fz->data[1] = 1.0;
    }
    return PLX_TRUE;
}

TEST(SumoSolver, FTypeLineAndRobustOutlier)
{
    LineFit reference(false);
    const Eigen::Vector2d ab = reference.closed_form().first;
    for (bool numeric : {false, true}) {
        Model m;
        SumoStateVector *line = m.state_at({0.3, -1.0});
        Squ N(Eigen::Matrix2d(Eigen::Vector2d(0.0, reference.sigma * reference.sigma).asDiagonal()));
        for (size_t i = 0; i < reference.xs.size(); ++i) {
            Vec z{reference.xs[i], reference.ys[i]};
            SumoObs *o = pSumoObsF_va(m.sumo, &z.v, &N.m, f_line, nullptr, line, nullptr);
            ASSERT_NE(o, nullptr);
            o->numeric_jacobians = numeric ? 1u : 0u;
        }
        // A gross outlier, robust: after the first decisions it counts for little.
        Vec zo{1.0, 40.0};
        ASSERT_NE(pSumoObsFRobust_va(m.sumo, &zo.v, &N.m, f_line, 100.0, 9.0, nullptr, line, nullptr), nullptr);
        for (int it = 0; it < 4; ++it) ASSERT_TRUE(iterate(m.sumo));
        EXPECT_EQ(m.sumo->obs_active->outlier, 1u);
        // With information divided by 100 the outlier still pulls a little; without it the
        // fit is the plain least-squares line.
        EXPECT_NEAR(line->x.v.data[0], ab[0], 0.05);
        EXPECT_NEAR(line->x.v.data[1], ab[1], 0.5);
        ASSERT_TRUE(bSumoObsDelete(m.sumo, m.ws, m.sumo->obs_active, nullptr));
        ASSERT_TRUE(iterate(m.sumo));
        EXPECT_LE(off(line, ab), numeric ? 1e-7 : 1e-12);
    }
}

Plx_Bool h_fails(Sumo *, SumoWorkspace *, SumoStateVector **, uint32_t, const SumoVector *, Plx_Vector *, Plx_Matrix **)
{
    PLX_ERR_START(PLX_ERROR_OUTSIDE_RANGE, "test failure", 0);
    return PLX_FALSE;
}

TEST(SumoSolver, FailingObservationFailsTheIterationOnAnyThread)
{
    for (uint32_t jobs : {0u, 3u}) {
        const JobsHost host(jobs);
        // Enough observations for the jobs to run on workers, the failing one in the middle
        // chunk (not the caller's).
        LineFit fit(false, host.table, 1000);
        ASSERT_NE(fit.obs(h_fails, {fit.line}, {0.0}), nullptr);
        fit.add(false);
        EXPECT_EQ(dSumoComputeResidual(fit.sumo, 0, host.table), SUMO_FAILED_RESIDUAL);
        EXPECT_FALSE(iterate(fit.sumo, 0.0, nullptr, nullptr, host.table));
        Plx_ErrorRecord origin;
        ASSERT_TRUE(plx_err_get_error(0, &origin));
        EXPECT_EQ(origin.code, PLX_ERROR_OUTSIDE_RANGE);
        EXPECT_GT(plx_err_get_error_count(), 1u);
    }
    vThreadedWorkerPoolFree();
}

// ---- a chain of states with hanging and sub-branches, against a dense solve ----

struct Chain : Model {
    std::vector<SumoStateVector *> root_states, hang_states;
    SumoStateVector *sub_state = nullptr;

    explicit Chain(const ThreadHostInterface *host = nullptr, bool nonlinear = true) : Model(host)
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(-0.5, 0.5);
        auto make = [&](SumoBranch *b) { return state_at({u(rng), u(rng)}, b); };
        for (int i = 0; i < 4; ++i) root_states.push_back(make(sumo->root));
        SumoBranch *hang = pSumoBranchNewFromState(sumo, root_states[2]);
        hang_states = {make(hang), make(hang)};
        sub_state = make(pSumoBranchNewFromBranch(sumo, sumo->root));
        Eigen::Matrix2d full;
        full << 3.0, 0.8, 0.8, 1.5;
        const Eigen::Matrix2d Ns[3] = {Eigen::Matrix2d::Identity() * 4.0, Eigen::Vector2d(2.0, 0.5).asDiagonal(), full};
        int kind = 0;
        auto link = [&](SumoHFunction f, std::vector<SumoStateVector *> st) {
            EXPECT_NE(obs(f, st, {u(rng), u(rng)}, Squ(Ns[kind++ % 3])), nullptr);
        };
        SumoHFunction pair = nonlinear ? h_coupling : h_difference;
        link(h_identity, {root_states[0]});
        link(h_identity, {sub_state});
        for (int i = 0; i < 3; ++i) link(pair, {root_states[i], root_states[i + 1]});
        link(pair, {hang_states[0], hang_states[1]});
        link(pair, {hang_states[1], root_states[2]});
        link(pair, {hang_states[0], root_states[3]});  // fill-in across the hanging branch
        link(pair, {sub_state, root_states[1]});
        link(pair, {hang_states[0], sub_state});       // the sub-branch state is eliminated first
    }
    std::vector<SumoStateVector *> all() const
    {
        std::vector<SumoStateVector *> v;
        collect(sumo->root, v);
        return v;
    }
};

TEST(SumoSolver, ChainWithBranchesMatchesDenseGaussNewton)
{
    Chain c;
    ASSERT_TRUE(bSumoSetStateIndices(c.sumo));
    // Elimination order: sub-branch first, then the root with the hanging branch before r2.
    EXPECT_EQ(
        std::make_tuple(c.sub_state->index, c.root_states[0]->index, c.hang_states[0]->index, c.root_states[2]->index),
        std::make_tuple(0u, 1u, 3u, 5u));
    const Targets step = dense_step(c.sumo);
    ASSERT_TRUE(iterate(c.sumo));
    expect_at(step, 1e-9);
    // Fill-in made the blocks the dense matrix needs: h0 (3) now meets r1 (2) through s0.
    SumoOffdiag *fill = nullptr;
    ASSERT_TRUE(bSumoOffdiagSearchGen(c.sumo, c.root_states[1], c.hang_states[0], 0, nullptr, nullptr, &fill));
    EXPECT_NE(fill, nullptr);

    // Covariances at the new point: the blocks of the inverse dense information.
    const DenseSystem d2 = dense_system(c.sumo);
    const Eigen::MatrixXd inv = d2.H.inverse();
    ASSERT_TRUE(iterate(c.sumo, 0.0, nullptr, nullptr, nullptr, 0, 0));
    for (SumoStateVector *s : c.all()) {
        const int o = d2.offset.at(s);
        EXPECT_LT((dense(s->covariance) - inv.block(o, o, 2, 2)).norm(), 1e-9) << "state " << s->index;
        for (SumoOffdiag *k = s->row_blocks; k != nullptr; k = k->row_next)
            EXPECT_LT((rows_of(k->M_cov) - inv.block(o, d2.offset.at(k->col), 2, 2)).norm(), 1e-9);
    }

    // Moving states changes the elimination order and flips blocks; with the fill-in blocks
    // the solve above made, the next solve must still agree with the dense one.
    ASSERT_TRUE(bSumoStateVectorMoveBranch(c.sumo, c.ws, c.root_states[0], c.sumo->root));
    ASSERT_TRUE(bSumoStateVectorMoveBranch(c.sumo, c.ws, c.sub_state, c.root_states[2]->sub_branch));
    ASSERT_TRUE(bSumoSetStateIndices(c.sumo));
    EXPECT_EQ(c.sumo->root->last, c.root_states[0]);
    const Targets moved = dense_step(c.sumo);
    ASSERT_TRUE(iterate(c.sumo));
    expect_at(moved, 1e-9);
}

// A state range's step is the dense step of its run with the rest held; every entry point on a
// run refuses a missing optimiser or state and a last state that cannot be reached from the
// first, under its own name, and changes nothing.
TEST(SumoSolver, StateRangeSolvesItsRunWithTheRestHeld)
{
    Chain c;
    ASSERT_TRUE(bSumoSetStateIndices(c.sumo));
    // r1..r3 with r2's hanging branch: indices 2..6.
    SumoStateVector *first = c.root_states[1], *last = c.root_states[3];
    uint32_t lo, hi, f, l;
    ASSERT_TRUE(bSumoGetIndexLimitsStateRange(first, last, &lo, &hi));
    EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(2u, 6u));
    const Eigen::VectorXd kept = params(first);
    int32_t code;
    using St = SumoStateVector;
    using Call = std::function<bool(Sumo *, St *, St *)>;
// The entry point called on (s, p, q) with the rest of `args`, under the name its errors carry.
#define RANGE_CALL(fn, args) {#fn, [&](Sumo *s, St *p, St *q) { return fn args != 0; }}
    const std::vector<std::pair<const char *, Call>> calls = {
        RANGE_CALL(bSumoBuildInformationBlocksStateRange, (s, p, q, 2, 6, nullptr)),
        RANGE_CALL(bSumoEvaluateObsStateRange, (s, p, q, 2, 6, nullptr)),
        RANGE_CALL(bSumoResetInfoStateRange, (s, p, q, kAll)),
        RANGE_CALL(bSumoCombineThreadedInfoStateRange, (s, p, q, kAll, 0)),
        RANGE_CALL(bRecursiveEliminationStateRange, (s, p, q, 1, 0.0, 0, kAll, &code)),
        RANGE_CALL(bBackSubstitutionStateRange, (s, p, q, nullptr, 1, 2, 6)),
        RANGE_CALL(bIncrementParametersStateRange, (s, p, q)),
        RANGE_CALL(bSumoReinstateOldParametersStateRange, (s, p, q)),
        RANGE_CALL(bAdjustInformationVectorStateRange, (s, p, q, 2, 6)),
        {"dSumoComputeResidualStateRange", [](Sumo *s, St *p, St *q) {
             return dSumoComputeResidualStateRange(s, p, q, nullptr) != SUMO_FAILED_RESIDUAL;
         }},
        RANGE_CALL(bSumoLevMarqIterationStateRange, (s, p, q, 1.0, 0, 2, 6, nullptr, nullptr, nullptr)),
        RANGE_CALL(bSumoCreateOffdiagBlocksStateRange, (s, p, q, &f, &l)),
    };
#undef RANGE_CALL
    Plx_ErrorRecord r;
    for (const auto &[name, call] : calls) {
        EXPECT_TRUE(fails_with(call(nullptr, first, last), PLX_ERROR_ILLEGAL_ARGUMENT)) << name;
        ASSERT_TRUE(plx_err_get_error(0, &r));
        EXPECT_STREQ(r.function, name);
        EXPECT_TRUE(fails_with(call(c.sumo, first, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT)) << name;
        EXPECT_TRUE(fails_with(call(c.sumo, last, first), PLX_ERROR_INCOMPATIBLE)) << name;
        ASSERT_TRUE(plx_err_get_error(0, &r));
        EXPECT_STREQ(r.function, name);
        EXPECT_EQ(params(first), kept) << name;
    }
    // The two without an optimiser argument check the run alike.
    EXPECT_TRUE(fails_with(bDampInformationMatrixStateRange(last, first, 1.0, 0), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(bSumoStoreParametersStateRange(nullptr, last, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));

    // The refusals left the model as it was: the run's step is the dense one, the others stay.
    const DenseSystem d = dense_system(c.sumo);
    const SumoStateVector *run[] = {first, c.hang_states[0], c.hang_states[1], c.root_states[2], last};
    std::vector<int> at;
    for (const SumoStateVector *s : run) at.insert(at.end(), {d.offset.at(s), d.offset.at(s) + 1});
    const Eigen::VectorXd delta = d.H(at, at).ldlt().solve(d.g(at));
    std::map<const SumoStateVector *, Eigen::VectorXd> before;
    for (SumoStateVector *s : c.all()) before[s] = params(s);
    ASSERT_TRUE(bSumoLevMarqIterationStateRange(c.sumo, first, last, 0.0, 0, lo, hi, nullptr, nullptr, nullptr));
    for (int i = 0; i < 5; ++i) EXPECT_LT((params(run[i]) - before[run[i]] - delta.segment(2 * i, 2)).norm(), 1e-9);
    EXPECT_EQ(params(c.root_states[0]), before[c.root_states[0]]);
    EXPECT_EQ(params(c.sub_state), before[c.sub_state]);

    // An unset first index with a set last index is refused; both unset builds nothing.
    EXPECT_TRUE(fails_with(bSumoBuildInformationBlocksStateRange(c.sumo, first, last, kAll, 4, nullptr),
                           PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(bSumoBuildInformationBlocksStateRange(c.sumo, first, last, kAll, kAll, nullptr));
    EXPECT_EQ(first->A_work.data[0], first->A.data[0]);
}

// Everything a build leaves in the work copies, state by state in index order.
std::vector<double> work_copies(Sumo *sumo)
{
    std::vector<SumoStateVector *> states;
    collect(sumo->root, states);
    std::vector<double> v;
    for (SumoStateVector *s : states) {
        const uint32_t n = s->x.v.rows;
        v.insert(v.end(), s->A_work.data, s->A_work.data + n * n);
        v.insert(v.end(), s->b_work.data, s->b_work.data + n);
        for (SumoOffdiag *k = s->row_blocks; k != nullptr; k = k->row_next)
            v.insert(v.end(), k->M_work.data, k->M_work.data + k->M_work.rows * k->M_work.cols);
    }
    return v;
}

void expect_close(const std::vector<double> &x, const std::vector<double> &ref, double tol, const char *what)
{
    ASSERT_EQ(x.size(), ref.size()) << what;
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], ref[i], tol * (1.0 + std::abs(ref[i]))) << what << " " << i;
}

TEST(SumoSolver, SameResultsForAnyNumberOfJobs)
{
    using Run = std::function<std::vector<double>(const ThreadHostInterface *)>;
    // Enough observations for real workers: a line through 3,000 points, some of them with
    // central differences, solved in one Gauss-Newton step.
    const Run line = [](const ThreadHostInterface *host) {
        LineFit fit(false, host, 3000);
        for (SumoObs *o = fit.sumo->obs_active; o != nullptr && o->next != nullptr; o = o->next->next)
            o->numeric_jacobians = 1;
        EXPECT_TRUE(iterate(fit.sumo, 0.0, nullptr, nullptr, host));
        return std::vector<double>{fit.line->x.v.data[0], fit.line->x.v.data[1],
                                   dSumoComputeResidual(fit.sumo, 0, host)};
    };
    auto solve = [](const ThreadHostInterface *host, bool range) {
        Chain c(host);
        // Central differences on some observations: jobs sharing a state must not see each
        // other's steps.
        for (SumoObs *o = c.sumo->obs_active; o != nullptr && o->next != nullptr; o = o->next->next)
            o->numeric_jacobians = 1;
        double lambda = 1e-2;
        for (int it = 0; it < 6; ++it) {
            uint32_t accepted;
            if (range) {
                EXPECT_TRUE(bSumoSetStateIndices(c.sumo));
                EXPECT_TRUE(bSumoLevMarqIterationStateRange(c.sumo, c.root_states[0], c.root_states[3], lambda,
                                                            1, 1, 6, &accepted, nullptr, host));
            } else {
                EXPECT_TRUE(iterate(c.sumo, lambda, &accepted, nullptr, host, 1));
            }
            lambda *= accepted ? 0.3 : 10.0;
        }
        std::vector<double> x;
        for (SumoStateVector *s : c.all()) x.insert(x.end(), s->x.v.data, s->x.v.data + 2);
        return x;
    };
    // Jobs take contiguous index sub-ranges and their own accumulators; the result must be
    // what one thread makes, including what lands on states outside the run (an unset first
    // index asks for every Jacobian, so r2 receives r1's coupling).
    const Run evaluate = [](const ThreadHostInterface *host) {
        Chain c(host);
        EXPECT_TRUE(bSumoSetStateIndices(c.sumo));
        std::vector<double> v;
        auto take = [&](Plx_Bool evaluated) {  // then clear for the next evaluation
            EXPECT_TRUE(evaluated);
            const std::vector<double> w = work_copies(c.sumo);
            v.insert(v.end(), w.begin(), w.end());
            EXPECT_TRUE(bSumoResetInfoBranch(c.sumo, c.sumo->root, kAll));
        };
        EXPECT_TRUE(bSumoResetInfoBranch(c.sumo, c.sumo->root, kAll));
        uint32_t lo, hi;
        EXPECT_TRUE(bSumoGetIndexLimitsStateRange(c.root_states[1], c.root_states[3], &lo, &hi));
        take(bSumoEvaluateObsStateRange(c.sumo, c.root_states[1], c.root_states[3], lo, hi, host));
        take(bSumoEvaluateObsStateRange(c.sumo, c.root_states[0], c.root_states[1], kAll, kAll, host));
        take(bSumoEvaluateObsBranch(c.sumo, c.sumo->root, kAll, kAll, host));
        return v;
    };
    // The first iteration after a change takes the cost at the stored parameters from its own
    // linearisation; it must be the total cost, to the bit. The line's thousands of observations
    // are split between real workers, and its cost summed on its own has one set of bits.
    const Run cached_cost = [](const ThreadHostInterface *host) {
        Chain c(host);
        LineFit fit(false, host, 3001);
        const std::vector<double> cost = {dSumoComputeResidual(fit.sumo, 0, host)};
        const std::tuple<Sumo *, double, bool> steps[] = {
            {c.sumo, 1e-2, false}, {c.sumo, 1e6, false}, {fit.sumo, 1e-3, true}};
        for (const auto &[sumo, lambda, taken] : steps) {
            sumo->modified = 1;
            const double before = dSumoComputeResidual(sumo, 0, host);
            uint32_t accepted = 9;
            double reduction = -1.0;
            EXPECT_TRUE(iterate(sumo, lambda, &accepted, &reduction, host));
            const double after = dSumoComputeResidual(sumo, 0, host);
            EXPECT_EQ(sumo->modified, 0u);
            EXPECT_EQ(sumo->residual, after);
            if (accepted)
                EXPECT_EQ(reduction, before - after);
            else
                EXPECT_EQ(after, before);
            EXPECT_TRUE(accepted == 1u || !taken) << "the step at lambda " << lambda << " is rejected";
        }
        return cost;
    };
    // Accumulation order differs between job counts, and the central differences keep the
    // solves from converging quadratically, so they agree to rounding amplified a little; a
    // job seeing another's difference step would be off by about the step (1e-7). Costs are
    // summed in fixed chunks and agree exactly.
    const std::tuple<const char *, Run, double> cases[] = {
        {"line", line, 1e-12},
        {"branch solve", [&](const ThreadHostInterface *host) { return solve(host, false); }, 1e-9},
        {"state-range solve", [&](const ThreadHostInterface *host) { return solve(host, true); }, 1e-9},
        {"state-range evaluation", evaluate, 1e-13},
        {"cached cost", cached_cost, 0.0},
    };
    for (const auto &[what, run, tol] : cases) {
        std::vector<double> reference;
        for (uint32_t jobs : {0u, 1u, 2u, 5u}) {
            SCOPED_TRACE(std::to_string(jobs) + " jobs");
            const std::vector<double> x = run(JobsHost(jobs).table);
            if (jobs == 0) reference = x;
            expect_close(x, reference, tol, what);
        }
    }
    vThreadedWorkerPoolFree();
}

// h = sum_i J_i x_i with fixed matrices, for states of any dimension.
struct LinearObs {
    std::vector<Eigen::MatrixXd> J;
};

Plx_Bool h_linear(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t n, const SumoVector *z, Plx_Vector *h,
                  Plx_Matrix **J)
{
    using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const auto *L = static_cast<const LinearObs *>(z->user_data);
    Eigen::Map<Eigen::VectorXd> v(h->data, z->v.rows);
    v.setZero();
    for (uint32_t i = 0; i < n; ++i) {
        v += L->J[i] * params(s[i]);
        if (J != nullptr && J[i] != nullptr) Eigen::Map<Rows>(J[i]->data, L->J[i].rows(), L->J[i].cols()) = L->J[i];
    }
    return PLX_TRUE;
}

TEST(SumoSolver, InformationOfEveryBlockSizeMatchesTheDenseSums)
{
    // Dimensions with fixed-size kernels (2, 6, 9), without (5, 7) and beyond the stack
    // buffer (17); diagonal, scaled-identity and full information matrices.
    Model M;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto draw = [&](int n) {
        std::vector<double> v(n);
        for (double &x : v) x = u(rng);
        return v;
    };
    std::vector<SumoStateVector *> st;
    for (int n : {2, 5, 9, 17, 6, 7}) st.push_back(M.state_at(draw(n)));
    const std::vector<std::vector<int>> links = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 5}, {1, 3, 5}, {2}};
    std::vector<LinearObs> data(links.size());
    for (size_t k = 0; k < links.size(); ++k) {
        const int m = 3 + k % 2;
        std::vector<SumoStateVector *> obs_states;
        for (int i : links[k]) {
            data[k].J.push_back(Eigen::MatrixXd::NullaryExpr(m, st[i]->x.v.rows, [&] { return u(rng); }));
            obs_states.push_back(st[i]);
        }
        const std::vector<double> z = draw(m);
        std::unique_ptr<Squ> N;
        if (k % 3 == 0) {
            N = std::make_unique<Squ>(m, 2.5);
        } else if (k % 3 == 1) {
            N = std::make_unique<Squ>(Eigen::MatrixXd(Eigen::VectorXd::LinSpaced(m, 0.5, 3.0).asDiagonal()), true);
        } else {
            const Eigen::MatrixXd R = Eigen::MatrixXd::NullaryExpr(m, m, [&] { return u(rng); });
            N = std::make_unique<Squ>(Eigen::MatrixXd(R * R.transpose() + Eigen::MatrixXd::Identity(m, m)));
        }
        SumoObs *o = M.obs(h_linear, obs_states, z, *N);
        ASSERT_NE(o, nullptr);
        o->z.user_data = &data[k];
    }
    ASSERT_TRUE(bSumoBuildInformationBlocksBranch(M.sumo, M.sumo->root, 1, kAll, kAll, nullptr));
    const DenseSystem d = dense_system(M.sumo);
    for (SumoStateVector *s : st) {
        const int o = d.offset.at(s), n = int(s->x.v.rows);
        const Eigen::MatrixXd A = dense(s->A_work);
        EXPECT_LT((A - d.H.block(o, o, n, n)).norm(), 1e-12 * d.H.norm()) << "dimension " << n;
        EXPECT_EQ((A - A.transpose()).norm(), 0.0) << "dimension " << n;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(s->b_work.data[i], d.g[o + i], 1e-12 * d.g.norm());
        for (SumoOffdiag *k = s->row_blocks; k != nullptr; k = k->row_next)
            EXPECT_LT((rows_of(k->M_work) - d.H.block(o, d.offset.at(k->col), k->M_work.rows, k->M_work.cols)).norm(),
                      1e-12 * d.H.norm());
    }
}

Plx_Bool h_cube(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *, Plx_Vector *h,
                Plx_Matrix **J)
{
    const double x = s[0]->x.v.data[0];
    h->data[0] = x * x * x;
    if (J != nullptr && J[0] != nullptr) J[0]->data[0] = 3.0 * x * x;
    return PLX_TRUE;
}

TEST(SumoSolver, RejectedStepsLeaveParametersExactly)
{
    Model m;
    Sumo *sumo = m.sumo;
    SumoStateVector *s = m.state_at({0.01});
    ASSERT_NE(m.obs(h_cube, {s}, {1.0}), nullptr);
    // The undamped step overshoots by thousands: the cost rises and the step is undone.
    uint32_t accepted = 9;
    double reduction = 5.0;
    ASSERT_TRUE(iterate(sumo, 0.0, &accepted, &reduction));
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(reduction, 0.0);
    EXPECT_EQ(s->x.v.data[0], 0.01);
    // A state without information cannot be factored: rejected without an error.
    SumoStateVector *lonely = m.state_at({0.25, 0.5});
    plx_err_flush_trace();
    ASSERT_TRUE(iterate(sumo, 1.0, &accepted, &reduction));
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(plx_err_get_error_count(), 0u);
    EXPECT_EQ(s->x.v.data[0], 0.01);
    EXPECT_EQ(lonely->x.v.data[1], 0.5);
    // Additive damping makes it solvable; the cube then moves towards its root.
    ASSERT_TRUE(iterate(sumo, 1.0, &accepted, &reduction, nullptr, SUMO_DAMP_ADDITIVE));
    EXPECT_EQ(accepted, 1u);
    EXPECT_GT(s->x.v.data[0], 0.01);
    EXPECT_EQ(lonely->x.v.data[1], 0.5);
}

TEST(SumoSolver, RelaxationConvergesToTheEliminationSolution)
{
    for (bool sor : {false, true}) {
        Chain c(nullptr, false);
        ASSERT_TRUE(bSumoSetStateIndices(c.sumo));
        const DenseSystem d = dense_system(c.sumo);
        const Targets step = dense_step(c.sumo);
        ASSERT_TRUE(bSumoRelaxationInitBranch(c.sumo, c.sumo->root, kAll, kAll, nullptr));
        double previous = dSumoRelaxationResidualBranch(c.sumo, c.sumo->root);
        EXPECT_NEAR(previous, d.g.squaredNorm(), 1e-9 * d.g.squaredNorm());
        for (int it = 0; it < 300; ++it) {
            ASSERT_TRUE(sor ? bSumoSORIterationBranch(c.sumo, c.sumo->root, 1.2)
                            : bSumoGaussSeidelIterationBranch(c.sumo));
            const double r = dSumoRelaxationResidualBranch(c.sumo, c.sumo->root);
            if (it < 5) {
                EXPECT_LT(r, previous);
            }
            previous = r;
        }
        EXPECT_LT(previous, 1e-20);
        ASSERT_TRUE(bSumoRelaxationFinishBranch(c.sumo, c.sumo->root, nullptr));
        expect_at(step, 1e-9);
        EXPECT_NEAR(c.sumo->residual, dSumoComputeResidual(c.sumo, 0, nullptr), 1e-12);
    }
}

}  // namespace
