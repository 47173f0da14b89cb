// The joint homography optimiser: the pixel-match, homography, constraint and angle functions
// against central differences and known values; state initialisation and the motion prior;
// block building; and whole levels on synthetic frames related by known homographies.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "plano/sumo_states.h"
#include "plano/track.h"
#include "plano/track_homography.h"
#include "central_differences.hpp"
#include "test_host.hpp"
#include "track/pixel_match_fused.hpp"
#include "track_test_util.hpp"

namespace {

using namespace track_test;
using plano_test::HostPtr;
void free_sumo(Sumo *s) { vSumoFree(s, nullptr); }
using SumoPtr = plano_test::Owned<Sumo, free_sumo>;

// A bit mask with every bit set except those listed as (row, column).
Image mask_without(int32_t h, int32_t w, std::initializer_list<std::pair<int32_t, int32_t>> cleared)
{
    Image mask(plx_image_form_gen_b(nullptr, h, w));
    const double one = 1.0;
    plx_image_fill_const(mask.get(), &one);
    for (auto [r, c] : cleared) plx_image_set_bit(mask.get(), r, c, 0);
    return mask;
}

SumoStateVector *make_state(Sumo *sumo, std::vector<double> x, int32_t type)
{
    SumoStateVector *s = pSumoStateVectorNew(sumo, sumo->root, uint32_t(x.size()), nullptr, nullptr);
    Plx_Vector v;
    plx_vec_form_data(&v, uint32_t(x.size()), x.data());
    EXPECT_TRUE(bSumoStateVectorInit(sumo, s, &v));
    s->x.type = type;
    return s;
}

// A measurement vector over the caller's values, with the user data its function reads.
SumoVector sumo_vector(double *values, uint32_t rows, void *user_data)
{
    SumoVector v{};
    plx_vec_form_data(&v.v, rows, values);
    v.user_data = user_data;
    return v;
}

// A smooth, non-periodic texture in [0.1, 0.9].
double texture(double x, double y)
{
    return 0.5 + 0.15 * std::sin(0.31 * x + 0.2 * y) + 0.12 * std::cos(0.23 * y - 0.11 * x + 1.0) +
           0.1 * std::sin(0.47 * x) * std::cos(0.39 * y) + 0.08 * std::sin(0.13 * x + 0.61 * y);
}

// Float image sampling the texture at pixel centres (channel k shifted by 7k pixels).
Image float_image(int32_t h, int32_t w, Plx_ImageFormat format)
{
    return make(format, PLX_TYPE_FLOAT, h, w,
                            [](int32_t r, int32_t c, int k) { return texture(c + 0.5 + 7.0 * k, r + 0.5 - 3.0 * k); });
}

// One pixel-match set-up: a Sumo with a homography state (and illumination), a block over a
// float search image.
struct PixelCase {
    SumoPtr sumo{pSumoForm(nullptr, nullptr)};
    Image search, mask;
    Scratch gradient_x, gradient_y;
    std::vector<float> positions;
    TrackPixelBlock block{};
    SumoStateVector *states[2] = {nullptr, nullptr};
    Plx_Vector z{};
    uint32_t channels = 1;

