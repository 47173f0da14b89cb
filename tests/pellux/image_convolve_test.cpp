// 1D convolution against a plain reference, and Gaussian masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <vector>

#include "common/reference_convolve.hpp"
#include "pellux/detail/convolve_kernels.hpp"
#include "pellux/detail/pixel_traits.hpp"
#include "failure_check.hpp"
#include "image_test_util.hpp"
#include "pellux/pellux.h"

namespace {

using plano_test::fails_with;
using plx_test::ImagePtr;
using plx_test::ImageRecord;

// Picks the x or the y entry point by along_y. Both take the same arguments in the same order, so
// one call site can serve both directions and the result is that function's Plx_Bool.
Plx_Bool convolve(bool along_y, const Plx_Image *src, int32_t channel, Plx_EdgeBehaviour edge, const Plx_Mask1D *mask,
                  Plx_Image *dst)
{
    return (along_y ? plx_image_convolve1Dy_q : plx_image_convolve1Dx_q)(src, channel, edge, mask, dst);
}

// The size and format of the region being convolved. With views this is the view's size, not the
// size of either parent.
struct Shape {
    Plx_ImageFormat format;
    int height, width;
};

// Convolves a noise image (or a view of one, with offsets and a padded stride) and compares
// every value with the reference; with views, the pixels around dest's view must stay put.
template <class T>
void expect_matches_reference(Shape shape, int channel, Plx_EdgeBehaviour edge, const std::vector<double> &taps,
                              bool along_y, bool views, Plx_PixelType mask_type = PLX_TYPE_DOUBLE)
{
    const Plx_PixelType type = plx::PixelTraits<T>::code;
    // With views, both parents get a border of 3 around the view. For shape 8x15, the source
    // parent is 14 rows by 22 columns, with one extra column so its view can start at column 4.
    // The dest parent is 11 rows by 21 columns, and its view at (3, 3) ends on the parent's last
    // row.
    const int pad = views ? 3 : 0;
    ImagePtr src_parent = plx_test::make(shape.format, type, shape.height + 2 * pad, shape.width + 2 * pad + 1);
    ImagePtr dst_parent = plx_test::make(shape.format, type, shape.height + pad, shape.width + 2 * pad);
    ASSERT_TRUE(src_parent && dst_parent);
    // The source and dest are filled with different seeds, so a pixel the call leaves untouched
    // still differs from the source.
    reference::fill_noise<T>(src_parent.get(), 1);
    reference::fill_noise<T>(dst_parent.get(), 2);
    ImageRecord src, dst;
    ASSERT_TRUE(plx_image_extract_q(src_parent.get(), {pad + 1, pad, shape.width, shape.height}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &src));
    ASSERT_TRUE(plx_image_extract_q(dst_parent.get(), {pad, pad, shape.width, shape.height}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &dst));
    // A copy of the whole dest parent taken before the call. The loop at the end compares against
    // it to prove that nothing outside the view was written.
    const ImagePtr before(plx_image_copy_q(dst_parent.get(), nullptr));
    ASSERT_NE(before, nullptr);

    std::vector<float> ftaps(taps.begin(), taps.end());
    std::vector<double> dtaps(taps);
    // The float taps are widened back to double so that the reference multiplies by the same
    // rounded values the library gets. With the unrounded doubles, the float-mask case would
    // differ by the rounding of the taps alone.
    if (mask_type == PLX_TYPE_FLOAT) dtaps.assign(ftaps.begin(), ftaps.end());  // what the library sees
    const std::vector<double> expected = reference::convolve<T>(&src, &dst, channel, edge, dtaps, along_y);
    // The mask points into whichever vector matches mask_type. That vector must stay alive until
    // the convolve call returns.
    Plx_Mask1D mask{mask_type, uint32_t(taps.size()),
                    mask_type == PLX_TYPE_FLOAT ? static_cast<void *>(ftaps.data()) : static_cast<void *>(dtaps.data())};
    ASSERT_TRUE(convolve(along_y, &src, channel, edge, &mask, &dst));

    const int channels = int(plx_image_format_channels(shape.format));
    // Float and double get a relative bound through scale below. Integer types may land one unit
    // away from the reference value converted to the type.
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : std::is_same_v<T, double> ? 1e-12 : 1.0;
    int bad = 0;
    for (int y = 0; y < shape.height; ++y)
        for (int x = 0; x < shape.width; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                // The reference value goes through to_type and back to double, so the comparison
                // is made in values the destination type can hold.
                const double want = double(reference::to_type<T>(expected[(y * shape.width + x) * channels + ch]));
                const double got = double(*reference::at<T>(&dst, y, x, ch));
                // Only floating types scale the bound with the magnitude. For a float value of
                // 200, the allowed error is 1e-5 * 201, about 0.002. Integer types keep the
                // absolute bound of 1.
                const double scale = std::is_floating_point_v<T> ? 1.0 + std::fabs(want) : 1.0;
                // bad only increases on a mismatch because of the short-circuit. The first
                // mismatch always adds a failure, and reports stop after three.
                if (std::fabs(got - want) > tolerance * scale && ++bad <= 3)
                    ADD_FAILURE() << "type " << type << " edge " << edge << (along_y ? " y" : " x") << " at (" << y
                                  << ", " << x << ", " << ch << "): " << got << " != " << want;
            }
    // Checks every parent pixel outside the dest view. When pad is 0 the view covers the whole
    // parent, so the check has nothing to compare.
    for (int y = 0; y < dst_parent->height; ++y)
        for (int x = 0; x < dst_parent->width; ++x) {
            const bool inside = y >= pad && y < pad + shape.height && x >= pad && x < pad + shape.width;
            for (int ch = 0; ch < channels && !inside; ++ch)
                ASSERT_EQ(*reference::at<T>(dst_parent.get(), y, x, ch), *reference::at<T>(before.get(), y, x, ch));
        }
}

// Six calls, one for each edge mode in each direction, always with channel -1.
template <class T>
void every_edge_and_direction(Shape shape, const std::vector<double> &taps, bool views)
{
    for (Plx_EdgeBehaviour edge : {PLX_EDGE_ZERO, PLX_EDGE_EXTEND, PLX_EDGE_REFLECT})
        for (bool along_y : {false, true}) expect_matches_reference<T>(shape, -1, edge, taps, along_y, views);
}

// The taps sum to 1.0 and include a negative one, so signed intermediate sums are exercised as
// well.
const std::vector<double> kLopsided = {0.1, -0.2, 0.5, 0.35, 0.25};  // catches a flipped mask

}  // namespace

