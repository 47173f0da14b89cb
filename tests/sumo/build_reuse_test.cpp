// After a rejected step the optimiser reuses its previous build of the whole model instead of
// evaluating every observation again. Reuse must be invisible: every iteration gives the same
// bits as when each build is made afresh (forced here by marking the model modified, which
// only makes the optimiser recompute what it would reuse), and anything that changes the
// model between iterations is picked up.
#include <cstring>

#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

// z_i = a exp(b t_i) + c at t_i = i / 4: nonlinear enough that steps from far away overshoot.
Plx_Bool h_exp(Sumo *, SumoWorkspace *, SumoStateVector **states, uint32_t, const SumoVector *z, Plx_Vector *h,
               Plx_Matrix **jacobians)
{
    const double *x = states[0]->x.v.data;
    for (uint32_t i = 0; i < z->v.rows; ++i) {
        const double t = 0.25 * i, e = std::exp(x[1] * t);
        if (h != nullptr) h->data[i] = x[0] * e + x[2];
        if (jacobians != nullptr && jacobians[0] != nullptr) {
            double *J = jacobians[0]->data + 3 * i;
            J[0] = e, J[1] = x[0] * t * e, J[2] = 1.0;
        }
    }
    return PLX_TRUE;
}

// A curve through 24 samples and a second state tied to it.
struct Curve : Model {
    SumoStateVector *curve = state_at({0.2, -1.0, 3.0}), *tied = state_at({1.0, 1.0, 1.0});
    std::vector<double> zs;

    Curve()
    {
        for (int i = 0; i < 24; ++i) zs.push_back(2.0 * std::exp(0.7 * 0.25 * i) + 0.5 + 0.01 * std::sin(3.0 * i));
        add_curve_obs(zs);
        EXPECT_NE(obs(h_difference, {curve, tied}, {0, 0, 0}, 4.0), nullptr);
    }
    void add_curve_obs(const std::vector<double> &z) { EXPECT_NE(obs(h_exp, {curve}, z, 100.0), nullptr); }
    std::vector<double> all_params() const
    {
        std::vector<double> x;
        for (SumoStateVector *s = sumo->root->first; s != nullptr; s = s->next)
            x.insert(x.end(), s->x.v.data, s->x.v.data + s->x.v.rows);
        return x;
    }
    void set_all_params(const std::vector<double> &x)
    {
        std::size_t at = 0;
        for (SumoStateVector *s = sumo->root->first; s != nullptr; s = s->next)
            for (uint32_t k = 0; k < s->x.v.rows; ++k) s->x.v.data[k] = x[at++];
    }
};

// One iteration's outcome, compared bit for bit: accepted, reduction, cost and every parameter.
using Outcome = std::vector<double>;

bool same_bits(const Outcome &a, const Outcome &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

Outcome step(Curve &m, double lambda, bool fresh = false)
{
    uint32_t first = 0, last = 0, accepted = 0;
    double reduction = 0.0;
    EXPECT_TRUE(bSumoCreateOffdiagBlocksBranch(m.sumo, m.sumo->root, &first, &last));
    if (fresh) m.sumo->modified = 1;
    EXPECT_TRUE(bSumoLevMarqIterationBranchGen(m.sumo, m.sumo->root, nullptr, 1, lambda, SUMO_DAMP_ADDITIVE, first,
                                               last, &accepted, &reduction, nullptr));
    Outcome o = {double(accepted), reduction, m.sumo->residual};
    const std::vector<double> x = m.all_params();
    o.insert(o.end(), x.begin(), x.end());
    return o;
}

// The tracker's loop: lambda down after an accepted step, up after a rejected one.
std::vector<Outcome> descend(Curve &m, double &lambda, bool fresh, bool until_rejected)
{
    std::vector<Outcome> steps;
    for (int it = 0; it < 30; ++it) {
        steps.push_back(step(m, lambda, fresh));
        const bool accepted = steps.back()[0] != 0.0;
        lambda *= accepted ? 0.1 : 10.0;
        if (until_rejected && !accepted) break;
    }
    return steps;
}

TEST(SumoBuildReuse, RejectedStepsGiveTheSameBitsAsFreshBuilds)
{
    // Accepted steps move the parameters, so reuse after them would show here too.
    Curve a, b;
    double la = 1e-6, lb = 1e-6;
    const std::vector<Outcome> reused = descend(a, la, false, false), fresh = descend(b, lb, true, false);
    int rejections = 0;
    for (const Outcome &o : reused) rejections += o[0] == 0.0;
    ASSERT_GE(rejections, 3);  // the case exercises reuse
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t i = 0; i < reused.size(); ++i) EXPECT_TRUE(same_bits(reused[i], fresh[i])) << "iteration " << i;
}

TEST(SumoBuildReuse, ChangesAfterARejectionArePickedUp)
{
    // Iterate until a step is rejected, change the model, iterate once more: the step must
    // be the one a new model with the change, at the same parameters, takes first.
    using Change = void (*)(Curve &);
    const Change changes[] = {
        // A new observation.
        [](Curve &m) { m.add_curve_obs(std::vector<double>(m.zs.rbegin(), m.zs.rend())); },
        // A new state with an observation tying it in.
        [](Curve &m) { EXPECT_NE(m.obs(h_difference, {m.tied, m.state_at({0.5, 0.5, 0.5})}, {0, 0, 0}), nullptr); },
    };
    for (const Change change : changes) {
        Curve m;
        double lambda = 1e-6;
        ASSERT_EQ(descend(m, lambda, false, true).back()[0], 0.0);
        change(m);
        const std::vector<double> x = m.all_params();
        const Outcome after = step(m, lambda);
        Curve fresh;
        change(fresh);
        fresh.set_all_params(x);
        EXPECT_TRUE(same_bits(after, step(fresh, lambda)));
    }
}

}  // namespace