    PixelCase(Plx_ImageFormat format, std::vector<double> params, int32_t type, double zh)
    {
        search = float_image(16, 16, format);
        channels = format == PLX_FORMAT_GREY ? 1 : 3;
        for (int y = 2; y <= 6; y += 2)
            for (int x = 2; x <= 7; ++x) positions.insert(positions.end(), {x + 0.5f, y + 0.5f});
        const uint32_t n = uint32_t(positions.size() / 2);
        block = {zh, float(zh), search.get(), nullptr, positions.data(), n, nullptr, nullptr};
        states[0] = make_state(sumo.get(), std::move(params), type);
        states[1] = make_state(sumo.get(), {1.2, 0.1}, 0);
        plx_vec_form(&z, block.no_pixels * channels);
        for (uint32_t i = 0; i < z.rows; ++i) z.data[i] = 0.4 + 0.01 * i;
    }
    ~PixelCase() { plx_vec_free(&z); }
    // Gives the block the search image's central-difference gradients (after any mask).
    void use_gradients()
    {
        ASSERT_TRUE(bTrackSearchGradients(search.get(), mask.get(), &gradient_x, &gradient_y));
        block.search_gradient_x = &gradient_x;
        block.search_gradient_y = &gradient_y;
    }
    // Sends pixel 0 past the right edge and clears the search pixel under pixel 2: (4.5, 2.5)
    // reads cell (4, 2), pixel 3 cell (5, 2).
    void drop_pixels()
    {
        positions[0] = 15.6f;
        mask = mask_without(16, 16, {{3, 4}});
        block.search_mask = mask.get();
    }
    SumoVector zvec() { return sumo_vector(z.data, z.rows, &block); }
};

// An h function's outputs: m predictions, the Jacobians of an n-parameter homography state and
// of the illumination state.
struct HOutputs {
    Plx_Vector h{};
    Plx_Matrix J0{}, J1{};
    Plx_Matrix *J[2] = {&J0, &J1};
    HOutputs(uint32_t m, uint32_t n) { plx_vec_form(&h, m), plx_mat_form(&J0, m, n), plx_mat_form(&J1, m, 2); }
    ~HOutputs() { plx_vec_free(&h), plx_mat_free(&J0), plx_mat_free(&J1); }
};

// Central differences of an h function against its analytic Jacobians, for every state.
void expect_jacobians(SumoHFunction f, SumoStateVector **states, uint32_t n_states, const SumoVector &z,
                      double step, double tolerance)
{
    const uint32_t m = z.v.rows;
    std::vector<Plx_Matrix> J(n_states);
    std::vector<Plx_Matrix *> Jp(n_states);
    for (uint32_t s = 0; s < n_states; ++s) {
        plx_mat_form(&J[s], m, states[s]->x.v.rows);
        Jp[s] = &J[s];
    }
    Plx_Vector h{};
    plx_vec_form(&h, m);
    ASSERT_TRUE(f(nullptr, nullptr, states, n_states, &z, &h, Jp.data()));
    auto value = [&] {
        EXPECT_TRUE(f(nullptr, nullptr, states, n_states, &z, &h, nullptr));
        return std::vector<double>(h.data, h.data + m);
    };
    for (uint32_t s = 0; s < n_states; ++s) {
        SCOPED_TRACE("state " + std::to_string(s));
        plano_test::expect_central_differences(
            value, states[s]->x.v.data, states[s]->x.v.rows,
            [&](size_t r, size_t k) { return J[s].data[r * J[s].cols + k]; }, step, tolerance, true);
    }
    for (auto &j : J) plx_mat_free(&j);
    plx_vec_free(&h);
}

double residual(Sumo *sumo, SumoObs *obs)
{
    plano_test::Owned<SumoWorkspace, vSumoWorkspaceFree> ws(pSumoWorkspaceForm(nullptr));
    return dSumoObsComputeResidual(sumo, ws.get(), obs);
}

struct PixelFunction {
    const char *name;
    SumoHFunction f;
    Plx_ImageFormat format;
    std::vector<double> params;  // at zh 2: the warp moves every pixel by about (0.3, 0.35)
    int32_t type;
};

std::vector<PixelFunction> pixel_functions()
{
    const std::vector<double> affine = {1.0, 0.01, 0.15, -0.008, 1.0, 0.175};
    const std::vector<double> proj = {1.0, 0.01, 0.15, -0.008, 1.0, 0.175, 0.0004, -0.0003, 1.0};
    return {
        {"affine", bPixelMatchAffineH, PLX_FORMAT_GREY, affine, TRACK_STATE_AFFINE},
        {"proj", bPixelMatchProjH, PLX_FORMAT_GREY, proj, TRACK_STATE_PROJ},
        {"translate", bPixelMatchTranslateH, PLX_FORMAT_GREY, {0.15, 0.175}, TRACK_STATE_TRANSLATE},
        {"trs", bPixelMatchTransRotScaleH, PLX_FORMAT_GREY, {1.0, 0.15, 0.004, 0.175}, TRACK_STATE_TRANS_ROT_SCALE},
        {"ts", bPixelMatchTransScaleH, PLX_FORMAT_GREY, {1.003, 0.15, 0.175}, TRACK_STATE_TRANS_SCALE},
        {"affine rgb", bPixelMatchAffineRGBH, PLX_FORMAT_RGB, affine, TRACK_STATE_AFFINE},
        {"proj rgba", bPixelMatchProjRGBH, PLX_FORMAT_RGBA, proj, TRACK_STATE_PROJ},
        {"translate rgb", bPixelMatchTranslateRGBH, PLX_FORMAT_RGB, {0.15, 0.175}, TRACK_STATE_TRANSLATE},
    };
}

// On one block, for every pixel-match function: the Jacobians against central differences,
// with and without the illumination state (without it the prediction is the plain
// interpolation); gradient images leave the prediction alone and give the derivatives, known
// values for a translation; pixels leaving the image or the mask contribute nothing.
TEST(TrackHomogPixelMatch, PredictionsAndJacobiansOfEveryFunction)
{
    for (const PixelFunction &pf : pixel_functions()) {
        SCOPED_TRACE(pf.name);
        PixelCase pc(pf.format, pf.params, pf.type, 2.0);
        SumoVector z = pc.zvec();
        const uint32_t m = z.v.rows, n = pc.states[0]->x.v.rows, C = pc.channels;
        expect_jacobians(pf.f, pc.states, 2, z, 2e-4, 5e-3);
        expect_jacobians(pf.f, pc.states, 1, z, 2e-4, 5e-3);

        HOutputs plain(m, n), out(m, n);
        ASSERT_TRUE(pf.f(nullptr, nullptr, pc.states, 2, &z, &plain.h, nullptr));
        pc.use_gradients();
        ASSERT_TRUE(pf.f(nullptr, nullptr, pc.states, 2, &z, &out.h, out.J));
        for (uint32_t r = 0; r < m; ++r) EXPECT_EQ(out.h.data[r], plain.h.data[r]) << "row " << r;
        if (pf.type == TRACK_STATE_TRANSLATE) {
            // Translation (0.15, 0.175) at zh 2 with gain 1.2 and offset 0.1 moves pixel 0 at
            // (2.5, 2.5) to (2.8, 2.85): cell (2, 2), fractions (0.3, 0.35). The prediction is 1.2
            // times the bilinear value plus 0.1; the derivatives are the interpolated central
            // differences, J = 1.2 * 2 * (gx, gy), per channel. On a smooth texture they are
            // close to the interpolant's own derivatives.
            expect_jacobians(pf.f, pc.states, 2, z, 2e-4, 5e-2);
            auto at = [&](int r, int c, uint32_t k) {
                return double(static_cast<float *>(plx_image_row(pc.search.get(), r))[c * C + k]);
            };
            const double fx = 0.3, fy = 0.35;
            for (uint32_t k = 0; k < C; ++k) {
                auto value = [&](int r, int c) { return at(r, c, k); };
                auto gx = [&](int r, int c) { return (at(r, c + 1, k) - at(r, c - 1, k)) / 2; };
                auto gy = [&](int r, int c) { return (at(r + 1, c, k) - at(r - 1, c, k)) / 2; };
                auto lerp = [&](auto g) {
                    return (1 - fy) * ((1 - fx) * g(2, 2) + fx * g(2, 3)) + fy * ((1 - fx) * g(3, 2) + fx * g(3, 3));
                };
                EXPECT_NEAR(plain.h.data[k], 1.2 * lerp(value) + 0.1, 1e-5) << "channel " << k;
                EXPECT_NEAR(out.J0.data[k * 2 + 0], 1.2 * 2.0 * lerp(gx), 1e-5) << "channel " << k;
                EXPECT_NEAR(out.J0.data[k * 2 + 1], 1.2 * 2.0 * lerp(gy), 1e-5) << "channel " << k;
            }
        }

        // Without gradient images again, pixel 1 lands left of the image too: pixels 0 to 2 are
        // dropped, pixel 3 is not.
        pc.block.search_gradient_x = pc.block.search_gradient_y = nullptr;
        pc.drop_pixels();
        pc.positions[2] = -0.4f;
        std::fill_n(out.J0.data, m * n, 99.0);
        std::fill_n(out.J1.data, m * 2, 99.0);
        ASSERT_TRUE(pf.f(nullptr, nullptr, pc.states, 2, &z, &out.h, out.J));
        for (uint32_t r = 0; r < 4 * C; ++r) {
            if (r >= 3 * C) {
                EXPECT_NE(out.h.data[r], z.v.data[r]);
                EXPECT_EQ(out.J1.data[2 * r + 1], 1.0);
                continue;
            }
            EXPECT_EQ(out.h.data[r], z.v.data[r]) << "row " << r;
            for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(out.J0.data[r * n + k], 0.0);
            EXPECT_EQ(std::tuple(out.J1.data[2 * r], out.J1.data[2 * r + 1]), std::tuple(0.0, 0.0));
        }
    }
}

// Central differences inside, one-sided at the image edges and next to cleared mask bits,
// zero with no usable neighbour; gradient images that do not fit the search image fail.
TEST(TrackHomogPixelMatch, SearchGradientsAtEdgesAndMasks)
{
    const float v[3][4] = {{1, 2, 4, 8}, {0, 3, 9, 27}, {5, 5, 6, 1}};
    Image im = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 3, 4, [&](int32_t r, int32_t c, int) { return v[r][c]; });
    Image mask = mask_without(3, 4, {{1, 2}});
    // x and y gradients. Pixel (1, 2) is cleared: its own gradients are 0, its neighbours
    // take the one-sided difference away from it, or 0 without one.
    const float masked[2][3][4] = {{{1, 1.5f, 3, 4}, {3, 3, 0, 0}, {0, 0.5f, -2, -5}},
                                   {{-1, 1, 0, 19}, {2, 1.5f, 0, -3.5f}, {5, 2, 0, -26}}};
    const float unmasked[2][3][4] = {{{1, 1.5f, 3, 4}, {3, 4.5f, 12, 18}, {0, 0.5f, -2, -5}},
                                     {{-1, 1, 5, 19}, {2, 1.5f, 1, -3.5f}, {5, 2, -3, -26}}};
    Scratch gx, gy;
    for (const Plx_Image *m : {mask.get(), static_cast<Plx_Image *>(nullptr)}) {
        ASSERT_TRUE(bTrackSearchGradients(im.get(), m, &gx, &gy));
        const auto &e = m ? masked : unmasked;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(px(&gx, r, c), e[0][r][c]) << "x at " << r << "," << c << (m ? " masked" : "");
                EXPECT_EQ(px(&gy, r, c), e[1][r][c]) << "y at " << r << "," << c << (m ? " masked" : "");
            }
    }
    // Unfit arguments.
    EXPECT_TRUE(fails_with(bTrackSearchGradients(im.get(), nullptr, &gx, &gx), PLX_ERROR_INCOMPATIBLE));
    Image small(plx_image_form_gen_b(nullptr, 2, 4)), bytes(plx_image_form_gen_gl_uc(nullptr, 3, 4));
    EXPECT_TRUE(fails_with(bTrackSearchGradients(im.get(), small.get(), &gx, &gy), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(bTrackSearchGradients(bytes.get(), nullptr, &gx, &gy), PLX_ERROR_ILLEGAL_ARGUMENT));
}