// Every type, several formats, both masks, edges and directions; the last rows on views with
// offsets and padded strides; then one channel of several, which must leave the others alone.
TEST(Convolve1D, MatchesPlainConvolutionForEveryTypeFormatEdgeAndView)
{
    const std::vector<double> gauss = reference::gaussian(1.3);
    every_edge_and_direction<uint8_t>({PLX_FORMAT_RGB, 9, 13}, kLopsided, false);
    every_edge_and_direction<uint8_t>({PLX_FORMAT_GREY, 11, 37}, gauss, false);
    every_edge_and_direction<uint16_t>({PLX_FORMAT_GREY_ALPHA, 7, 11}, gauss, false);
    every_edge_and_direction<int32_t>({PLX_FORMAT_RGBA, 6, 9}, kLopsided, false);
    every_edge_and_direction<uint32_t>({PLX_FORMAT_VECTOR2D, 8, 5}, gauss, false);
    every_edge_and_direction<float>({PLX_FORMAT_RGB, 10, 23}, gauss, false);
    every_edge_and_direction<float>({PLX_FORMAT_GREY, 5, 41}, kLopsided, false);
    every_edge_and_direction<double>({PLX_FORMAT_VECTOR3D, 7, 17}, gauss, false);
    every_edge_and_direction<double>({PLX_FORMAT_BGRA, 6, 6}, kLopsided, false);
    // From this row on, source and dest are views with offsets inside larger parents.
    every_edge_and_direction<float>({PLX_FORMAT_RGB, 8, 15}, reference::gaussian(2.0), true);
    every_edge_and_direction<uint8_t>({PLX_FORMAT_RGBA, 10, 7}, kLopsided, true);
    every_edge_and_direction<double>({PLX_FORMAT_GREY, 4, 9}, kLopsided, true);
    // A float mask on a double image, and a double mask on a float image.
    expect_matches_reference<double>({PLX_FORMAT_GREY, 6, 19}, -1, PLX_EDGE_EXTEND, gauss, true, false, PLX_TYPE_FLOAT);
    expect_matches_reference<float>({PLX_FORMAT_RGB, 6, 19}, -1, PLX_EDGE_REFLECT, gauss, false, false, PLX_TYPE_DOUBLE);
    // Single-channel cases: channel 2 of RGBA, channel 1 of grey-alpha on views, and channel 0 of
    // a one-channel image.
    for (bool along_y : {false, true}) {
        expect_matches_reference<float>({PLX_FORMAT_RGBA, 9, 21}, 2, PLX_EDGE_REFLECT, kLopsided, along_y, false);
        expect_matches_reference<uint8_t>({PLX_FORMAT_GREY_ALPHA, 12, 10}, 1, PLX_EDGE_ZERO, kLopsided, along_y, true);
        expect_matches_reference<uint16_t>({PLX_FORMAT_GREY, 5, 5}, 0, PLX_EDGE_EXTEND, kLopsided, along_y, false);
    }
}

