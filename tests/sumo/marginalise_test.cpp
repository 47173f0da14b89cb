// Eliminating and restoring observations and states, checked on linear problems where
// marginalisation is exact, against dense solves of the whole system.
#include <random>

#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

// A linear network: a chain e0 - e1 - a0 - a1 - a2 with a prior on e0 and a loop a0 - a2,
// plus e0 - a0 so that eliminating e0 and e1 couples their neighbours.
struct Network : Model {
    std::vector<SumoStateVector *> s;

    explicit Network(uint32_t seed = 1)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int i = 0; i < 5; ++i) s.push_back(state_at({u(rng), u(rng)}));
        auto link = [&](SumoHFunction f, std::vector<SumoStateVector *> st, double w) {
            Eigen::Matrix2d N;
            N << w, 0.3, 0.3, 1.0 + w;
            EXPECT_NE(obs(f, st, {u(rng), u(rng)}, Squ(N)), nullptr);
        };
        link(h_identity, {s[0]}, 2.0);
        link(h_identity, {s[3]}, 0.5);
        for (int i = 0; i < 4; ++i) link(h_difference, {s[i], s[i + 1]}, 1.0 + i);
        link(h_difference, {s[2], s[4]}, 3.0);
        link(h_difference, {s[0], s[2]}, 1.5);
    }
    bool eliminate(int i, uint32_t adjust = SUMO_ADJUST_FULL)
    {
        return bSumoStateEliminate(sumo, ws, s[i], adjust, nullptr);
    }
    bool restore(int i) { return bSumoStateRestore(sumo, ws, s[i], sumo->root, SUMO_ADJUST_FULL, nullptr); }
};

TEST(SumoMarginalise, ObservationEliminationKeepsTheSystem)
{
    Network n;
    ASSERT_TRUE(bSumoSetStateIndices(n.sumo));
    const DenseSystem before = dense_system(n.sumo);
    SumoObs *loop = n.sumo->obs_active->next;  // the a0 - a2 difference
    ASSERT_EQ(loop->states[0], n.s[2]);
    loop->store_states = 1;
    ASSERT_TRUE(bSumoObsEliminate(n.sumo, n.ws, loop, nullptr));
    EXPECT_EQ(loop->eliminated, 1u);
    EXPECT_EQ(n.sumo->obs_eliminated, loop);
    EXPECT_EQ(n.s[2]->obs_eliminated, loop);
    ASSERT_NE(loop->stored_states, nullptr);
    EXPECT_EQ(loop->stored_states[1].data[0], n.s[4]->x.v.data[0]);
    // The information moved to the fixed prior: the same dense system.
    const DenseSystem mid = dense_system(n.sumo);
    EXPECT_LT((mid.H - before.H).norm(), 1e-12);
    EXPECT_LT((mid.g - before.g).norm(), 1e-12);
    EXPECT_TRUE(fails_with(bSumoObsEliminate(n.sumo, n.ws, loop, nullptr), PLX_ERROR_INCOMPATIBLE));
    // Costs count eliminated observations only when asked.
    const double active = dSumoComputeResidual(n.sumo, 0, nullptr), all = dSumoComputeResidual(n.sumo, 1, nullptr);
    EXPECT_NEAR(all - active, dSumoObsComputeResidual(n.sumo, n.ws, loop), 1e-12);
    // Restoring takes it back out: the prior is zero again.
    ASSERT_TRUE(bSumoObsRestore(n.sumo, n.ws, loop, nullptr));
    EXPECT_EQ(n.sumo->obs_eliminated, nullptr);
    EXPECT_LT(dense(n.s[2]->A).norm(), 1e-12);
    EXPECT_LT(dense(n.s[4]->A).norm(), 1e-12);
    // Deleting an eliminated observation also takes its information out.
    ASSERT_TRUE(bSumoObsEliminate(n.sumo, n.ws, loop, nullptr));
    ASSERT_TRUE(bSumoObsDelete(n.sumo, n.ws, loop, nullptr));
    EXPECT_LT(dense(n.s[4]->A).norm(), 1e-12);
    EXPECT_LT(Eigen::Map<Eigen::Vector2d>(n.s[4]->b.data).norm(), 1e-12);
    // Selection by predicate.
    auto on_s0 = [](const SumoObs *o, void *ctx) -> uint32_t { return o->states[0] == ctx ? 1u : 0u; };
    ASSERT_TRUE(bSumoObsEliminateSelected(n.sumo, n.ws, on_s0, n.s[0], nullptr));
    EXPECT_EQ(n.s[0]->obs_active, nullptr);
    EXPECT_EQ(uiSumoStateVectorObsListSize(n.s[1]), 1u);
}