// The tracker's Sumo takes pixel blocks through the fused kernels it attaches, which never
// write the Jacobians out; a Sumo without them takes the general path. Either way the
// information blocks, vectors and cost must be those of the h function's own prediction and
// Jacobians (up to the single-precision sums), with dropped pixels, with and without the
// illumination state, for a scaled identity and a diagonal information. A further state,
// which the prediction ignores, gets no information.
TEST(TrackHomogPixelMatch, OptimiserBuildsBlocksAsTheirJacobiansSay)
{
    for (const bool fused : {true, false})
        for (const PixelFunction &pf : pixel_functions())
            for (uint32_t obs_states : {1u, 2u, 3u})
                for (int variant = 0; variant < 3; ++variant) {
                    const bool diagonal = variant == 1, gradients = variant == 2;
                    const uint32_t n_states = std::min(obs_states, 2u);
                    SCOPED_TRACE(std::string(pf.name) + " states " + std::to_string(obs_states) +
                                 (diagonal ? " diagonal" : "") + (gradients ? " gradients" : "") +
                                 (fused ? " fused" : " general path"));
                    PixelCase pc(pf.format, pf.params, pf.type, 2.0);
                    ASSERT_TRUE(!fused || plano::pixel_match::attach_fused_kernels(pc.sumo.get(), "test"));
                    SumoStateVector *extra = make_state(pc.sumo.get(), {0.5, -0.5}, 0);
                    SumoStateVector *with_extra[3] = {pc.states[0], pc.states[1], extra};
                    pc.drop_pixels();
                    if (gradients) pc.use_gradients();
                    SumoVector z = pc.zvec();
                    const uint32_t m = z.v.rows, n = pc.states[0]->x.v.rows;
                    std::vector<double> info(m, 1.0 / (0.02 * 0.02));
                    if (diagonal)
                        for (uint32_t r = 0; r < m; ++r) info[r] *= 0.5 + 0.1 * (r % 7);
                    Plx_SquMatrix N;
                    plx_squmat_form_data(&N, diagonal ? PLX_SQUMAT_DIAGONAL : PLX_SQUMAT_SCALED_IDENTITY, m,
                                         info.data());
                    SumoObs *o = pSumoObsH(pc.sumo.get(), &z.v, &N, pf.f, nullptr, with_extra, obs_states);
                    ASSERT_NE(o, nullptr);
                    o->z.user_data = &pc.block;
                    ASSERT_TRUE(bSumoBuildInformationBlocksBranch(pc.sumo.get(), pc.sumo->root, 1, 0xFFFFFFFFu,
                                                                  0xFFFFFFFFu, nullptr));
                    for (uint32_t i = 0; i < 4 && obs_states == 3; ++i) EXPECT_EQ(extra->A_work.data[i], 0.0);
                    // The reference from the h function, in double.
                    HOutputs out(m, n);
                    ASSERT_TRUE(pf.f(nullptr, nullptr, pc.states, n_states, &z, &out.h, out.J));
                    using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
                    Rows J(m, n + (n_states == 2 ? 2 : 0));
                    J.leftCols(n) = Eigen::Map<const Rows>(out.J0.data, m, n);
                    if (n_states == 2) J.rightCols(2) = Eigen::Map<const Rows>(out.J1.data, m, 2);
                    const auto w = Eigen::Map<const Eigen::VectorXd>(info.data(), m).asDiagonal();
                    const Eigen::VectorXd res = Eigen::Map<const Eigen::VectorXd>(z.v.data, m) -
                                                Eigen::Map<const Eigen::VectorXd>(out.h.data, m);
                    const Rows H = J.transpose() * w * J;
                    const Eigen::VectorXd g = J.transpose() * (w * res);
                    const double chi2 = res.dot(w * res);
                    const double scale = H.cwiseAbs().maxCoeff(), gscale = g.cwiseAbs().maxCoeff();
                    auto expect_block = [&](const double *got, uint32_t r0, uint32_t c0, uint32_t rows, uint32_t cols) {
                        for (uint32_t a = 0; a < rows; ++a)
                            for (uint32_t b = 0; b < cols; ++b)
                                EXPECT_NEAR(got[a * cols + b], H(r0 + a, c0 + b), 1e-5 * scale) << a << "," << b;
                    };
                    for (uint32_t i = 0; i < n_states; ++i) {
                        const uint32_t r0 = i * n, size = i ? 2 : n;
                        expect_block(pc.states[i]->A_work.data, r0, r0, size, size);
                        for (uint32_t a = 0; a < size; ++a)
                            EXPECT_NEAR(pc.states[i]->b_work.data[a], g[r0 + a], 1e-5 * gscale);
                    }
                    if (n_states == 2) {
                        const SumoOffdiag *k =
                            pc.states[0]->row_blocks ? pc.states[0]->row_blocks : pc.states[1]->row_blocks;
                        ASSERT_NE(k, nullptr);
                        if (k->row == pc.states[0])
                            expect_block(k->M_work.data, 0, n, n, 2);
                        else
                            expect_block(k->M_work.data, n, 0, 2, n);
                    }
                    EXPECT_NEAR(residual(pc.sumo.get(), o), chi2, 1e-5 * chi2);
                }
}

// The fused kernel's portable and AVX2 lane packs must give the same bits, so that results
// do not depend on the machine: blocks with partial groups, pixels outside the image and
// under mask holes, every warp, grey and colour, with and without gain, both weightings.
template <plano::pixel_match::Warp W, uint32_t C, bool Illum>
void expect_same_lanes(const plano::pixel_match::BlockArgs &args)
{
    namespace pm = plano::pixel_match;
    constexpr uint32_t P = pm::warp_params<W>() + (Illum ? 2 : 0);
    double chi[2], jtnj[2][P * P], jtnr[2][P];
    pm::portable::fused_block<W, C, Illum>(args, 0.25, &chi[0], jtnj[0], jtnr[0]);
    pm::avx2::fused_block<W, C, Illum>(args, 0.25, &chi[1], jtnj[1], jtnr[1]);
    EXPECT_EQ(std::memcmp(&chi[0], &chi[1], sizeof chi[0]), 0) << chi[0] << " " << chi[1];
    if (!args.terms) return;
    EXPECT_EQ(std::memcmp(jtnj[0], jtnj[1], sizeof jtnj[0]), 0);
    EXPECT_EQ(std::memcmp(jtnr[0], jtnr[1], sizeof jtnr[0]), 0);
    EXPECT_NE(jtnj[0][0], 0.0);
}

// Every warp with C channels (the reduced warps are grey only), with and without gain.
template <uint32_t C>
void expect_same_lanes_for_every_warp(plano::pixel_match::BlockArgs args)
{
    using W = plano::pixel_match::Warp;
    auto both = [&]<W warp>(std::initializer_list<float> p) {
        std::copy(p.begin(), p.end(), args.p);
        expect_same_lanes<warp, C, true>(args);
        expect_same_lanes<warp, C, false>(args);
    };
    both.template operator()<W::proj>({1.01f, 0.02f, 0.7f, -0.03f, 0.98f, 0.4f, 0.001f, -0.002f, 1.f});
    both.template operator()<W::affine>({1.01f, 0.02f, 0.7f, -0.03f, 0.98f, 0.4f});
    both.template operator()<W::translate>({0.7f, 0.4f});
    if constexpr (C == 1) {
        both.template operator()<W::trans_rot_scale>({1.01f, 0.7f, 0.03f, 0.4f});
        both.template operator()<W::trans_scale>({0.99f, 0.7f, 0.4f});
    }
}