TEST(Convolve1D, MasksWiderThanTheImage)
{
    // Reflection bounces more than once when the mask reaches past the far edge.
    const std::vector<double> wide = reference::gaussian(2.6);  // 21 taps
    // Every shape is smaller than the mask's reach of 10 on either side. A height or width of 1
    // leaves a single sample in that direction.
    for (Shape s : {Shape{PLX_FORMAT_GREY, 1, 1}, Shape{PLX_FORMAT_GREY, 2, 2}, Shape{PLX_FORMAT_RGB, 3, 1},
                    Shape{PLX_FORMAT_GREY, 1, 3}, Shape{PLX_FORMAT_GREY_ALPHA, 5, 4}}) {
        every_edge_and_direction<float>(s, wide, false);
        every_edge_and_direction<uint8_t>(s, wide, false);
    }
}

TEST(Convolve1D, ResultsDoNotDependOnTheWindowCut)
{
    // Threaded smoothing convolves bands of rows and of columns; any column must come out
    // with the same bits whatever band it falls in and wherever in the band it lies.
    const auto rgb = [] { return plx_test::make(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 23, 53); };
    // The three images have the same shape. whole is convolved in one call, and cut is assembled
    // band by band through views.
    ImagePtr src = rgb(), whole = rgb(), cut = rgb();
    // A library-made mask of 13 taps with sigma 1.7 and sum 1.0. It is freed at the end of the
    // test.
    Plx_Mask1D *mask = plx_gauss_mask_new(PLX_TYPE_FLOAT, 1.7, 13, 1.0);
    ASSERT_TRUE(src && whole && cut && mask);
    reference::fill_noise<float>(src.get(), 3);
    for (bool along_y : {true, false}) {
        ASSERT_TRUE(convolve(along_y, src.get(), -1, PLX_EDGE_EXTEND, mask, whole.get()));
        // Along y, each column only reads its own column, so the bands split the width. Along x,
        // they split the height.
        const int total = along_y ? src->width : src->height;
        for (int first = 0; first < total;) {
            // Starting from 0, the bands come out 1, 2, 4, 1, 2, 4 wide at starts 0, 1, 3, 7, 8,
            // 10, 14 and onward. total - first clips the last band to the edge.
            const int n = std::min(1 + first % 7, total - first);  // bands of 1 to 7
            // Each window spans the full length in the convolved direction, so the EXTEND edges of
            // every band are the image's own edges.
            const Plx_Window w = along_y ? Plx_Window{first, 0, n, src->height} : Plx_Window{0, first, src->width, n};
            ImageRecord sv, dv;
            ASSERT_TRUE(plx_image_extract_q(src.get(), w, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &sv));
            // This view writes through into cut, so the bands together fill all of cut.
            ASSERT_TRUE(plx_image_extract_q(cut.get(), w, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &dv));
            ASSERT_TRUE(convolve(along_y, &sv, -1, PLX_EDGE_EXTEND, mask, &dv));
            first += n;
        }
        // The bytes are compared exactly, not within a tolerance: every value must have identical
        // bits.
        ASSERT_EQ(plx_test::raw_bytes(whole.get()), plx_test::raw_bytes(cut.get())) << (along_y ? "columns" : "rows");
    }
    plx_mask1D_free(mask);
}