TEST(SumoMarginalise, EliminatedStatesLeaveTheExactMarginal)
{
    // With fill-in, marginalisation of a linear problem loses nothing; without it the coupling
    // e0 left between e1 and a0 (no block yet) is dropped and the answer moves.
    for (uint32_t adjust : {SUMO_ADJUST_FULL, SUMO_ADJUST_NO_FILL_IN}) {
        Network n;
        const Targets best = dense_step(n.sumo);
        ASSERT_TRUE(n.eliminate(0, adjust));
        ASSERT_TRUE(n.eliminate(1, adjust));
        EXPECT_EQ(n.s[0]->status, SUMO_STATE_ELIMINATED);
        EXPECT_EQ(n.s[0]->index, 0u);
        EXPECT_EQ(n.s[1]->index, 1u);
        EXPECT_EQ(n.sumo->elim_last, n.s[1]);
        EXPECT_EQ(n.sumo->root->first, n.s[2]);
        for (int it = 0; it < 2; ++it) ASSERT_TRUE(iterate(n.sumo));
        if (adjust == SUMO_ADJUST_FULL) {
            expect_at(best, 1e-9);
            continue;
        }
        double worst = 0.0;
        for (const auto &[s, x] : best) worst = std::max(worst, (params(s) - x).norm());
        EXPECT_GT(worst, 1e-6);
    }
}

TEST(SumoMarginalise, PriorFollowsAcceptedSteps)
{
    // Eliminate far from the optimum, then let LM move the active states in several steps:
    // the eliminated states and the prior must track them.
    Network n(4);
    const Targets best = dense_step(n.sumo);
    ASSERT_TRUE(n.eliminate(4));
    // The cost no longer sees the eliminated observations, so only damping limits steps.
    uint32_t accepted;
    double lambda = 10.0;
    for (int it = 0; it < 60; ++it, lambda *= 0.5) ASSERT_TRUE(iterate(n.sumo, lambda, &accepted));
    expect_at(best, 1e-8);
}

TEST(SumoMarginalise, CovariancesOfActiveAndEliminatedStates)
{
    Network n;
    ASSERT_TRUE(bSumoSetStateIndices(n.sumo));
    const DenseSystem d = dense_system(n.sumo);
    const Eigen::MatrixXd inv = d.H.inverse();
    ASSERT_TRUE(n.eliminate(1));
    ASSERT_TRUE(n.eliminate(0));
    ASSERT_TRUE(bSumoLevMarqIterationBranchGen(n.sumo, n.sumo->root, n.s[1], 0, 0.0, 0, kAll, kAll, nullptr, nullptr,
                                               nullptr));
    EXPECT_EQ(n.sumo->covariance_done, 1u);
    for (int i = 0; i < 5; ++i) {
        const int o = d.offset.at(n.s[i]);
        EXPECT_EQ(n.s[i]->covariance_valid, 1u);
        EXPECT_LT((dense(n.s[i]->covariance) - inv.block(o, o, 2, 2)).norm(), 1e-9) << "state " << i;
    }
}