TEST(TrackHomogPixelMatch, PortableAndVectorKernelsGiveTheSameBits)
{
    namespace pm = plano::pixel_match;
    if (!pm::avx2_available()) GTEST_SKIP() << "no AVX2 on this machine";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    Image mask = mask_without(40, 48, {});
    for (int k = 0; k < 12; ++k) plx_image_set_bit(mask.get(), 10 + k, 5 + 3 * k, 0);
    for (Plx_ImageFormat format : {PLX_FORMAT_GREY, PLX_FORMAT_RGBA}) {
        Image search = float_image(40, 48, format);
        for (uint32_t n_px : {5u, 61u})
            for (int variant = 0; variant < 8; ++variant) {
                SCOPED_TRACE(std::to_string(format) + " " + std::to_string(n_px) + " " + std::to_string(variant));
                std::vector<float> pos;
                for (uint32_t i = 0; i < n_px; ++i) pos.insert(pos.end(), {u(rng) * 52.f - 2.f, u(rng) * 44.f - 2.f});
                std::vector<double> z(n_px * 4), info(n_px * 4);
                for (std::size_t i = 0; i < z.size(); ++i) z[i] = u(rng), info[i] = 100.0 + 50.0 * u(rng);
                pm::BlockArgs a{.p = {}, .gain = 1.1f, .offset = 0.05f, .zh = 1.5f,
                                .data = static_cast<const float *>(search->data), .grad_x = nullptr, .grad_y = nullptr,
                                .stride = search->stride / 4, .step = int32_t(plx_image_format_channels(format)),
                                .wlim = 47.f, .hlim = 39.f, .mask = variant & 1 ? mask.get() : nullptr,
                                .positions = pos.data(), .no_pixels = n_px, .z = z.data(), .info = info.data(),
                                .info_step = variant & 2 ? 1u : 0u, .terms = true};
                Scratch gx, gy;
                if (variant & 4) {
                    ASSERT_TRUE(bTrackSearchGradients(search.get(), a.mask, &gx, &gy));
                    a.grad_x = static_cast<const float *>(gx.data);
                    a.grad_y = static_cast<const float *>(gy.data);
                }
                for (bool terms : {true, false}) {
                    a.terms = terms;
                    if (format == PLX_FORMAT_GREY)
                        expect_same_lanes_for_every_warp<1>(a);
                    else
                        expect_same_lanes_for_every_warp<3>(a);
                }
            }
    }
}

