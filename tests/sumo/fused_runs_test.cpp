// Information built from fused kernels on many jobs: jobs with nothing of their own to do take
// whole runs of an owner's observations and sum them, and the owner adds those sums. The blocks
// must have the same bits whichever job summed what, with runs cut by declined observations,
// observations without a kernel, a change of states and robust decisions.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "sumo/fused_kernels.hpp"
#include "sumo_test_util.hpp"

using namespace sumo_test;

namespace {

struct Point {
    double x;
    bool decline;  // the kernel declines it, so the general path takes it
};

// h = sum over the states of p_0 + p_1 x + p_2 x^2 ... (each state a polynomial in x).
void jacobian_row(SumoStateVector **s, uint32_t n_states, double x, double *h, std::vector<double> &j)
{
    *h = 0;
    j.clear();
    for (uint32_t k = 0; k < n_states; ++k) {
        double power = 1;
        for (uint32_t i = 0; i < s[k]->x.v.rows; ++i, power *= x) {
            *h += s[k]->x.v.data[i] * power;
            j.push_back(power);
        }
    }
}

Plx_Bool h_poly(Sumo *, SumoWorkspace *, SumoStateVector **s, uint32_t n_states, const SumoVector *z, Plx_Vector *h,
                Plx_Matrix **J)
{
    std::vector<double> row;
    jacobian_row(s, n_states, static_cast<const Point *>(z->user_data)->x, &h->data[0], row);
    for (uint32_t k = 0, at = 0; k < n_states; at += s[k]->x.v.rows, ++k)
        if (J != nullptr && J[k] != nullptr) std::memcpy(J[k]->data, &row[at], sizeof(double) * s[k]->x.v.rows);
    return PLX_TRUE;
}

// The same function with no kernel attached.
std::atomic<int> g_plain_calls{0};
Plx_Bool h_poly_plain(Sumo *sumo, SumoWorkspace *ws, SumoStateVector **s, uint32_t n, const SumoVector *z,
                      Plx_Vector *h, Plx_Matrix **J)
{
    ++g_plain_calls;
    return h_poly(sumo, ws, s, n, z, h, J);
}

std::mutex g_threads_mutex;
std::set<std::thread::id> g_kernel_threads;

sumo::FusedResult poly_kernel(SumoStateVector **s, uint32_t n_states, const SumoVector *z, const double *info,
                              uint32_t, double *chi2, double *jtnj, double *jtnr)
{
    {
        std::lock_guard<std::mutex> lock(g_threads_mutex);
        g_kernel_threads.insert(std::this_thread::get_id());
    }
    const Point *p = static_cast<const Point *>(z->user_data);
    if (p->decline) return sumo::FusedResult::declined;
    double h;
    std::vector<double> j;
    jacobian_row(s, n_states, p->x, &h, j);
    const double r = z->v.data[0] - h, w = info[0];
    *chi2 = w * r * r;
    if (jtnj != nullptr)
        for (size_t a = 0; a < j.size(); ++a) {
            jtnr[a] = w * j[a] * r;
            for (size_t b = 0; b < j.size(); ++b) jtnj[a * j.size() + b] = w * j[a] * j[b];
        }
    return sumo::FusedResult::done;
}

// A model of a cubic and an offset: thousands of kernel observations of the cubic (some robust
// outliers), with a declined one, one without a kernel, one of both states and one that also
// has a state not initialised (left out) now and then. The cubic owns them all (several owners
// would each sum into blocks of their own, in an order that depends on the split).
struct Model {
    SumoPtr sumo;
    SumoStateVector *cubic, *offset, *dormant;
    std::vector<Point> points;

    Model(const ThreadHostInterface *host, double nan_at = -1) : sumo(pSumoForm(nullptr, host))
    {
        const sumo::FusedPair pair{h_poly, poly_kernel};
        EXPECT_TRUE(sumo::attach_fused_kernels(sumo.get(), &pair, 1, "test"));
        cubic = pSumoStateVectorNew(sumo.get(), sumo->root, 4, nullptr, nullptr);
        offset = pSumoStateVectorNew(sumo.get(), sumo->root, 1, nullptr, nullptr);
        dormant = pSumoStateVectorNew(sumo.get(), sumo->root, 1, nullptr, nullptr);
        Vec c0{0.5, -1.0, 0.25, 0.01}, o0{0.3};
        EXPECT_TRUE(bSumoStateVectorInit(sumo.get(), cubic, &c0.v));
        EXPECT_TRUE(bSumoStateVectorInit(sumo.get(), offset, &o0.v));
        const int n = 12000;
        points.resize(n);
        for (int i = 0; i < n; ++i) {
            const double x = (i % 1000) * 0.004 - 2.0;
            points[size_t(i)] = {x, i % 97 == 50};
            const bool both = i % 389 == 200, left_out = i % 53 == 20;
            Vec z{0.3 + 1.7 * x - 0.2 * x * x + (i % 7 == 0 ? 3.0 : 0.1 * std::sin(i))};
            if (i == int(nan_at)) z.v.data[0] = NAN;
            Squ info(1, 4.0);
            SumoHFunction h = i % 211 == 100 ? h_poly_plain : h_poly;
            SumoObs *o = i % 3 == 0 ? pSumoObsHRobust_va(sumo.get(), &z.v, &info.m, h, 10.0, 9.0, nullptr, cubic,
                                                         both ? offset : left_out ? dormant : nullptr, nullptr)
                                    : pSumoObsH_va(sumo.get(), &z.v, &info.m, h, nullptr, cubic,
                                                   both ? offset : left_out ? dormant : nullptr, nullptr);
            EXPECT_NE(o, nullptr);
            o->z.user_data = &points[size_t(i)];
        }
    }
    bool build(const ThreadHostInterface *host)
    {
        return bSumoBuildInformationBlocksBranch(sumo.get(), sumo->root, 1, 0, 1, host) != 0;
    }
    // Every number the build wrote: both states' work copies and the block between them.
    std::vector<double> blocks() const
    {
        std::vector<double> all;
        for (const SumoStateVector *s : {cubic, offset}) {
            const uint32_t n = s->x.v.rows;
            all.insert(all.end(), s->A_work.data, s->A_work.data + n * n);
            all.insert(all.end(), s->b_work.data, s->b_work.data + n);
        }
        for (const SumoOffdiag *k = cubic->row_blocks; k != nullptr; k = k->row_next)
            all.insert(all.end(), k->M_work.data, k->M_work.data + k->M.rows * k->M.cols);
        return all;
    }
};

TEST(SumoFusedRuns, SameBitsWhicheverJobSummedARun)
{
    std::vector<double> reference;
    for (const uint32_t jobs : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(jobs);
        const JobsHost host(jobs);
        Model model(host.table);
        g_kernel_threads.clear();
        g_plain_calls = 0;
        // Twice: the second build reuses the storage of the first.
        for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(model.build(host.table));
        const std::vector<double> got = model.blocks();
        ASSERT_GT(got.size(), 20u);
        if (jobs == 0) reference = got;
        ASSERT_EQ(got.size(), reference.size());
        EXPECT_EQ(std::memcmp(got.data(), reference.data(), sizeof(double) * got.size()), 0);
        EXPECT_GT(g_plain_calls, 0);
        if (jobs >= 2) {
            EXPECT_GE(g_kernel_threads.size(), 2u) << "the kernels were not shared";
        }
        // A residual that is not a number fails the build on any job count, also when it lies
        // in a run that a helper takes (near the end of the list).
        Model broken(host.table, 11900);
        EXPECT_FALSE(broken.build(host.table));
        vThreadedWorkerPoolFree();
    }
}

}  // namespace