TEST(SumoMarginalise, EliminateThenRestoreGivesBackTheInformation)
{
    Network n;
    // s4 touches s2 and s3 only, s0 touches s1 and s2: s4 can come back while s0 stays out.
    ASSERT_TRUE(n.eliminate(4));
    ASSERT_TRUE(n.eliminate(0));
    EXPECT_EQ(n.s[0]->index, 1u);
    ASSERT_TRUE(n.restore(4));
    EXPECT_EQ(n.s[0]->index, 0u);
    EXPECT_EQ(n.s[4]->status, SUMO_STATE_ACTIVE);
    EXPECT_EQ(n.sumo->elim_last, n.s[0]);
    EXPECT_EQ(n.sumo->elim_first, n.s[0]);
    ASSERT_TRUE(n.restore(0));
    EXPECT_EQ(n.sumo->elim_last, nullptr);
    EXPECT_EQ(n.sumo->root->last, n.s[0]);
    // The whole system (now held as prior) equals the original one at the same parameters.
    Network fresh;
    for (int i = 0; i < 5; ++i) set_params(fresh.s[i], params(n.s[i]));
    ASSERT_TRUE(bSumoSetStateIndices(n.sumo));
    ASSERT_TRUE(bSumoSetStateIndices(fresh.sumo));
    const DenseSystem a = dense_system(n.sumo), b = dense_system(fresh.sumo);
    for (int i = 0; i < 5; ++i) {
        const int oa = a.offset.at(n.s[i]), ob = b.offset.at(fresh.s[i]);
        EXPECT_LT((a.g.segment(oa, 2) - b.g.segment(ob, 2)).norm(), 1e-9) << "state " << i;
        for (int j = 0; j < 5; ++j)
            EXPECT_LT((a.H.block(oa, a.offset.at(n.s[j]), 2, 2) - b.H.block(ob, b.offset.at(fresh.s[j]), 2, 2)).norm(),
                      1e-9);
    }
    // Blocks are oriented by the new order.
    for (SumoStateVector *st : n.s)
        for (SumoOffdiag *k = st->row_blocks; k != nullptr; k = k->row_next) EXPECT_LT(k->row->index, k->col->index);
}

TEST(SumoMarginalise, RefusedEliminationsAndRestores)
{
    Network n;
    EXPECT_TRUE(fails_with(n.eliminate(0, 3), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(n.restore(0));  // a restore of an active state does nothing
    ASSERT_TRUE(n.eliminate(0));
    EXPECT_TRUE(fails_with(n.eliminate(0), PLX_ERROR_INCOMPATIBLE));
    // Its neighbour s1 eliminated after it: s0 must wait for s1.
    ASSERT_TRUE(n.eliminate(1));
    EXPECT_TRUE(fails_with(n.restore(0), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(n.s[0]->status, SUMO_STATE_ELIMINATED);
    // An observation whose state went cannot be restored or deleted.
    SumoObs *prior = n.s[0]->obs_eliminated;
    ASSERT_NE(prior, nullptr);
    EXPECT_TRUE(fails_with(bSumoObsRestore(n.sumo, n.ws, prior, nullptr), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(bSumoObsDelete(n.sumo, n.ws, prior, nullptr), PLX_ERROR_INCOMPATIBLE));
    // New observations cannot name an eliminated state.
    Vec z{0.0, 0.0};
    Squ N(2, 1.0);
    EXPECT_TRUE(fails_with(pSumoObsH_va(n.sumo, &z.v, &N.m, h_identity, nullptr, n.s[0], nullptr),
                           PLX_ERROR_INCOMPATIBLE));
    // An uninitialised state cannot be eliminated.
    EXPECT_TRUE(fails_with(bSumoStateEliminate(n.sumo, n.ws, n.blank(2), SUMO_ADJUST_FULL, nullptr),
                           PLX_ERROR_NOT_INITIALISED));
    // Restoring in reverse order works.
    ASSERT_TRUE(n.restore(1));
    ASSERT_TRUE(n.restore(0));
}

TEST(SumoMarginalise, BranchEliminationMarginalisesItsStates)
{
    Network n;
    // Hang a two-state branch from s3, linked to s3 and s1.
    SumoBranch *hang = pSumoBranchNewFromState(n.sumo, n.s[3]);
    SumoStateVector *h0 = n.state_at({0.0, -0.2}, hang), *h1 = n.state_at({0.1, -0.2}, hang);
    for (const auto &pair : {std::pair(h0, h1), std::pair(h1, n.s[3]), std::pair(h0, n.s[1])})
        ASSERT_NE(n.obs(h_difference, {pair.first, pair.second}, {0.3, 0.1}, 2.0), nullptr);
    const Targets best = dense_step(n.sumo);
    ASSERT_TRUE(bSumoBranchEliminate(n.sumo, n.ws, hang, SUMO_ADJUST_FULL, nullptr));
    EXPECT_EQ(n.s[3]->sub_branch, nullptr);
    EXPECT_EQ(h1->status, SUMO_STATE_ELIMINATED);
    ASSERT_TRUE(iterate(n.sumo));
    expect_at(best, 1e-9);
}

}  // namespace
