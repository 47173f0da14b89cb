// The optimiser's model: numbering, lists, blocks, copies and the failures a caller can cause.
#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

SumoObs *link(Model &m, SumoStateVector *a, SumoStateVector *b) { return m.obs(h_difference, {a, b}, {0, 0}); }

TEST(SumoModel, NumberingFollowsEliminationOrder)
{
    Model m;
    SumoBranch *root = m.sumo->root;
    SumoStateVector *r0 = m.state(2), *r1 = m.state(2), *u = m.blank(2), *r2 = m.state(2);
    SumoBranch *hang = pSumoBranchNewFromState(m.sumo, r1);
    SumoStateVector *h0 = m.state(2, hang), *h1 = m.state(2, hang);
    SumoBranch *sb = pSumoBranchNewFromBranch(m.sumo, root);
    SumoStateVector *s0 = m.state(2, sb);
    // A branch made from root now sits between root and sb: sb is numbered first.
    SumoBranch *tb = pSumoBranchNewFromBranch(m.sumo, root);
    ASSERT_EQ(root->sub, tb);
    ASSERT_EQ(tb->sub, sb);
    ASSERT_EQ(sb->parent, tb);
    SumoStateVector *t0 = m.state(2, tb);
    ASSERT_TRUE(bSumoSetStateIndices(m.sumo));
    // The uninitialised u has a sequence of its own.
    const std::vector<uint32_t> indices = {s0->index, t0->index, r0->index, h0->index, h1->index, r1->index,
                                           r2->index, u->index, root->first_index, root->last_index, hang->last_index};
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 0, 2, 6, 4}));

    using Limits = std::pair<uint32_t, uint32_t>;
    uint32_t f, l;
    auto limits = [&](Plx_Bool ok) {
        EXPECT_TRUE(ok);
        return Limits(f, l);
    };
    EXPECT_EQ(limits(bSumoGetIndexLimitsBranch(root, &f, &l)), Limits(0, 6));
    EXPECT_EQ(limits(bSumoGetIndexLimitsState(r1, &f, &l)), Limits(3, 5));
    EXPECT_EQ(limits(bSumoGetIndexLimitsState(u, &f, &l)).first, kAll);
    EXPECT_EQ(limits(bSumoGetIndexLimitsStateRange(r1, r2, &f, &l)), Limits(3, 6));
    EXPECT_TRUE(fails_with(bSumoGetIndexLimitsStateRange(r2, r0, &f, &l), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(limits(bSumoGetIndexLimitsBranch(hang, &f, &l)), Limits(3, 4));

    // Inserting before and after keeps the list order.
    SumoStateVector *b0 = pSumoStateVectorNewBefore(m.sumo, root, 1, nullptr, r0, nullptr);
    SumoStateVector *a2 = pSumoStateVectorNewAfter(m.sumo, root, 1, nullptr, r2, nullptr);
    ASSERT_TRUE(b0 && a2);
    EXPECT_EQ(root->first, b0);
    EXPECT_EQ(root->last, a2);
    EXPECT_TRUE(fails_with(pSumoStateVectorNewBefore(m.sumo, root, 1, nullptr, h0, nullptr),
                           PLX_ERROR_INCOMPATIBLE));
}

TEST(SumoModel, ObservationListsAndStateChecks)
{
    Model m;
    SumoStateVector *a = m.state(2), *b = m.state(2), *c = m.state(2);
    SumoObs *ab = link(m, a, b), *bc = link(m, b, c);
    ASSERT_TRUE(ab && bc);
    using Sizes = std::vector<uint32_t>;  // the observation counts of a, b and c
    auto sizes = [&, n = uiSumoStateVectorObsListSize] { return Sizes{n(a), n(b), n(c)}; };
    // Newest first, in the model and in each state's list.
    EXPECT_EQ(m.sumo->obs_active, bc);
    EXPECT_EQ(bc->next, ab);
    EXPECT_EQ(b->obs_active, bc);
    EXPECT_EQ(pSumoObsGetNext(bc, b), ab);
    EXPECT_EQ(pSumoObsGetPrev(ab, b), bc);
    EXPECT_TRUE(fails_with(pSumoObsGetNext(ab, c), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(sizes(), (Sizes{1, 2, 1}));

    // A state listed twice is refused and nothing is linked.
    EXPECT_TRUE(fails_with(m.obs(h_difference, {a, c, a}, {0, 0}), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(sizes(), (Sizes{1, 2, 1}));
    EXPECT_EQ(m.sumo->obs_active, bc);
    // The same through the argument form; a null slot in an array is skipped.
    Vec z{0.0, 0.0};
    Squ N(2, 1.0);
    EXPECT_EQ(pSumoObsH_va(m.sumo, &z.v, &N.m, h_difference, nullptr, c, c, nullptr), nullptr);
    SumoObs *va = pSumoObsH_va(m.sumo, &z.v, &N.m, h_difference, nullptr, c, a, nullptr);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->n_states, 2u);
    EXPECT_EQ(va->states[1], a);
    SumoObs *single = m.obs(h_difference, {nullptr, c}, {0, 0});
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(c->obs_active, single);
    EXPECT_EQ(sizes(), (Sizes{2, 2, 3}));

    // Swapping slots keeps every list walkable.
    ASSERT_TRUE(bSumoObsSwapStates(va, 0, 1));
    EXPECT_EQ(va->states[0], a);
    EXPECT_EQ(sizes(), (Sizes{2, 2, 3}));
    EXPECT_FALSE(bSumoObsSwapStates(va, 0, 2));

    // Deleting unlinks from every list.
    ASSERT_TRUE(bSumoObsDelete(m.sumo, m.ws, bc, nullptr));
    EXPECT_EQ(sizes(), (Sizes{2, 1, 2}));
    ASSERT_TRUE(bSumoObsDelete(m.sumo, m.ws, va, nullptr));
    EXPECT_EQ(sizes(), (Sizes{1, 1, 1}));
    EXPECT_EQ(c->obs_active, single);
}

TEST(SumoModel, RobustKindsAndOverwrite)
{
    Model m;
    SumoObs *o = m.obs(h_identity, {m.state(2)}, {3.0, 4.0});  // chi-squared 25 at x = 0
    ASSERT_NE(o, nullptr);
    // De-robustifying a plain observation does nothing.
    ASSERT_TRUE(bSumoObs_DeRobustify(m.sumo, o));
    EXPECT_EQ(o->kind, SUMO_OBS_H);
    // Exactly at the cutoff it stays an inlier.
    ASSERT_TRUE(bSumoObs_Robustify(m.sumo, m.ws, o, 4.0, 25.0));
    EXPECT_EQ(o->kind, SUMO_OBS_H_ROBUST);
    EXPECT_EQ(o->outlier, 0u);
    EXPECT_DOUBLE_EQ(o->chi2_offset, 0.75 * 25.0);
    EXPECT_DOUBLE_EQ(dSumoObsComputeResidual(m.sumo, m.ws, o), 25.0);
    // The cost is continuous across the cutoff: just above it, chi2/s + offset.
    ASSERT_TRUE(bSumoObs_Robustify(m.sumo, m.ws, o, 4.0, 25.0 - 1e-9));
    EXPECT_EQ(o->outlier, 1u);
    EXPECT_NEAR(dSumoObsComputeResidual(m.sumo, m.ws, o), 25.0, 1e-8);
    ASSERT_TRUE(bSumoObs_Robustify(m.sumo, m.ws, o, 4.0, 9.0));
    EXPECT_DOUBLE_EQ(dSumoObsComputeResidual(m.sumo, m.ws, o), 25.0 / 4.0 + 0.75 * 9.0);
    // Weight multiplies the cost; overwriting resets it.
    o->weight = 2.0;
    EXPECT_DOUBLE_EQ(dSumoObsComputeResidual(m.sumo, m.ws, o), 2.0 * (25.0 / 4.0 + 0.75 * 9.0));
    Vec z2{1.0, 0.0};
    m.sumo->modified = 0;
    ASSERT_TRUE(bSumoObsH_Overwrite(m.sumo, o, &z2.v, nullptr));
    EXPECT_EQ(o->weight, 1.0);
    EXPECT_EQ(m.sumo->modified, 1u);
    EXPECT_DOUBLE_EQ(dSumoObsComputeResidual(m.sumo, m.ws, o), 1.0);
    EXPECT_EQ(o->outlier, 0u);
    EXPECT_TRUE(fails_with(bSumoObsF_Overwrite(m.sumo, o, &z2.v, nullptr), PLX_ERROR_INCOMPATIBLE));
    Vec z3{1.0, 0.0, 0.0};
    EXPECT_FALSE(bSumoObsH_Overwrite(m.sumo, o, &z3.v, nullptr));
    ASSERT_TRUE(bSumoObs_DeRobustify(m.sumo, o));
    EXPECT_EQ(o->kind, SUMO_OBS_H);

    // Unknown kinds.
    o->kind = 9;
    EXPECT_TRUE(fails_with(bSumoObs_DeRobustify(m.sumo, o), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(bSumoObs_Robustify(m.sumo, m.ws, o, 4.0, 9.0), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_TRUE(fails_with(dSumoObsComputeResidual(m.sumo, m.ws, o) != SUMO_FAILED_RESIDUAL, PLX_ERROR_ILLEGAL_TYPE));
    o->kind = SUMO_OBS_H;
}

TEST(SumoModel, BranchAndStateRemovalRules)
{
    Model m;
    SumoBranch *root = m.sumo->root;
    SumoStateVector *a = m.state(2), *b = m.state(2);
    SumoBranch *sub = pSumoBranchNewFromBranch(m.sumo, root);
    SumoStateVector *s = m.state(2, sub);
    SumoObs *o = link(m, a, b);
    ASSERT_TRUE(o);

    EXPECT_TRUE(fails_with(bSumoBranchDelete(m.sumo, sub), PLX_ERROR_INCOMPATIBLE));
    EXPECT_EQ(root->sub, sub);
    // Observations, parameters or a hanging branch keep a state.
    EXPECT_TRUE(fails_with(bSumoStateDelete(m.sumo, m.ws, a, nullptr), PLX_ERROR_INCOMPATIBLE));
    EXPECT_FALSE(bSumoStateDelete(m.sumo, m.ws, s, nullptr));
    ASSERT_TRUE(bSumoStateVectorUninit(m.sumo, s, nullptr));
    SumoBranch *hang = pSumoBranchNewFromState(m.sumo, s);
    ASSERT_NE(hang, nullptr);
    EXPECT_EQ(pSumoBranchNewFromState(m.sumo, s), nullptr);
    EXPECT_FALSE(bSumoStateDelete(m.sumo, m.ws, s, nullptr));
    ASSERT_TRUE(bSumoBranchDelete(m.sumo, hang));
    EXPECT_EQ(s->sub_branch, nullptr);
    ASSERT_TRUE(bSumoStateDelete(m.sumo, m.ws, s, nullptr));
    EXPECT_EQ(sub->first, nullptr);
    ASSERT_TRUE(bSumoBranchDelete(m.sumo, sub));
    EXPECT_EQ(root->sub, nullptr);

    // A branch of unknown kind is refused and left in place.
    SumoBranch *odd = pSumoBranchNewFromBranch(m.sumo, root);
    odd->kind = 7;
    EXPECT_TRUE(fails_with(bSumoBranchDelete(m.sumo, odd), PLX_ERROR_ILLEGAL_TYPE));
    EXPECT_EQ(root->sub, odd);
    odd->kind = SUMO_BRANCH_FROM_BRANCH;

    // An observation on an uninitialised state is skipped by the solver and cannot be
    // eliminated.
    ASSERT_TRUE(bSumoStateVectorUninit(m.sumo, b, nullptr));
    EXPECT_TRUE(fails_with(bSumoObsEliminate(m.sumo, m.ws, o, nullptr), PLX_ERROR_NOT_INITIALISED));
    EXPECT_EQ(m.sumo->obs_active, o);
    EXPECT_EQ(o->eliminated, 0u);
    // Deleting an observation frees its state to be deleted too.
    ASSERT_TRUE(bSumoObsDelete(m.sumo, m.ws, o, nullptr));
    ASSERT_TRUE(bSumoStateDelete(m.sumo, m.ws, b, nullptr));
    EXPECT_EQ(root->last, a);
}

TEST(SumoModel, OffDiagonalBlocksAreSortedAndSkipEmptyStates)
{
    Model m;
    SumoBranch *root = m.sumo->root;
    SumoStateVector *a = m.state(2), *b = m.state(3), *c = m.state(2);
    SumoStateVector *fixed = m.state(0);
    // h_identity measures the first state, so z takes that state's dimension.
    ASSERT_NE(m.obs(h_identity, {c, fixed, a}, {0, 0}), nullptr);
    ASSERT_NE(m.obs(h_identity, {b, a}, {0, 0, 0}), nullptr);
    uint32_t f, l;
    ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(m.sumo, root, &f, &l));
    EXPECT_EQ(std::make_pair(f, l), std::make_pair(0u, kAll));
    // a is first in order: it is the row of both blocks, sorted by column index.
    ASSERT_NE(a->row_blocks, nullptr);
    EXPECT_EQ(a->row_blocks->col, b);
    EXPECT_EQ(a->row_blocks->M.rows, 2u);
    EXPECT_EQ(a->row_blocks->M.cols, 3u);
    ASSERT_NE(a->row_blocks->row_next, nullptr);
    EXPECT_EQ(a->row_blocks->row_next->col, c);
    EXPECT_EQ(a->row_blocks->row_next->row_next, nullptr);
    EXPECT_EQ(fixed->row_blocks, nullptr);
    EXPECT_EQ(fixed->col_blocks, nullptr);
    EXPECT_EQ(b->col_blocks, a->row_blocks);
    SumoOffdiag *found = nullptr;
    ASSERT_TRUE(bSumoOffdiagSearchGen(m.sumo, a, c, 0, nullptr, nullptr, &found));
    EXPECT_EQ(found, a->row_blocks->row_next);
    ASSERT_TRUE(bSumoOffdiagSearchGen(m.sumo, b, c, 0, nullptr, nullptr, &found));
    EXPECT_EQ(found, nullptr);
    ASSERT_TRUE(bSumoOffdiagSearchGen(m.sumo, a, fixed, 1, nullptr, nullptr, &found));
    EXPECT_EQ(found, nullptr);

    // Moving a to the end turns it into the column of both blocks (transposed).
    a->row_blocks->M.data[1] = 5.0;  // element (0, 1) of the a-b block
    ASSERT_TRUE(bSumoStateVectorMoveBranch(m.sumo, m.ws, a, root));
    EXPECT_EQ(root->last, a);
    EXPECT_GT(a->index, c->index);
    EXPECT_EQ(a->row_blocks, nullptr);
    ASSERT_NE(b->row_blocks, nullptr);
    EXPECT_EQ(b->row_blocks->col, a);
    EXPECT_EQ(b->row_blocks->M.rows, 3u);
    EXPECT_EQ(b->row_blocks->M.data[1 * 2 + 0], 5.0);  // now element (1, 0)
    EXPECT_EQ(c->row_blocks->col, a);
    int in_a = 0;
    for (SumoOffdiag *k = a->col_blocks; k != nullptr; k = k->col_next, ++in_a) EXPECT_EQ(k->col, a);
    EXPECT_EQ(in_a, 2);
    // A state cannot be moved under itself.
    SumoBranch *hang = pSumoBranchNewFromState(m.sumo, b);
    EXPECT_TRUE(fails_with(bSumoStateVectorMoveBranch(m.sumo, m.ws, b, hang), PLX_ERROR_INCOMPATIBLE));
}

void *copy_int(void *p)
{
    int *c = static_cast<int *>(std::malloc(sizeof(int)));
    if (c != nullptr) *c = *static_cast<int *>(p);
    return c;
}

TEST(SumoModel, CopyRebuildsTreeObservationsAndUserData)
{
    Model m;
    SumoStateVector *a = m.state(2), *b = m.state(2);
    SumoBranch *hang = pSumoBranchNewFromState(m.sumo, b);
    SumoStateVector *h = m.state(2, hang);
    m.blank(1);
    a->x.v.data[0] = 1.5;
    a->x.label = 17;
    a->A.data[0] = 2.0;
    a->x.user_data = std::malloc(sizeof(int));
    *static_cast<int *>(a->x.user_data) = 42;
    a->x.user_free = std::free;
    a->x.user_copy = copy_int;
    SumoObs *o1 = link(m, a, h), *o2 = link(m, h, b);
    ASSERT_TRUE(o1 && o2);
    ASSERT_TRUE(bSumoObs_Robustify(m.sumo, m.ws, o2, 3.0, 2.0));
    o1->numeric_jacobians = 1;
    o1->z.label = 5;

    SumoPtr c{pSumoCopy(m.sumo, nullptr, nullptr, nullptr)};
    ASSERT_NE(c, nullptr);
    SumoStateVector *ca = c->root->first;
    ASSERT_NE(ca, nullptr);
    SumoStateVector *cb = ca->next;
    ASSERT_NE(cb, nullptr);
    ASSERT_NE(cb->sub_branch, nullptr);
    SumoStateVector *ch = cb->sub_branch->first;
    EXPECT_EQ(cb->next->status, SUMO_STATE_UNINITIALISED);
    EXPECT_EQ(std::make_tuple(ca->x.v.data[0], ca->x.label, ca->A.data[0]), std::make_tuple(1.5, 17, 2.0));
    ASSERT_NE(ca->x.user_data, a->x.user_data);
    EXPECT_EQ(*static_cast<int *>(ca->x.user_data), 42);
    // Same observation order, on the copied states, with their settings.
    SumoObs *c2 = c->obs_active, *c1 = c2->next;
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(std::make_tuple(c1->states[0], c1->states[1], c1->numeric_jacobians, c1->z.label),
              std::make_tuple(ca, ch, 1u, 5));
    EXPECT_EQ(std::make_pair(c2->kind, c2->chi2_cutoff), std::make_pair(SUMO_OBS_H_ROBUST, 2.0));
    EXPECT_EQ(uiSumoStateVectorObsListSize(ch), 2u);
    ASSERT_TRUE(bSumoSetStateIndices(m.sumo));
    ASSERT_TRUE(bSumoSetStateIndices(c.get()));
    EXPECT_EQ(std::make_pair(ch->index, cb->index), std::make_pair(h->index, b->index));

    // Owned user data that cannot be copied stops the copy.
    a->x.user_copy = nullptr;
    EXPECT_TRUE(fails_with(pSumoCopy(m.sumo, nullptr, nullptr, nullptr), PLX_ERROR_INCOMPATIBLE));
    a->x.user_copy = copy_int;
}

TEST(SumoModel, MemoryStackRecordsAndClones)
{
    Plx_MemoryStack *ms = plx_memory_stack_form(nullptr, 0, 1 << 16);
    ASSERT_NE(ms, nullptr);
    {
        Model m;
        SumoStateVector *a = m.blank(3, nullptr, ms), *b = m.blank(3, nullptr, ms);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->owned, 0u);
        Vec x0{1.0, 2.0, 3.0};
        ASSERT_TRUE(bSumoStateVectorInit(m.sumo, a, &x0.v));
        ASSERT_TRUE(bSumoStateVectorInit(m.sumo, b, nullptr));
        EXPECT_EQ(a->x.v.data[2], 3.0);
        Vec z{0.0, 0.0, 0.0};
        Squ N(3, 1.0);
        SumoObs *o = pSumoObsH_va(m.sumo, &z.v, &N.m, h_difference, ms, a, b, nullptr);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->owned, 0u);
        Vec wrong{1.0};
        EXPECT_TRUE(fails_with(bSumoStateVectorInit(m.sumo, b, &wrong.v), PLX_ERROR_INCOMPATIBLE));

        // A clone loses its observations and points at what it clones, through clones.
        SumoStateVector *c = m.state(3);
        ASSERT_TRUE(bSumoStateVectorInitClone(m.sumo, m.ws, b, a, nullptr));
        EXPECT_EQ(b->x.type, SUMO_TYPE_CLONE);
        EXPECT_EQ(b->x.user_data, a);
        EXPECT_EQ(b->obs_active, nullptr);
        EXPECT_EQ(a->obs_active, nullptr);
        EXPECT_EQ(b->x.v.data[0], 0.0);
        ASSERT_TRUE(bSumoStateVectorInitClone(m.sumo, m.ws, c, b, nullptr));
        EXPECT_EQ(c->x.user_data, a);
    }
    plx_memory_stack_free(ms);
}

}  // namespace
