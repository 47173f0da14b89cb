// Shared pieces of the optimiser tests: owning wrappers, small observation functions and a
// dense Gauss-Newton reference built plainly with Eigen from the model's observations.
#ifndef PLANO_TESTS_SUMO_TEST_UTIL_HPP
#define PLANO_TESTS_SUMO_TEST_UTIL_HPP

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "central_differences.hpp"
#include "failure_check.hpp"
#include "test_host.hpp"

#include "plano/plano.h"
#include "plano_host/host.h"

namespace sumo_test {

using plano_test::expect_central_differences;
using plano_test::fails_with;

// Every state index: no limit on a range.
constexpr uint32_t kAll = 0xFFFFFFFFu;

inline void free_sumo(Sumo *s) { vSumoFree(s, nullptr); }
using SumoPtr = plano_test::Owned<Sumo, free_sumo>;
using WorkspacePtr = plano_test::Owned<SumoWorkspace, vSumoWorkspaceFree>;

using plano_test::JobsHost;

// One iteration over the whole model: lambda 0 is a Gauss-Newton step, apply 0 computes the
// covariances instead of moving the parameters.
inline bool iterate(Sumo *sumo, double lambda = 0.0, uint32_t *accepted = nullptr, double *reduction = nullptr,
                    const ThreadHostInterface *host = nullptr, uint32_t mode = 0, uint32_t apply = 1)
{
    return bSumoLevMarqIterationBranchGen(sumo, sumo->root, nullptr, apply, lambda, mode, kAll, kAll,
                                          accepted, reduction, host) != 0;
}

// A vector owning its numbers.
struct Vec {
    Plx_Vector v{};
    Vec(const double *x, std::size_t n)
    {
        plx_vec_form(&v, uint32_t(n));
        std::copy(x, x + n, v.data);
    }
    explicit Vec(std::initializer_list<double> x) : Vec(x.begin(), x.size()) {}
    explicit Vec(const std::vector<double> &x) : Vec(x.data(), x.size()) {}
    ~Vec() { plx_vec_free(&v); }
    Vec(const Vec &) = delete;
    Vec &operator=(const Vec &) = delete;
};

// A scaled identity, diagonal or full symmetric information matrix.
struct Squ {
    Plx_SquMatrix m{};
    Squ(uint32_t n, double s)
    {
        plx_squmat_form(&m, PLX_SQUMAT_SCALED_IDENTITY, n);
        m.data[0] = s;
    }
    // Only the diagonal of e is kept when `diagonal`.
    explicit Squ(const Eigen::MatrixXd &e, bool diagonal = false)
    {
        const int n = int(e.rows());
        plx_squmat_form(&m, diagonal ? PLX_SQUMAT_DIAGONAL : PLX_SQUMAT_SYMMETRIC, uint32_t(n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (!diagonal) m.data[i * n + j] = e(i, j);
                else if (i == j) m.data[i] = e(i, i);
    }
    ~Squ() { plx_squmat_free(&m); }
    Squ(const Squ &) = delete;
    Squ &operator=(const Squ &) = delete;
};

// An optimiser and a workspace with shorthands for states and observations; the raw
// pointers keep the calls short.
struct Model {
    SumoPtr owned_sumo;
    WorkspacePtr owned_ws{pSumoWorkspaceForm(nullptr)};
    Sumo *sumo;
    SumoWorkspace *ws = owned_ws.get();

    explicit Model(const ThreadHostInterface *host = nullptr)
        : owned_sumo(pSumoForm(nullptr, host)), sumo(owned_sumo.get())
    {
    }
    // A state of n parameters at the end of `b` (the root when null), not initialised.
    SumoStateVector *blank(uint32_t n, SumoBranch *b = nullptr, Plx_MemoryStack *ms = nullptr)
    {
        SumoStateVector *s = pSumoStateVectorNew(sumo, b != nullptr ? b : sumo->root, n, ms, nullptr);
        EXPECT_NE(s, nullptr);
        return s;
    }
    // The same, initialised to the library's start values.
    SumoStateVector *state(uint32_t n, SumoBranch *b = nullptr)
    {
        SumoStateVector *s = blank(n, b);
        EXPECT_TRUE(bSumoStateVectorInit(sumo, s, nullptr));
        return s;
    }
    // The same, initialised to x0.
    SumoStateVector *state_at(const std::vector<double> &x0, SumoBranch *b = nullptr)
    {
        SumoStateVector *s = blank(uint32_t(x0.size()), b);
        Vec x(x0);
        EXPECT_TRUE(bSumoStateVectorInit(sumo, s, &x.v));
        return s;
    }
    // An observation z of h over the states with information N (or N times the identity).
    SumoObs *obs(SumoHFunction h, std::vector<SumoStateVector *> st, const std::vector<double> &z, const Squ &N)
    {
        Vec zv(z);
        return pSumoObsH(sumo, &zv.v, &N.m, h, nullptr, st.data(), uint32_t(st.size()));
    }
    SumoObs *obs(SumoHFunction h, std::vector<SumoStateVector *> st, const std::vector<double> &z, double N = 1.0)
    {
        return obs(h, st, z, Squ(uint32_t(z.size()), N));
    }
};

// A state's parameters, in place.
inline Eigen::Map<Eigen::VectorXd> param_map(const SumoStateVector *s) { return {s->x.v.data, s->x.v.rows}; }
inline Eigen::VectorXd params(const SumoStateVector *s) { return param_map(s); }
inline void set_params(SumoStateVector *s, const Eigen::VectorXd &x) { param_map(s) = x; }

// A row-major matrix of the library as an Eigen matrix.
inline Eigen::MatrixXd rows_of(const Plx_Matrix &m)
{
    using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    return Eigen::Map<const Rows>(m.data, m.rows, m.cols);
}

inline Eigen::MatrixXd dense(const Plx_SquMatrix &m)
{
    Eigen::MatrixXd e(m.size, m.size);
    for (uint32_t i = 0; i < m.size; ++i)
        for (uint32_t j = 0; j < m.size; ++j) e(i, j) = plx_squmat_get(&m, i, j);
    return e;
}

// h(x) = x: a direct measurement of one state.
inline Plx_Bool h_identity(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *,
                           Plx_Vector *h, Plx_Matrix **J)
{
    const int n = int(s[0]->x.v.rows);
    Eigen::Map<Eigen::VectorXd>(h->data, n) = params(s[0]);
    if (J != nullptr && J[0] != nullptr) Eigen::Map<Eigen::MatrixXd>(J[0]->data, n, n).setIdentity();
    return PLX_TRUE;
}

// h(a, b) = b - a for two states of the same dimension.
inline Plx_Bool h_difference(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *,
                             Plx_Vector *h, Plx_Matrix **J)
{
    const int n = int(s[0]->x.v.rows);
    Eigen::Map<Eigen::VectorXd>(h->data, n) = params(s[1]) - params(s[0]);
    for (int k = 0; J != nullptr && k < 2; ++k)
        if (J[k] != nullptr) Eigen::Map<Eigen::MatrixXd>(J[k]->data, n, n).setIdentity() *= 2.0 * k - 1.0;
    return PLX_TRUE;
}

// A smooth nonlinear coupling of two 2-vectors: h(a, b) = (b0 - a0 a1, b1 - a0 + 0.1 a1^2).
inline Plx_Bool h_coupling(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t, const SumoVector *, Plx_Vector *h,
                           Plx_Matrix **J)
{
    const double *a = s[0]->x.v.data, *b = s[1]->x.v.data;
    h->data[0] = b[0] - a[0] * a[1];
    h->data[1] = b[1] - a[0] + 0.1 * a[1] * a[1];
    const double ja[4] = {-a[1], -a[0], -1.0, 0.2 * a[1]}, jb[4] = {1.0, 0.0, 0.0, 1.0};
    for (int k = 0; J != nullptr && k < 2; ++k)
        if (J[k] != nullptr) plx_mat_fill(J[k], k == 0 ? ja : jb);
    return PLX_TRUE;
}

// Gauss-Newton normal equations of the active observations (all states initialised) over the
// active states, each weighted by its N as stored, laid out by state index; the prior A, b
// and M of the states are added.
struct DenseSystem {
    Eigen::MatrixXd H;
    Eigen::VectorXd g;
    std::map<const SumoStateVector *, int> offset;
};

inline void collect(SumoBranch *b, std::vector<SumoStateVector *> &out)
{
    if (b == nullptr) return;
    collect(b->sub, out);
    for (SumoStateVector *s = b->first; s != nullptr; s = s->next) {
        collect(s->sub_branch, out);
        if (s->status == SUMO_STATE_ACTIVE) out.push_back(s);
    }
}

inline DenseSystem dense_system(Sumo *sumo)
{
    DenseSystem d;
    std::vector<SumoStateVector *> states;
    collect(sumo->root, states);
    int total = 0;
    for (SumoStateVector *s : states) {
        d.offset[s] = total;
        total += int(s->x.v.rows);
    }
    d.H = Eigen::MatrixXd::Zero(total, total);
    d.g = Eigen::VectorXd::Zero(total);
    for (SumoStateVector *s : states) {
        const int o = d.offset[s], n = int(s->x.v.rows);
        d.H.block(o, o, n, n) += dense(s->A);
        for (int i = 0; i < n; ++i) d.g[o + i] += s->b.data[i];
        for (SumoOffdiag *k = s->row_blocks; k != nullptr; k = k->row_next) {
            const int oc = d.offset[k->col];
            const Eigen::MatrixXd M = rows_of(k->M);
            d.H.block(o, oc, M.rows(), M.cols()) += M;
            d.H.block(oc, o, M.cols(), M.rows()) += M.transpose();
        }
    }
    for (SumoObs *ob = sumo->obs_active; ob != nullptr; ob = ob->next) {
        auto active = [](const SumoStateVector *s) { return s->status == SUMO_STATE_ACTIVE; };
        if (!std::all_of(ob->states, ob->states + ob->n_states, active)) continue;
        const uint32_t m = ob->z.v.rows;
        std::vector<Plx_Matrix> J(ob->n_states);
        std::vector<Plx_Matrix *> Jp(ob->n_states);
        for (uint32_t i = 0; i < ob->n_states; ++i) {
            plx_mat_form(&J[i], m, ob->states[i]->x.v.rows);
            Jp[i] = &J[i];
        }
        Vec h{std::vector<double>(m)};
        EXPECT_TRUE(ob->func.h(sumo, nullptr, ob->states, ob->n_states, &ob->z, &h.v, Jp.data()));
        const Eigen::VectorXd r =
            Eigen::Map<const Eigen::VectorXd>(ob->z.v.data, m) - Eigen::Map<const Eigen::VectorXd>(h.v.data, m);
        const Eigen::MatrixXd N = dense(ob->N) * ob->weight;
        for (uint32_t i = 0; i < ob->n_states; ++i) {
            const Eigen::MatrixXd Ji = rows_of(J[i]);
            const int oi = d.offset[ob->states[i]];
            d.g.segment(oi, Ji.cols()) += Ji.transpose() * N * r;
            for (uint32_t j = 0; j < ob->n_states; ++j)
                d.H.block(oi, d.offset[ob->states[j]], Ji.cols(), J[j].cols) += Ji.transpose() * N * rows_of(J[j]);
        }
        for (auto &j : J) plx_mat_free(&j);
    }
    return d;
}

// Where one dense Gauss-Newton step from the present parameters takes each active state.
using Targets = std::map<const SumoStateVector *, Eigen::VectorXd>;
inline Targets dense_step(Sumo *sumo)
{
    EXPECT_TRUE(bSumoSetStateIndices(sumo));
    const DenseSystem d = dense_system(sumo);
    const Eigen::VectorXd delta = d.H.ldlt().solve(d.g);
    Targets t;
    for (const auto &[s, o] : d.offset) t[s] = params(s) + delta.segment(o, s->x.v.rows);
    return t;
}

inline void expect_at(const Targets &targets, double tol)
{
    for (const auto &[s, x] : targets) EXPECT_LT((params(s) - x).norm(), tol) << "state " << s->index;
}

}  // namespace sumo_test

#endif