TEST(TrackHomogPixelMatch, RejectsBlocksThatDoNotFit)
{
    PixelCase pc(PLX_FORMAT_RGB, {0.15, 0.175}, TRACK_STATE_TRANSLATE, 2.0);
    SumoVector z = pc.zvec();
    HOutputs out(z.v.rows, 2);
    auto call = [&](SumoHFunction f, const SumoVector *zp) {
        return f(nullptr, nullptr, pc.states, 2, zp, &out.h, nullptr);
    };
    // A grey function over an RGB image, and a z that is not three values per pixel.
    EXPECT_FALSE(call(bPixelMatchTranslateH, &z));
    z.v.rows -= 1;
    EXPECT_TRUE(fails_with(call(bPixelMatchTranslateRGBH, &z), PLX_ERROR_INCOMPATIBLE));
    EXPECT_TRUE(fails_with(call(bPixelMatchTranslateRGBH, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    // Gradient images: both or neither, each like the search image.
    z.v.rows += 1;
    pc.use_gradients();
    ASSERT_TRUE(call(bPixelMatchTranslateRGBH, &z));
    pc.block.search_gradient_y = nullptr;
    EXPECT_TRUE(fails_with(call(bPixelMatchTranslateRGBH, &z), PLX_ERROR_INCOMPATIBLE));
    Image grey = float_image(16, 16, PLX_FORMAT_GREY);
    pc.block.search_gradient_y = grey.get();
    EXPECT_TRUE(fails_with(call(bPixelMatchTranslateRGBH, &z), PLX_ERROR_INCOMPATIBLE));
}

// ---- states and homography observations ----

// A Sumo with one nine-value state, as the tracker makes it for a region's motion.
struct MotionState {
    SumoPtr sumo{pSumoForm(nullptr, nullptr)};
    SumoStateVector *s = pSumoStateVectorNew(sumo.get(), sumo->root, 9, nullptr, nullptr);
};

// Each model's state starts at the homography scaled as the model keeps it (m22 = 1, or unit
// norm for the projective state) and reads back as such. A homography observation made from
// that homography has zero residual, and its h function is the identity on the parameters
// (their offset from the start for the projective state).
TEST(TrackHomogStates, MotionInitReadsBackAndHomographyObservationHoldsIt)
{
    const Plx_Matrix33 proj = mat33({1.1, 0.1, 5, -0.1, 0.9, 3, 0.001, 0.002, 1});
    const struct {
        uint32_t model;
        Plx_Matrix33 H, expected;
        bool read_back;
    } cases[] = {
        {TRACK_MODEL_AFFINE, mat33({2.2, 0.2, 6, -0.4, 1.8, 8, 0, 0, 2}), mat33({1.1, 0.1, 3, -0.2, 0.9, 4, 0, 0, 1}),
         true},
        {TRACK_MODEL_TRANSLATE, mat33({1, 0, 3, 0, 1, -4, 0, 0, 1}), mat33({1, 0, 3, 0, 1, -4, 0, 0, 1}), true},
        {TRACK_MODEL_TRANS_ROT_SCALE, mat33({2, -0.4, 6, 0.4, 2, 8, 0, 0, 2}), mat33({1, -0.2, 3, 0.2, 1, 4, 0, 0, 1}),
         true},
        {TRACK_MODEL_TRANS_SCALE, mat33({3, 0, 6, 0, 3, 9, 0, 0, 3}), mat33({1, 0, 2, 0, 1, 3, 0, 0, 1}), true},
        {TRACK_MODEL_PROJ, mat33({3, 0, 0, 0, 4, 0, 0, 0, 0}), mat33({0.6, 0, 0, 0, 0.8, 0, 0, 0, 0}), true},
        {TRACK_MODEL_PROJ, proj, proj, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        MotionState m;
        ASSERT_TRUE(bMotionInit(m.sumo.get(), m.s, c.model, &c.H));
        Plx_Matrix33 back;
        ASSERT_TRUE(bPixelMatchMatRead(m.s, &back));
        if (c.read_back) expect_near(back, c.expected, 1e-12);
        SquMatrix info(plx_squmat_new(PLX_SQUMAT_SCALED_IDENTITY, m.s->x.v.rows));
        info->data[0] = 4.0;
        SumoObs *obs = nullptr;
        ASSERT_TRUE(bHomogObs(m.sumo.get(), m.s, c.model, &c.H, info.get(), nullptr, &obs));
        EXPECT_NEAR(residual(m.sumo.get(), obs), 0.0, 1e-20);
        expect_jacobians(obs->func.h, &m.s, 1, obs->z, 1e-3, 1e-9);
        // Moving parameter 0 by 0.5 costs 4 * 0.25.
        m.s->x.v.data[0] += 0.5;
        EXPECT_NEAR(residual(m.sumo.get(), obs), 1.0, 1e-12);
    }
}

TEST(TrackHomogStates, MotionInitRefusesWrongShapes)
{
    const struct {
        uint32_t model;
        Plx_Matrix33 H;
        int32_t code;
    } cases[] = {
        {TRACK_MODEL_AFFINE, mat33({1, 0, 0, 0, 1, 0, 0.001, 0, 1}), PLX_ERROR_INCOMPATIBLE},
        {TRACK_MODEL_AFFINE, mat33({1, 0, 0, 0, 1, 0, 0, 0, 0}), PLX_ERROR_INCOMPATIBLE},
        {TRACK_MODEL_TRANSLATE, mat33({1.01, 0, 0, 0, 1.01, 0, 0, 0, 1}), PLX_ERROR_INCOMPATIBLE},
        {TRACK_MODEL_TRANS_ROT_SCALE, mat33({1, 0.1, 0, 0.1, 1, 0, 0, 0, 1}), PLX_ERROR_INCOMPATIBLE},
        {TRACK_MODEL_TRANS_SCALE, mat33({1, 0.1, 0, -0.1, 1, 0, 0, 0, 1}), PLX_ERROR_INCOMPATIBLE},
        {7u, mat33({1, 0, 0, 0, 1, 0, 0, 0, 1}), PLX_ERROR_ILLEGAL_TYPE},
    };
    for (const auto &c : cases) {
        MotionState m;
        EXPECT_TRUE(fails_with(bMotionInit(m.sumo.get(), m.s, c.model, &c.H), c.code)) << c.model;
    }
    MotionState m;
    Plx_Matrix33 H;
    EXPECT_TRUE(fails_with(bPixelMatchMatRead(make_state(m.sumo.get(), {1, 2}, 12345), &H), PLX_ERROR_CALLEE));
}

// The motion prior's information against its formula, written out plainly.
TEST(TrackHomogStates, MotionPriorMatchesItsFormula)
{
    const double w = 0.2, zh = 1.5;
    const uint32_t height = 40, width = 60;
    const double a = std::pow(0.5 / w, 2), tx = std::pow(zh / width / w, 2), ty = std::pow(zh / height / w, 2);
    {
        MotionState m;
        const Plx_Matrix33 H = mat33({1.1, 0.1, 5, -0.1, 0.9, 3, 0, 0, 1});
        ASSERT_TRUE(bMotionInit(m.sumo.get(), m.s, TRACK_MODEL_AFFINE, &H));
        ASSERT_TRUE(bAddHomogObs(m.sumo.get(), m.s, TRACK_MODEL_AFFINE, &H, w, height, width, zh, nullptr));
        const double d[6] = {a, a, tx, a, a, ty};
        for (uint32_t i = 0; i < 6; ++i)
            for (uint32_t j = 0; j < 6; ++j)
                EXPECT_NEAR(plx_squmat_get(&m.sumo->obs_active->N, i, j), i == j ? d[i] : 0.0, 1e-12);
    }
    {
        MotionState m;
        const Plx_Matrix33 H = mat33({2.2, 0.2, 10, -0.2, 1.8, 6, 0.002, 0.004, 2});
        ASSERT_TRUE(bMotionInit(m.sumo.get(), m.s, TRACK_MODEL_PROJ, &H));
        ASSERT_TRUE(bAddHomogObs(m.sumo.get(), m.s, TRACK_MODEL_PROJ, &H, w, height, width, zh, nullptr));
        double h[9], norm2 = 0;
        for (int i = 0; i < 9; ++i) h[i] = H.m[i / 3][i % 3] / 2.0, norm2 += h[i] * h[i];
        const double dd = std::pow(std::min(std::fabs(h[1]) * height + std::fabs(h[0]) * width,
                                            std::fabs(h[4]) * height + std::fabs(h[3]) * width) *
                                       0.25 / w / zh,
                                   2);
        const double diag[8] = {a, a, tx, a, a, ty, dd, dd};
        double e = 0;
        for (int i = 0; i < 8; ++i) e += h[i] * h[i] * diag[i];
        double P[9][9] = {};
        for (int i = 0; i < 8; ++i) {
            P[i][i] = diag[i];
            P[8][i] = P[i][8] = -h[i] * diag[i];
        }
        P[8][8] = e;
        const Plx_SquMatrix *N = &m.sumo->obs_active->N;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                EXPECT_NEAR(plx_squmat_get(N, i, j), P[i][j] * norm2, 1e-9 * (1 + std::fabs(P[i][j]))) << i << j;
        // The homography itself is its null direction: the prior leaves the scale free.
        for (int i = 0; i < 9; ++i) {
            double sum = 0;
            for (int j = 0; j < 9; ++j) sum += plx_squmat_get(N, i, j) * h[j];
            EXPECT_NEAR(sum, 0.0, 1e-9);
        }
    }
    MotionState m;
    ASSERT_TRUE(bMotionInit(m.sumo.get(), m.s, TRACK_MODEL_TRANSLATE, &kIdentity));
    for (const auto &[weight, rows] : {std::pair{0.0, height}, std::pair{w, 0u}})
        EXPECT_TRUE(fails_with(bAddHomogObs(m.sumo.get(), m.s, TRACK_MODEL_TRANSLATE, &kIdentity, weight, rows, width,
                                            zh, nullptr),
                               PLX_ERROR_DIVISION_BY_ZERO));
}

// ---- block observations ----

struct BlockCase {
    SumoPtr sumo{pSumoForm(nullptr, nullptr)};
    Plx_MemoryStack ms{};
    Image image;
    TrackPixelObsJob job{};
    BlockCase(Plx_ImageFormat format, uint32_t model, int32_t size)
    {
        plx_memory_stack_form(&ms, 0, 1 << 16);
        image = float_image(size, size, format);
        SumoStateVector *s = pSumoStateVectorNew(sumo.get(), sumo->root, 9, &ms, nullptr);
        EXPECT_TRUE(bMotionInit(sumo.get(), s, model, &kIdentity));
        job.sumo = sumo.get();
        job.ms = &ms;
        job.homography_state = s;
        job.model = model;
        job.reference = job.search = image.get();
        job.zh = 1.0;
        job.block_size = 2;
        job.sampling = 1;
        job.intensity_sigma = 0.5;
    }
    ~BlockCase()
    {
        sumo.reset();
        plx_memory_stack_free(&ms);
    }
    std::vector<uint32_t> counts() const
    {
        std::vector<uint32_t> n;
        for (uint32_t i = 0; i < job.no_obs; ++i) n.push_back(job.blocks[i].no_pixels);
        return n;
    }
};

TEST(TrackHomogBlocks, BlocksFollowSizeSamplingMaskAndTexture)
{
    {
        BlockCase bc(PLX_FORMAT_GREY, TRACK_MODEL_AFFINE, 5);
        ASSERT_TRUE(bBuildPixelObservations(&bc.job, nullptr));
        EXPECT_EQ(std::tuple(bc.job.blocks_across, bc.job.blocks_down), std::tuple(3u, 3u));
        EXPECT_EQ(bc.counts(), (std::vector<uint32_t>{4, 4, 2, 4, 4, 2, 2, 2, 1}));
        // Block (1, 0) covers columns 2..3 of rows 0..1; values and N come from the pixels.
        const TrackPixelBlock &b = bc.job.blocks[1];
        EXPECT_EQ(std::tuple(b.positions[0], b.positions[1]), std::tuple(2.5f, 0.5f));
        EXPECT_EQ(bc.job.obs[1]->z.v.data[0], double(static_cast<float *>(plx_image_row(bc.image.get(), 0))[2]));
        EXPECT_NEAR(plx_squmat_get(&bc.job.obs[1]->N, 3, 3), 4.0, 1e-12);
        EXPECT_EQ(bc.job.obs[1]->kind, SUMO_OBS_H);
    }
    {
        BlockCase bc(PLX_FORMAT_GREY, TRACK_MODEL_AFFINE, 5);
        bc.job.sampling = 2;  // checkerboard: 13 of 25
        bc.job.robust_scale = 3.0;
        bc.job.outlier_cutoff = 2.0;
        ASSERT_TRUE(bBuildPixelObservations(&bc.job, nullptr));
        EXPECT_EQ(bc.counts(), (std::vector<uint32_t>{2, 2, 1, 2, 2, 1, 1, 1, 1}));
        EXPECT_EQ(bc.job.obs[0]->kind, SUMO_OBS_H_ROBUST);
        EXPECT_DOUBLE_EQ(bc.job.obs[0]->variance_scaling, 9.0);
        EXPECT_DOUBLE_EQ(bc.job.obs[0]->chi2_cutoff, 4.0);
    }
    {
        BlockCase bc(PLX_FORMAT_RGB, TRACK_MODEL_PROJ, 5);
        bc.job.sampling = 4;  // grid of step 2: one pixel per 2x2 block
        Image mask = mask_without(5, 5, {{2, 2}});
        bc.job.reference_mask = mask.get();
        ASSERT_TRUE(bBuildPixelObservations(&bc.job, nullptr));
        EXPECT_EQ(bc.counts(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(bc.job.obs[0]->z.v.rows, 3u);
    }
    {
        // A flat image has no pixel textured enough.
        BlockCase bc(PLX_FORMAT_GREY, TRACK_MODEL_TRANSLATE, 6);
        const double half = 0.5;
        plx_image_fill_const(bc.image.get(), &half);
        bc.job.texture_threshold = 0.01;
        ASSERT_TRUE(bBuildPixelObservations(&bc.job, nullptr));
        EXPECT_EQ(bc.job.no_obs, 0u);
    }
}

TEST(TrackHomogBlocks, RefusesColourModelsWithoutAFunction)
{
    BlockCase bc(PLX_FORMAT_RGB, TRACK_MODEL_TRANS_SCALE, 5);
    EXPECT_TRUE(fails_with(bBuildPixelObservations(&bc.job, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    BlockCase grey(PLX_FORMAT_GREY, TRACK_MODEL_AFFINE, 5);
    grey.job.intensity_sigma = 0.0;
    EXPECT_TRUE(fails_with(bBuildPixelObservations(&grey.job, nullptr), PLX_ERROR_DIVISION_BY_ZERO));
}

// ---- constraint points and angles ----

TEST(TrackHomogConstraints, PointFunctionsMatchCentralDifferences)
{
    const std::pair<std::vector<double>, int32_t> states[] = {
        {{1.0, 0.02, 3.0, -0.01, 0.98, 2.0, 0.001, -0.002, 1.0}, TRACK_STATE_PROJ},
        {{1.01, 3.0, 0.02, 2.0}, TRACK_STATE_TRANS_ROT_SCALE},
        {{0.99, 3.0, 2.0}, TRACK_STATE_TRANS_SCALE},
        {{3.0, 2.0}, TRACK_STATE_TRANSLATE},
    };
    for (const auto &[x, type] : states) {
        SCOPED_TRACE(type);
        SumoPtr sumo(pSumoForm(nullptr, nullptr));
        SumoStateVector *s[2] = {make_state(sumo.get(), x, type), make_state(sumo.get(), {14.0, 9.0}, 257)};
        double zh = 2.0, z2[4] = {5.0, 7.0, 11.0, 13.0};
        TrackConstraintPointData data{2.0, 2.0f, {1.5, -2.5}};
        SumoVector zv = sumo_vector(z2, 4, &zh), zo = sumo_vector(z2, 2, &data);
        struct Fn {
            SumoFFunction f;
            SumoVector *z;
            uint32_t n;
        } fns[] = {{bConstraintPointTwoImagesF, &zv, 1}, {bConstraintPointOneImageF, &zo, 2}};
        for (const Fn &fn : fns) {
            const uint32_t m = fn.z->v.rows;
            HOutputs out(m, s[0]->x.v.rows);
            Plx_Matrix Fz{};
            plx_mat_form(&Fz, m, m);
            ASSERT_TRUE(fn.f(nullptr, nullptr, s, fn.n, fn.z, &out.h, out.J, &Fz));
            ASSERT_EQ(std::tuple(out.h.rows, Fz.rows, Fz.cols), std::tuple(2u, 2u, m));
            auto value = [&] {
                EXPECT_TRUE(fn.f(nullptr, nullptr, s, fn.n, fn.z, &out.h, nullptr, nullptr));
                return std::vector<double>(out.h.data, out.h.data + 2);
            };
            auto check = [&](double *x, size_t n, const Plx_Matrix &D) {
                plano_test::expect_central_differences(
                    value, x, n, [&](size_t r, size_t k) { return D.data[r * D.cols + k]; }, 1e-6, 1e-6, false);
            };
            check(s[0]->x.v.data, s[0]->x.v.rows, out.J0);
            if (fn.n == 2) check(s[1]->x.v.data, 2, out.J1);
            check(fn.z->v.data, m, Fz);
            plx_mat_free(&Fz);
        }
    }
}

TEST(TrackHomogConstraints, AngleValueDerivativesAndDegenerateCases)
{
    const double P[2] = {0, 0}, A[2] = {1, 0}, B[2] = {0, 1};
    double angle = 0, d[6];
    ASSERT_TRUE(bCalcConstraintAngle(P, A, B, 0.0, &angle, d, nullptr));
    EXPECT_NEAR(angle, -std::numbers::pi / 2, 1e-15);

    // Derivatives against central differences at a general configuration.
    double pts[6] = {1.0, 2.0, 4.0, 3.5, -0.5, 6.0};
    ASSERT_TRUE(bCalcConstraintAngle(pts, pts + 2, pts + 4, 0.0, &angle, d, nullptr));
    plano_test::expect_central_differences(
        [&] {
            bCalcConstraintAngle(pts, pts + 2, pts + 4, 0.0, &angle, nullptr, nullptr);
            return std::vector<double>{angle};
        },
        pts, 6, [&](size_t, size_t k) { return d[k]; }, 1e-6, 1e-7, false);

    // Coinciding points: code 18 in the trace, or 29 in the caller's slot with the trace left alone.
    EXPECT_TRUE(fails_with(bCalcConstraintAngle(P, P, B, 0.0, &angle, d, nullptr), PLX_ERROR_DIVISION_BY_ZERO));
    plx_err_flush_trace();
    int32_t code = 0;
    EXPECT_FALSE(bCalcConstraintAngle(P, A, B, 1.5, &angle, d, &code));
    EXPECT_EQ(code, PLX_ERROR_UNDEFINED_ANGLE);
    EXPECT_EQ(plx_err_get_error_count(), 0u);

    // The observation function: prediction within pi of z, Jacobians matching.
    SumoPtr sumo(pSumoForm(nullptr, nullptr));
    // u = (-4, 0.1), v = (4, 0.1): the raw angle is just below +pi.
    SumoStateVector *s[3] = {make_state(sumo.get(), {1.0, 2.0}, 257), make_state(sumo.get(), {-3.0, 2.1}, 257),
                             make_state(sumo.get(), {5.0, 2.1}, 257)};
    double zval = -3.0, threshold = 0.0;
    SumoVector z = sumo_vector(&zval, 1, &threshold);
    Plx_Vector h{};
    plx_vec_form(&h, 1);
    ASSERT_TRUE(bAngleConstraintH(nullptr, nullptr, s, 3, &z, &h, nullptr));
    const double raw = std::atan2(0.8, -15.99);
    EXPECT_NEAR(h.data[0], raw - 2 * std::numbers::pi, 1e-12);
    expect_jacobians(bAngleConstraintH, s, 3, z, 1e-6, 1e-6);
    plx_vec_free(&h);
}

// ---- whole levels on synthetic frames ----

using Vec2 = Eigen::Vector2d;

// L about the point (cx, cy), then moved by (tx, ty).
Plx_Matrix33 about_centre(const Plx_Matrix33 &L, double cx, double cy, double tx, double ty)
{
    return to_plx(to_eigen(mat33({1, 0, cx + tx, 0, 1, cy + ty, 0, 0, 1})) * to_eigen(L) *
                  to_eigen(mat33({1, 0, -cx, 0, 1, -cy, 0, 0, 1})));
}

constexpr int32_t kSize = 96, kBox0 = 28, kBox = 40, kSearch = 8;
constexpr double kCentre = kBox0 + kBox / 2.0;
const Plx_Matrix33 kShift = mat33({1, 0, 1.3, 0, 1, -0.7, 0, 0, 1});

// Two frames: the previous samples the texture, the current samples it moved by H.
struct Frames {
    Image previous, current, mask = rect_mask(kSize, kSize, kBox0, kBox0, kBox, kBox);
    Plx_Camera camera = linear_camera();
    explicit Frames(const Plx_Matrix33 &H, double (*tex)(double, double) = texture)
    {
        const Eigen::Matrix3d Hinv = to_eigen(H).inverse();
        previous = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kSize, kSize,
                        [&](int32_t r, int32_t c, int) { return tex(c + 0.5, r + 0.5); });
        current = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, kSize, kSize, [&](int32_t r, int32_t c, int) {
            const Vec2 p = apply(Hinv, {c + 0.5, r + 0.5});
            return tex(p.x(), p.y());
        });
    }
};

void add_noise(Plx_Image *image, float sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.f, sigma);
    for (int32_t r = 0; r < image->height; ++r)
        for (int32_t c = 0; c < image->width; ++c) static_cast<float *>(plx_image_row(image, r))[c] += noise(rng);
}

// A region over the frames' mask starting at the identity, without a correlation search.
RegionArgs level_args(uint32_t model = TRACK_MODEL_AFFINE, const ThreadHostInterface *host = nullptr)
{
    RegionArgs a;
    a.set.correlation_size = TRACK_NO_CORRELATION;
    a.set.search_range_x = a.set.search_range_y = kSearch;
    a.set.motion_model = model;
    a.set.min_corr_score = a.set.outlier_cutoff = 0.0;
    a.host = host;
    return a;
}

// A track over the frames with one such region.
struct Tracked {
    TrackPtr track;
    TrackRegion *region;
};
Tracked make_track(Frames &f, RegionArgs a = level_args(), uint32_t levels = 2)
{
    TrackPtr track(pTrackNew(f.previous.get(), &f.camera, f.current.get(), &f.camera, levels, nullptr));
    EXPECT_NE(track, nullptr);
    a.previous_mask = a.previous_mask ? a.previous_mask : f.mask.get();
    TrackRegion *region = add_region(track.get(), a);
    EXPECT_NE(region, nullptr);
    return {std::move(track), region};
}

bool optimise(Track *track, const ThreadHostInterface *host = nullptr, StatusTime *st = nullptr,
              int32_t iterations = 30)
{
    return bTrackHomogOptimise(track, iterations, 1e-3, 10.0, host, st);
}

// Where the region's window homography carries a reference point, in frame pixels.
Vec2 carry(const TrackRegion *region, double x, double y)
{
    const Vec2 p(x - region->template_origin[0], y - region->template_origin[1]);
    return apply(to_eigen(region->homography), p) + Vec2(region->search_origin[0], region->search_origin[1]);
}

// Largest distance, over the region's corners, between where the region and the true motion
// carry a reference point.
double corner_error(const TrackRegion *region, const Plx_Matrix33 &truth, int32_t x0 = kBox0, int32_t y0 = kBox0,
                    int32_t size = kBox)
{
    double worst = 0;
    for (double y : {double(y0), double(y0 + size)})
        for (double x : {double(x0), double(x0 + size)})
            worst = std::max(worst, (carry(region, x, y) - apply(to_eigen(truth), {x, y})).norm());
    return worst;
}

// Every model follows a known motion and makes its statistics; the translation's region also
// sees a point whose target is estimated, which lands where the motion carries it.
TEST(TrackHomogMatch, RecoversKnownMotionForEveryModel)
{
    const double c = kCentre, th = 0.02;
    const struct {
        uint32_t model;
        Plx_Matrix33 H;
    } cases[] = {
        {TRACK_MODEL_TRANSLATE, kShift},
        {TRACK_MODEL_TRANS_SCALE, about_centre(mat33({1.02, 0, 0, 0, 1.02, 0, 0, 0, 1}), c, c, 0.8, 0.5)},
        {TRACK_MODEL_TRANS_ROT_SCALE,
         about_centre(mat33({1.01 * std::cos(th), -1.01 * std::sin(th), 0, 1.01 * std::sin(th), 1.01 * std::cos(th), 0,
                             0, 0, 1}),
                      c, c, -0.9, 1.1)},
        {TRACK_MODEL_AFFINE, about_centre(mat33({1.02, 0.015, 0, -0.01, 0.985, 0, 0, 0, 1}), c, c, 1.2, 0.6)},
        {TRACK_MODEL_PROJ, about_centre(mat33({1.015, 0.01, 0, -0.01, 0.99, 0, 2e-4, -1.5e-4, 1}), c, c, 0.7, -1.0)},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.model);
        Frames f(cs.H);
        auto [track, region] = make_track(f, level_args(cs.model));
        TrackConstraintPoint *p = nullptr;
        if (cs.model == TRACK_MODEL_TRANSLATE) {
            const double ref[2] = {40.0, 50.0}, info[3] = {4.0, 0.0, 4.0};
            p = pTrackConstraintPointNRegions(track.get(), &region, 1, ref, info, nullptr, info);
            ASSERT_NE(p, nullptr);
        }
        EXPECT_GT(corner_error(region, cs.H), 0.5);
        ASSERT_TRUE(optimise(track.get()));
        EXPECT_LT(corner_error(region, cs.H), 0.05);
        EXPECT_EQ(region->status, TRACK_REGION_OK);
        // Bilinear interpolation flattens the search samples a little; the gain makes up for it.
        EXPECT_NEAR(region->gain, 1.0, 0.04);
        EXPECT_NEAR(region->offset, 0.0, 0.02);
        EXPECT_LT(region->rms_residual, 3.0);
        EXPECT_EQ(region->rejected_fraction, 0.0);
        ASSERT_NE(region->observation_mask, nullptr);
        EXPECT_GT(plx_image_bit_count(region->observation_mask), 1000u);
        const uint32_t params[5] = {6, 9, 2, 4, 3};
        EXPECT_EQ(region->information->size, params[cs.model]);
        EXPECT_GT(plx_squmat_get(region->information, 0, 0), 0.0);
        EXPECT_EQ(region->state, nullptr);
        if (p == nullptr) continue;
        EXPECT_NEAR(p->target_point[0], 41.3, 0.05);
        EXPECT_NEAR(p->target_point[1], 49.3, 0.05);
        EXPECT_GT(p->target_information[0], 0.0);
        EXPECT_EQ(p->target_state, nullptr);
    }
}

// Noise in the current frame must not pull the estimate towards half-pixel positions (where
// interpolation averages the most noise away): a shift with quarter-pixel fractions comes
// back without bias, averaged over noise draws.
TEST(TrackHomogMatch, NoiseDoesNotPullTowardsHalfPixels)
{
    const Plx_Matrix33 H = mat33({1, 0, 1.25, 0, 1, -0.75, 0, 0, 1});
    const int draws = 16;
    Vec2 bias(0, 0);
    for (int d = 0; d < draws; ++d) {
        Frames f(H);
        add_noise(f.current.get(), 0.04f, 11 + d);
        auto [track, region] = make_track(f, level_args(TRACK_MODEL_TRANSLATE));
        ASSERT_TRUE(optimise(track.get()));
        bias += (carry(region, kCentre, kCentre) - Vec2(kCentre + 1.25, kCentre - 0.75)) / draws;
    }
    // The derivatives of the interpolant itself lean 0.015 to 0.035 pixels towards the half
    // pixel here; the spread of the mean over the draws is about 0.004.
    EXPECT_LT(std::fabs(bias.x()), 0.015);
    EXPECT_LT(std::fabs(bias.y()), 0.015);
}

// With no iterations, or when the host interrupts, a level keeps its starting motion; without
// an interrupt it still makes its statistics.
TEST(TrackHomogMatch, NoIterationsOrAnInterruptKeepTheStartingMotion)
{
    {
        Frames f(kShift);
        auto [track, region] = make_track(f, level_args(), 1);
        const Plx_Matrix33 before = region->homography;
        ASSERT_TRUE(bMatchImages(track.get(), 0, 1e-3, 10.0, 0, nullptr, nullptr));
        expect_near(region->homography, before, 0);
        ASSERT_NE(region->observation_mask, nullptr);
        EXPECT_EQ(plx_image_bit_count(region->observation_mask), uint32_t(kBox * kBox));
        EXPECT_GT(region->rms_residual, 1.0);
        EXPECT_LT(region->rms_residual, DBL_MAX);
        EXPECT_EQ(region->rejected_fraction, 0.0);
        EXPECT_EQ(region->status, TRACK_REGION_OK);
    }
    HostPtr host(plano_host_new(2));
    plano_host_request_interrupt(host.get(), 1);
    Frames f(kShift);
    auto [track, region] = make_track(f, level_args(TRACK_MODEL_AFFINE, plano_host_interface(host.get())));
    const Plx_Matrix33 before = region->homography;
    StatusTime st{100.0, 0.0};
    ASSERT_TRUE(optimise(track.get(), plano_host_interface(host.get()), &st));
    expect_near(region->homography, before, 0);
    EXPECT_GT(st.done, 0.0);
    EXPECT_EQ(region->observation_mask, nullptr);
}

double flat(double, double) { return 0.5; }

// A textureless region has too few pixels. With a bright square over part of the region in
// the current frame, the blocks it covers become outliers: the region is lost only when a
// maximum rejected fraction is set.
TEST(TrackHomogMatch, StatusFollowsPixelCountAndRejectedFraction)
{
    const Plx_Matrix33 H = mat33({1, 0, 0.6, 0, 1, -0.4, 0, 0, 1});
    for (double maximum : {-1.0, 0.0, 0.01}) {
        SCOPED_TRACE(maximum);
        const bool textureless = maximum < 0;
        Frames f(textureless ? kIdentity : H, textureless ? flat : texture);
        const double bright = 0.95;
        plx_image_fill_const_window(f.current.get(), Plx_Window{kBox0 + 4, kBox0 + 4, 12, 12}, &bright);
        RegionArgs a = level_args(TRACK_MODEL_TRANSLATE);
        a.set.texture_threshold = textureless ? 0.01 : 0.0;
        a.set.robust_scale = 10.0;
        a.set.outlier_cutoff = 9.0;
        a.set.max_rejected_fraction = std::max(maximum, 0.0);
        auto [track, region] = make_track(f, a);
        ASSERT_TRUE(optimise(track.get()));
        if (textureless) {
            EXPECT_EQ(std::tuple(region->status, region->rms_residual, region->rejected_fraction),
                      std::tuple(TRACK_REGION_TOO_FEW_PIXELS, DBL_MAX, DBL_MAX));
            continue;
        }
        EXPECT_LT(corner_error(region, H), 0.05);
        if (maximum == 0.0) {
            EXPECT_EQ(region->status, TRACK_REGION_OK);
            EXPECT_GT(region->rejected_fraction, 0.05);
            EXPECT_LT(region->rejected_fraction, 0.3);
            EXPECT_LT(plx_image_bit_count(region->observation_mask), uint32_t(kBox * kBox * 0.95));
        } else {
            EXPECT_EQ(std::tuple(region->status, region->rejected_fraction), std::tuple(TRACK_REGION_LOST, DBL_MAX));
        }
    }
}

// Threaded builds, costs and the final elimination compute their terms over several jobs; the
// motion, residual and information must come out with the same bits as without a host: for
// one region, and for two regions tied by a point that both see (the point's block then sums
// observations of both regions). The two are handed the same caller buffers, yet each keeps its
// own pixel images and follows the motion.
TEST(TrackHomogMatch, SameBitsForAnyJobsAlsoWithTiedRegionsSharingBuffers)
{
    const Plx_Matrix33 H = about_centre(mat33({1.02, 0.015, 0, -0.01, 0.985, 0, 0, 0, 1}), kCentre, kCentre, 1.2, 0.6);
    for (const bool tied : {false, true}) {
        std::vector<double> reference;
        for (uint32_t jobs : {0u, 1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::to_string(jobs) + " jobs" + (tied ? ", two tied regions" : ""));
            const plano_test::JobsHost host(jobs);
            Frames f(H);
            Image mask_b = rect_mask(kSize, kSize, 10, 56, 30, 30);
            Image corr(plx_image_form_gen_gl_f(nullptr, 1, 1)), tmpl(plx_image_form_gen_gl_f(nullptr, 1, 1));
            RegionArgs a = level_args(TRACK_MODEL_AFFINE, host.table);
            if (tied) {
                a.correlation_buffer = corr.get();
                a.template_buffer = tmpl.get();
            }
            auto [track, region] = make_track(f, a);
            std::vector<TrackRegion *> regions{region};
            if (tied) {
                a.previous_mask = mask_b.get();
                regions.push_back(add_region(track.get(), a));
                ASSERT_NE(regions.back(), nullptr);
                const double ref[2] = {38.0, 60.0}, info[3] = {4.0, 0.0, 4.0};
                ASSERT_NE(pTrackConstraintPointNRegions(track.get(), regions.data(), 2, ref, info, nullptr, info),
                          nullptr);
            }
            ASSERT_TRUE(optimise(track.get(), host.table));
            std::vector<double> result;
            for (const TrackRegion *r : regions) {
                result.insert(result.end(), &r->homography.m[0][0], &r->homography.m[0][0] + 9);
                result.push_back(r->rms_residual);
                for (uint32_t i = 0; i < r->information->size; ++i)
                    for (uint32_t j = 0; j < r->information->size; ++j)
                        result.push_back(plx_squmat_get(r->information, i, j));
            }
            if (jobs == 0) reference = result;
            ASSERT_EQ(result.size(), reference.size());
            EXPECT_EQ(std::memcmp(result.data(), reference.data(), sizeof(double) * result.size()), 0);
            if (!tied) continue;
            EXPECT_LT(corner_error(regions[0], H), 0.05);
            EXPECT_LT(corner_error(regions[1], H, 10, 56, 30), 0.05);
        }
    }
}

// Once the cost cannot be told apart from its floor, a rejected step ends the level: the
// iterations allowed are a limit, not a count. Progress advances once per iteration, 0.2 of
// the track's status range at level 1 and 0.6 at level 0.
TEST(TrackHomogMatch, ConvergedLevelEndsBeforeTheIterationLimit)
{
    HostPtr host(plano_host_new(1));
    Frames f(kShift);
    add_noise(f.current.get(), 0.02f, 3);
    auto [track, region] = make_track(f, level_args(TRACK_MODEL_AFFINE, plano_host_interface(host.get())));
    StatusTime st{1e9, 0.0};
    ASSERT_TRUE(optimise(track.get(), plano_host_interface(host.get()), &st, 200));
    EXPECT_LT(corner_error(region, kShift), 0.1);
    EXPECT_GT(st.done, 0.0);
    EXPECT_LT(st.done, 20 * 0.8 * track->status_range);  // at most 20 iterations a level
}

TEST(TrackHomogMatch, FailuresAreReported)
{
    EXPECT_TRUE(fails_with(optimise(nullptr, nullptr, nullptr, 1), PLX_ERROR_ILLEGAL_ARGUMENT));
    Frames f(kIdentity);
    auto [track, region] = make_track(f);
    // An affine region whose homography has left its shape.
    region->homography.m[2][0] = 1e-3;
    EXPECT_TRUE(fails_with(optimise(track.get(), nullptr, nullptr, 1), PLX_ERROR_INCOMPATIBLE));
    region->homography.m[2][0] = 0.0;
    region->settings.intensity_sigma = 0.0;
    EXPECT_TRUE(fails_with(optimise(track.get(), nullptr, nullptr, 1), PLX_ERROR_DIVISION_BY_ZERO));
    EXPECT_EQ(region->state, nullptr);
    // A track without regions has nothing to do.
    TrackPtr empty(pTrackNew(f.previous.get(), &f.camera, f.current.get(), &f.camera, 2, nullptr));
    EXPECT_TRUE(optimise(empty.get(), nullptr, nullptr, 1));
}

}  // namespace