TEST(Convolve1D, IntegerTypesRoundHalvesAwayFromZeroAndClamp)
{
    // Halves of odd values, and gains past either end of the type.
    double half = 0.5;
    // Only the centre tap is nonzero, so with the ZERO edge each output is its input times that
    // tap.
    float gain[3] = {0.0f, 2.0f, 0.0f}, negate[3] = {0.0f, -1.0f, 0.0f};
    const Plx_Mask1D halved{PLX_TYPE_DOUBLE, 1, &half}, doubled{PLX_TYPE_FLOAT, 3, gain}, negated{PLX_TYPE_FLOAT, 3, negate};
    const struct {
        Plx_PixelType type;
        const Plx_Mask1D *mask;
        bool along_y;
        std::vector<double> in, out;
    } cases[] = {{PLX_TYPE_INT, &halved, false, {3, -3, 5}, {2, -2, 3}},
                 {PLX_TYPE_UCHAR, &doubled, true, {200, 10}, {255, 20}},
                 {PLX_TYPE_UCHAR, &negated, false, {200, 10}, {0, 0}}};
    for (const auto &c : cases) {
        const int32_t n = int32_t(c.in.size());
        // A single row of n samples. Along y, the neighbours above and below come from the zero
        // edge, but their taps are zero anyway.
        ImagePtr src = plx_test::make(PLX_FORMAT_GREY, c.type, 1, n), dst = plx_test::make(PLX_FORMAT_GREY, c.type, 1, n);
        for (int32_t i = 0; i < n; ++i) plx_test::set(src.get(), 0, i, {c.in[i]});
        ASSERT_TRUE(convolve(c.along_y, src.get(), -1, PLX_EDGE_ZERO, c.mask, dst.get()));
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(plx_test::value_at(dst.get(), 0, i), c.out[i]) << c.type << " " << i;
    }
}

TEST(GaussMask, NormalisedSymmetricGaussianAndBadArguments)
{
    for (Plx_PixelType type : {PLX_TYPE_FLOAT, PLX_TYPE_DOUBLE}) {
        // The final argument is the sum the 13 taps are scaled to, checked below against 2.5.
        Plx_Mask1D *m = plx_gauss_mask_new(type, 1.5, 13, 2.5);
        ASSERT_NE(m, nullptr);
        auto value = [&](int i) {
            return type == PLX_TYPE_FLOAT ? double(static_cast<float *>(m->data)[i]) : static_cast<double *>(m->data)[i];
        };
        double sum = 0;
        for (int i = 0; i < 13; ++i) sum += value(i);
        EXPECT_NEAR(sum, 2.5, 1e-6);
        // Taps mirror exactly around tap 6, the centre.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(value(i), value(12 - i));
        // Neighbouring taps of exp(-i^2 / (2 sigma^2)) differ by exp(-(2i+1) / (2 sigma^2)).
        EXPECT_NEAR(value(7) / value(6), std::exp(-1.0 / 4.5), 1e-6);
        // Here 2 sigma^2 is 4.5. Taps 8 and 9 are i = 2 and 3, so 2i + 1 = 5.
        EXPECT_NEAR(value(9) / value(8), std::exp(-5.0 / 4.5), 1e-6);
        plx_mask1D_free(m);
    }
    // A single tap is normalised to exactly 1.0, however small sigma is.
    Plx_Mask1D *one = plx_gauss_mask_new(PLX_TYPE_DOUBLE, 0.1, 1, 1.0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(static_cast<double *>(one->data)[0], 1.0);
    plx_mask1D_free(one);
    // Freeing a null mask is accepted.
    plx_mask1D_free(nullptr);

    // Rejected in turn: an even tap count, a zero sigma, a NaN sigma and a non-floating mask type.
    EXPECT_TRUE(fails_with(plx_gauss_mask_new(PLX_TYPE_FLOAT, 1.0, 8, 1.0), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(plx_gauss_mask_new(PLX_TYPE_FLOAT, 0.0, 9, 1.0), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(plx_gauss_mask_new(PLX_TYPE_DOUBLE, std::nan(""), 9, 1.0), PLX_ERROR_ILLEGAL_ARGUMENT));
    EXPECT_TRUE(fails_with(plx_gauss_mask_new(PLX_TYPE_UCHAR, 1.0, 9, 1.0), PLX_ERROR_ILLEGAL_PIXEL_TYPE));
}

TEST(Convolve1D, BadArgumentsFailWithTheirCodesAndLeaveDestAlone)
{
    // Height comes first, so these are 4 rows by 6 columns. small is one column narrower, other is
    // double, and the two bit images give a pixel type the call rejects.
    ImagePtr src(plx_image_form_gen_rgb_f(nullptr, 4, 6)), dst(plx_image_form_gen_rgb_f(nullptr, 4, 6)),
        small(plx_image_form_gen_rgb_f(nullptr, 4, 5)), other(plx_image_form_gen_rgb_d(nullptr, 4, 6)),
        bits(plx_image_form_gen_b(nullptr, 4, 6)), bits2(plx_image_form_gen_b(nullptr, 4, 6));
    ASSERT_TRUE(src && dst && small && other && bits && bits2);
    reference::fill_noise<float>(src.get(), 4);
    reference::fill_noise<float>(dst.get(), 5);
    // Taken once and compared after all 22 failing calls. Any write to dest by a failing call
    // shows up there.
    const std::vector<uint8_t> before = plx_test::raw_bytes(dst.get());
    float taps[3] = {0.25f, 0.5f, 0.25f};
    int32_t int_taps[3] = {1, 2, 1};
    // even has 2 taps, and wrong carries integer taps.
    Plx_Mask1D good{PLX_TYPE_FLOAT, 3, taps}, even{PLX_TYPE_FLOAT, 2, taps}, wrong{PLX_TYPE_INT, 3, int_taps};
    ImageRecord overlap, src5;
    // overlap and src5 have the same shape and share the parent's pixels, one column apart. Using
    // one as the source and the other as dest must be rejected as incompatible.
    ASSERT_TRUE(plx_image_extract_q(src.get(), {1, 0, 5, 4}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &overlap));
    ASSERT_TRUE(plx_image_extract_q(src.get(), {0, 0, 5, 4}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &src5));

    const struct {
        const Plx_Image *s;
        int32_t channel;
        // Held as an int so that the out-of-range value 3 can be cast to an edge behaviour.
        int edge;
        const Plx_Mask1D *m;
        Plx_Image *d;
        int32_t code;
    } cases[] = {
        {nullptr, -1, 1, &good, dst.get(), PLX_ERROR_ILLEGAL_ARGUMENT},
        {src.get(), -1, 1, nullptr, dst.get(), PLX_ERROR_ILLEGAL_ARGUMENT},
        {src.get(), -1, 1, &good, nullptr, PLX_ERROR_ILLEGAL_ARGUMENT},
        {src.get(), -1, 1, &good, small.get(), PLX_ERROR_INCOMPATIBLE},
        {src.get(), -1, 1, &good, other.get(), PLX_ERROR_INCOMPATIBLE},
        {bits.get(), -1, 1, &good, bits2.get(), PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {src.get(), -1, 1, &wrong, dst.get(), PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {src.get(), -1, 1, &even, dst.get(), PLX_ERROR_ILLEGAL_ARGUMENT},
        {src.get(), -1, 3, &good, dst.get(), PLX_ERROR_ILLEGAL_TYPE},
        {src.get(), 3, 1, &good, dst.get(), PLX_ERROR_ILLEGAL_ARGUMENT},
        {&src5, -1, 1, &good, &overlap, PLX_ERROR_INCOMPATIBLE},
    };
    // Each case runs in both directions. The case index in the message comes from pointer
    // arithmetic on the array.
    for (const auto &c : cases)
        for (bool along_y : {false, true})
            EXPECT_TRUE(fails_with(convolve(along_y, c.s, c.channel, Plx_EdgeBehaviour(c.edge), c.m, c.d), c.code))
                << "case " << (&c - cases) << (along_y ? " y" : " x");
    EXPECT_EQ(plx_test::raw_bytes(dst.get()), before);

    // Images with zero rows: a call with nothing to convolve succeeds.
    ImagePtr empty(plx_image_form_gen_gl_f(nullptr, 0, 5)), empty2(plx_image_form_gen_gl_f(nullptr, 0, 5));
    EXPECT_TRUE(plx_image_convolve1Dy_q(empty.get(), -1, PLX_EDGE_EXTEND, &good, empty2.get()));
}

// ---- the same bits whichever instruction set the kernel runs with ----

namespace {

// Runs the kernel of every build over the same sources (each starting at an odd offset, runs
// of several lengths) and requires identical bits; fixed point also against its lane model.
template <class A, bool Sym>
void expect_same_bits_on_every_build(uint32_t ntaps, uint32_t seed)
{
    // The number of lanes per vector for A. Every run length below is a multiple of it.
    constexpr std::size_t W = plx::conv::Lanes<A>::W;
    std::mt19937 gen(seed);
    std::vector<A> k(ntaps);
    // Taps are drawn from both ends inward. For uint16_t the kernel is always symmetric, and each
    // tap is at most 65535 / ntaps, so the taps sum to at most 65535. With 9 taps, each is at most
    // 7281.
    for (uint32_t t = 0; t <= ntaps / 2; ++t) {
        if constexpr (std::is_same_v<A, uint16_t>)
            k[t] = k[ntaps - 1 - t] = A(std::uniform_int_distribution<int>(0, 65535 / ntaps)(gen));
        else
            k[t] = A(std::uniform_real_distribution<double>(-1, 1)(gen)), k[ntaps - 1 - t] = Sym ? k[t] : A(std::uniform_real_distribution<double>(-1, 1)(gen));
    }
    // Runs of 1, 3, 4, 9 and 13 vectors.
    for (std::size_t n : {W, 3 * W, 4 * W, 9 * W, 13 * W}) {
        std::vector<A> pool(std::size_t(ntaps) * (n + 9) + 1);
        for (A &v : pool) {
            if constexpr (std::is_same_v<A, uint16_t>)
                v = A(std::uniform_int_distribution<int>(0, 255)(gen) << 7);
            else
                v = A(std::uniform_real_distribution<double>(-100, 100)(gen));
        }
        std::vector<const A *> src(ntaps);
        // Rows start n + 9 elements apart, so they never overlap. The last row ends at index
        // (ntaps - 1)(n + 9) + n, inside a pool of ntaps(n + 9) + 1.
        for (uint32_t t = 0; t < ntaps; ++t) src[t] = pool.data() + t * (n + 7) + 2 * t + 1;  // odd, unaligned
        std::vector<A> base(n), wide(n);
        plx::conv::taps<A, Sym>(plx::conv::Isa::baseline, base.data(), src.data(), k.data(), ntaps, n);
        plx::conv::taps<A, Sym>(plx::conv::Isa::avx2, wide.data(), src.data(), k.data(), ntaps, n);
        // A bitwise comparison, so the AVX2 kernel must match the baseline exactly, not just
        // closely.
        ASSERT_EQ(std::memcmp(base.data(), wide.data(), n * sizeof(A)), 0) << "taps " << ntaps << " run " << n;
        if constexpr (std::is_same_v<A, uint16_t>) {
            std::vector<A> model(n);
            // The scalar model must give the same values as the baseline fixed-point kernel.
            plx::conv::fixed_taps_scalar(model.data(), src.data(), k.data(), ntaps, n);
            ASSERT_EQ(model, base) << "taps " << ntaps << " run " << n;
        }
    }
}

}  // namespace

TEST(ConvolveKernels, SameBitsOnEveryInstructionSet)
{
#if defined(__x86_64__) || defined(__i386__)
    // Without AVX2, the test is skipped rather than run on one build only.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this machine";
#endif
    // Each call gets its own seed, so masks and samples differ across the 25 calls.
    uint32_t seed = 1;
    for (uint32_t ntaps : {1u, 3u, 9u, 17u, 33u}) {
        expect_same_bits_on_every_build<float, true>(ntaps, seed++);
        expect_same_bits_on_every_build<float, false>(ntaps, seed++);
        expect_same_bits_on_every_build<double, true>(ntaps, seed++);
        expect_same_bits_on_every_build<double, false>(ntaps, seed++);
        expect_same_bits_on_every_build<uint16_t, true>(ntaps, seed++);
    }
}

// Whole convolutions of float and double images (odd sizes, a view at an odd offset) give,
// value by value, the bits of the baseline kernel: the library's result is the one every
// machine gives, wherever a value sits in its run.
template <class T>
void expect_baseline_bits(const std::vector<double> &taps, bool along_y)
{
    constexpr std::size_t W = plx::conv::Lanes<T>::W;
    const Plx_PixelType type = plx::PixelTraits<T>::code;
    // The source view at (3, 1) is 37 by 21, the same size as dest, inside a 40 by 24 parent.
    ImagePtr parent = plx_test::make(PLX_FORMAT_GREY, type, 24, 40), dest = plx_test::make(PLX_FORMAT_GREY, type, 21, 37);
    ASSERT_TRUE(parent && dest);
    reference::fill_noise<T>(parent.get(), 5);
    ImageRecord src;
    ASSERT_TRUE(plx_image_extract_q(parent.get(), {3, 1, 37, 21}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &src));
    std::vector<T> k(taps.begin(), taps.end());
    Plx_Mask1D mask{type, uint32_t(k.size()), k.data()};
    ASSERT_TRUE(convolve(along_y, &src, -1, PLX_EDGE_EXTEND, &mask, dest.get()));
    // The mask's radius: 2 for 5 taps, 3 for 7.
    const int r = int(k.size() / 2);
    // Picks the kernel form matching the taps. The 5-tap list is symmetric, and the 7-tap one is
    // not.
    const bool sym = std::equal(k.begin(), k.end(), k.rbegin());
    std::vector<T> lanes(k.size() * W), out(W);
    std::vector<const T *> rows(k.size());
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) {
            for (int t = 0; t < int(k.size()); ++t) {
                // EXTEND is modelled by clamping into rows 0 to 20 or columns 0 to 36.
                const int yy = along_y ? std::clamp(y + t - r, 0, 20) : y, xx = along_y ? x : std::clamp(x + t - r, 0, 36);
                // Each tap's lane row holds W copies of one sample, so the baseline run of W
                // yields this pixel's value in every lane.
                std::fill(lanes.begin() + t * W, lanes.begin() + (t + 1) * W, *reference::at<T>(&src, yy, xx, 0));
                rows[t] = lanes.data() + t * W;
            }
            if (sym)
                plx::conv::taps<T, true>(plx::conv::Isa::baseline, out.data(), rows.data(), k.data(), uint32_t(k.size()), W);
            else
                plx::conv::taps<T, false>(plx::conv::Isa::baseline, out.data(), rows.data(), k.data(), uint32_t(k.size()), W);
            // Only the first lane is compared, bit for bit, with the library's value at this
            // pixel.
            ASSERT_EQ(std::memcmp(reference::at<T>(dest.get(), y, x, 0), out.data(), sizeof(T)), 0) << y << " " << x << (along_y ? " along y" : " along x");
        }
}

TEST(ConvolveKernels, LibraryGivesTheBaselineBits)
{
    const std::vector<double> gauss = {0.054, 0.242, 0.399, 0.242, 0.054};
    const std::vector<double> skew = {0.3, -0.2, 0.9, 0.15, 0.05, -0.1, 0.7};
    for (const auto &taps : {gauss, skew})
        for (bool along_y : {false, true}) {
            expect_baseline_bits<float>(taps, along_y);
            expect_baseline_bits<double>(taps, along_y);
        }
}
