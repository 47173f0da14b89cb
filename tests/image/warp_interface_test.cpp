// The warp's interface: combining cameras, single samples, flow fields, refused input,
// the threaded form, interrupts and progress.
#include <atomic>

#include "failure_check.hpp"
#include "test_host.hpp"
#include "warp_test_util.hpp"

namespace {

using namespace warp_test;
using plano_test::fails_with;

TEST(ProjectiveWarpCombine, KindsAndMatrices)
{
    Plx_Camera a, b, skewed;
    ASSERT_TRUE(plx_camera_build_linear(&a, 1.0, 100.0, 80.0, 50.0, 40.0));
    ASSERT_TRUE(plx_camera_build_linear(&b, 1.0, 200.0, 160.0, 10.0, 20.0));
    skewed = a;
    // Giving one camera a skew makes the two cameras differ, so the same scaled identity no longer
    // cancels and the kind must change.
    skewed.skew = 0.5;
    Plx_Matrix33_f m, mi;
    int32_t kind = -1;
    Plx_Bool identity = 0;
    const Plx_Matrix33 threeI = matrix(3, 0, 0, 0, 3, 0, 0, 0, 3);
    // Three times the identity counts as the identity because a homogeneous matrix means the same
    // map at any scale.
    ASSERT_TRUE(bCombineHomogCameras(&a, &threeI, &a, &m, &mi, &kind, &identity));
    EXPECT_EQ(kind, PROJECTIVE_WARP_IDENTITY);
    EXPECT_EQ(identity, 1);
    ASSERT_TRUE(bCombineHomogCameras(&a, &threeI, &skewed, &m, &mi, &kind, &identity));
    EXPECT_NE(kind, PROJECTIVE_WARP_IDENTITY);

    // K_B K_A^-1: x -> 2 (x - 50) + 10, y -> 2 (y - 40) + 20.
    ASSERT_TRUE(bCombineHomogCameras(&a, nullptr, &b, &m, &mi, &kind, &identity));
    // With a from (100, 80, centre 50, 40) and b from (200, 160, centre 10, 20), x maps to 2 (x -
    // 50) + 10 = 2x - 90 and y maps to 2y - 60. So m holds 2 and -90, and its inverse holds x' / 2
    // + 45, that is 0.5 and 45.
    EXPECT_EQ(kind, PROJECTIVE_WARP_AFFINE);
    EXPECT_EQ(identity, 0);
    EXPECT_FLOAT_EQ(m.m[0][0], 2.0f);
    EXPECT_FLOAT_EQ(m.m[0][2], -90.0f);
    EXPECT_FLOAT_EQ(m.m[1][2], -60.0f);
    EXPECT_FLOAT_EQ(mi.m[0][0], 0.5f);
    EXPECT_FLOAT_EQ(mi.m[0][2], 45.0f);

    // The bottom row has a non-zero 0.3, so the map divides by a varying w and is classed
    // projective, not affine.
    const Plx_Matrix33 P = matrix(1, 0.1, 0.2, 0, 1, 0, 0.3, 0, 1);
    ASSERT_TRUE(bCombineHomogCameras(&a, &P, &b, &m, &mi, &kind, &identity));
    EXPECT_EQ(kind, PROJECTIVE_WARP_PROJECTIVE);
    Plx_Matrix33_f prod;
    // The forward and inverse matrices multiply to a multiple of the identity. Dividing by the
    // product's corner removes that scale before comparing, with a float tolerance.
    plx_mat33f_rmultm33_s(&m, &mi, &prod);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(prod.m[r][c] / prod.m[2][2], r == c ? 1.0 : 0.0, 1e-4);

    // An all-zero homography has no inverse, and the combination reports division by zero instead
    // of returning matrices.
    const Plx_Matrix33 zero = matrix(0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(fails_with(bCombineHomogCameras(&a, &zero, &b, &m, &mi, &kind, &identity), PLX_ERROR_DIVISION_BY_ZERO));
}

TEST(ProjectiveWarpPixel, SingleSamplesAndTheirFailures)
{
    // The 4x4 source sits at frame x = 10, so frame positions are shifted by 10 columns before
    // sampling.
    Image src = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 4, 4, 10, 0);
    const double p00[3] = {0, 100, 255}, p10[3] = {255, 100, 0};
    plx_image_set_pixel(src.get(), 1, 1, p00);
    plx_image_set_pixel(src.get(), 1, 2, p10);
    // Frame (11.5 + 0.25, 1.5) minus 0.5 is local (1.25, 1.0): a quarter of the way along.
    double v[3];
    int32_t code = -1;
    // Local (1.25, 1.0) blends columns 1 and 2 of row 1 with weights 0.75 and 0.25. For example,
    // red is 0.75 * 0 + 0.25 * 255 = 63.75, which is 0.25 once 8-bit levels are scaled to 0..1.
    ASSERT_TRUE(bImagePixelProjectiveWarp(11.75, 1.5, src.get(), nullptr, nullptr, nullptr, nullptr, v, &code));
    // A successful sample leaves 0 in the code slot.
    EXPECT_EQ(code, 0);
    EXPECT_NEAR(v[0], 0.25, 1e-12);
    EXPECT_NEAR(v[1], 100.0 / 255.0, 1e-12);
    EXPECT_NEAR(v[2], 0.75, 1e-12);
    float vf[3];
    // The single-precision entry point must take the same sample, checked to float tolerance.
    ASSERT_TRUE(bImagePixelProjectiveWarpFloat(11.75f, 1.5f, src.get(), nullptr, nullptr, nullptr, nullptr, vf, &code));
    EXPECT_NEAR(vf[0], 0.25f, 1e-6f);

    // Through a homography and a camera: normalised (0.1, 0) -> pixel (11.75, 1.5).
    Plx_Camera cam;
    // Normalised x 0.05 is moved by T to 0.1, and the camera maps it to 0.1 * 10 + 10.75 = 11.75.
    // That lands on the same frame position as the direct call.
    ASSERT_TRUE(plx_camera_build_linear(&cam, 1.0, 10.0, 10.0, 10.75, 1.5));
    const Plx_Matrix33 T = translation(0.05, 0.0);
    ASSERT_TRUE(bImagePixelProjectiveWarp(0.05, 0.0, src.get(), nullptr, &cam, &T, nullptr, v, &code));
    EXPECT_NEAR(v[0], 0.25, 1e-9);

    // The last column is never the top-left of a neighbourhood; a cleared mask bit refuses.
    EXPECT_FALSE(bImagePixelProjectiveWarp(13.5, 1.5, src.get(), nullptr, nullptr, nullptr, nullptr, v, &code));
    EXPECT_EQ(code, 0);
    Image mask = make_bits(4, 4, true, 10, 0);
    // The sample at local (1.25, 1.0) spans rows 1 and 2 and columns 1 and 2. Clearing (2, 2)
    // refuses it even though row 2 carries zero weight.
    plx_image_set_bit(mask.get(), 2, 2, 0);
    EXPECT_FALSE(bImagePixelProjectiveWarp(11.75, 1.5, src.get(), mask.get(), nullptr, nullptr, nullptr, v, &code));
    // A mask refusal is not an error: the code stays 0.
    EXPECT_EQ(code, 0);

    // An unsupported type goes to the slot and leaves the trace alone.
    Image bits = make_bits(4, 4, true);
    // The trace is emptied first so the count below shows only what this call records.
    plx_err_flush_trace();
    // Given a code slot, the unsupported pixel type is reported there and nothing is added to the
    // trace.
    EXPECT_FALSE(bImagePixelProjectiveWarp(1.5, 1.5, bits.get(), nullptr, nullptr, nullptr, nullptr, v, &code));
    EXPECT_EQ(code, PLX_ERROR_ILLEGAL_PIXEL_TYPE);
    EXPECT_EQ(plx_err_get_error_count(), 0u);
    // Without a slot the same failure is raised in the form fails_with checks.
    EXPECT_TRUE(fails_with(bImagePixelProjectiveWarp(1.5, 1.5, bits.get(), nullptr, nullptr, nullptr, nullptr, v, nullptr),
                           PLX_ERROR_ILLEGAL_PIXEL_TYPE));
}

// The mask is 6 rows by 8 columns at frame (2, 3). Pixel (1, 1) is centred at frame (3.5, 4.5),
// and the doubling sends it to (7, 9), a displacement of (3.5, 4.5). Pixel (4, 6) is centred at
// (8.5, 7.5) and moves by exactly that much.
TEST(ProjectiveWarpFlow, HomographyBecomesDisplacements)
{
    // The mask starts all clear, so only the two set pixels get displacements.
    Image mask = make_bits(6, 8, false, 2, 3);
    plx_image_set_bit(mask.get(), 1, 1, 1);
    plx_image_set_bit(mask.get(), 4, 6, 1);
    Plx_Camera a, b;
    ASSERT_TRUE(plx_camera_build_linear(&a, 1.0, 10.0, 10.0, 0.0, 0.0));
    ASSERT_TRUE(plx_camera_build_linear(&b, 1.0, 20.0, 20.0, 0.0, 0.0));
    // Doubling: the pixel centred at frame (3.5, 4.5) moves to (7, 9).
    ImageRecord flow;
    ASSERT_TRUE(bHomogToFlow(mask.get(), &a, nullptr, &b, &flow));
    ASSERT_EQ(flow.format, PLX_FORMAT_VECTOR2D);
    EXPECT_EQ(pixel(&flow, 1, 1), (std::vector<double>{3.5, 4.5}));
    EXPECT_EQ(pixel(&flow, 4, 6), (std::vector<double>{8.5, 7.5}));
    // Pixels outside the mask are left at zero displacement.
    EXPECT_EQ(pixel(&flow, 0, 0), (std::vector<double>{0.0, 0.0}));
    // A horizon through the pixel's centre sends it to infinity; the flow keeps its values.
    const Plx_Image before = flow;
    Image one = make_bits(1, 1, true, 3, 4);
    // With no cameras the homography acts on frame pixel centres. For the single pixel at frame
    // (3, 4), centred at (3.5, 4.5), w = 3.5 - 4.5 + 1 = 0.
    const Plx_Matrix33 at_infinity = matrix(1, 0, 0, 0, 1, 0, 1, -1, 1);
    EXPECT_TRUE(fails_with(bHomogToFlow(one.get(), nullptr, &at_infinity, nullptr, &flow), PLX_ERROR_DIVISION_BY_ZERO));
    // The failed call keeps both the old buffer and its values.
    EXPECT_EQ(flow.data, before.data);
    EXPECT_EQ(pixel(&flow, 1, 1), (std::vector<double>{3.5, 4.5}));
}

// Every refused call leaves the output and the validity mask as they were.
TEST(ProjectiveWarpFailures, BadInputIsRefusedBeforeTheOutputIsTouched)
{
    Image src = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 8, 8);
    fill_texture(src.get());
    Image out = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 8, 8);
    const double mark[3] = {1, 2, 3};
    plx_image_fill_const(out.get(), mark);
    Image valid = make_bits(8, 8, true);
    // Deep copies of the output and validity mask taken before any call, for comparison after each
    // refusal.
    const Image out0(plx_image_copy_q(out.get(), nullptr)), valid0(plx_image_copy_q(valid.get(), nullptr));
    const Plx_Matrix33 I = translation(0, 0);
    Image field = make(PLX_FORMAT_VECTOR2D, PLX_TYPE_FLOAT, 8, 8);
    Image ptrs(plx_image_form_gen_p(nullptr, 8, 8));
    Image disp8 = make(PLX_FORMAT_VECTOR2D, PLX_TYPE_UCHAR, 8, 8);
    // Kind 3 is none of the kinds 0, 1 and 2 used elsewhere, so it is refused as an illegal type.
    // The gain and offset correction is valid and is refused only together with the fast render.
    WarpColourCorrection bad{3, {}}, gain{0, {1.0, 0.0}};
    // Singular mappings: rows 0 and 1 dependent, affine and projective.
    const Plx_Matrix33 flat_affine = matrix(1, 2, 3, 2, 4, 6, 0, 0, 1);
    const Plx_Matrix33 flat_projective = matrix(1, 2, 3, 2, 4, 6, 0.5, 0, 1);
    const struct {
        const Plx_Image *source;
        const Plx_Matrix33 *H;
        const WarpColourCorrection *colour;
        const Plx_Image *displacement;
        uint32_t fast_render;
        int32_t code;
    } cases[] = {
        {field.get(), &I, nullptr, nullptr, 0, PLX_ERROR_ILLEGAL_FORMAT},
        {ptrs.get(), &I, nullptr, nullptr, 0, PLX_ERROR_ILLEGAL_FORMAT},
        {src.get(), &I, &bad, nullptr, 0, PLX_ERROR_ILLEGAL_TYPE},
        {src.get(), &I, nullptr, disp8.get(), 0, PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {src.get(), &I, nullptr, field.get(), 1, PLX_ERROR_UNSUPPORTED},
        {src.get(), &I, &gain, nullptr, 1, PLX_ERROR_UNSUPPORTED},
        {src.get(), &flat_affine, nullptr, nullptr, 0, PLX_ERROR_DIVISION_BY_ZERO},
        {src.get(), &flat_projective, nullptr, nullptr, 0, PLX_ERROR_DIVISION_BY_ZERO},
    };
    // Every case must fail with its own code while leaving both the output and the validity mask
    // bit for bit as copied.
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        ProjectiveWarpParams p;
        vInitProjectiveWarpParams(&p);
        p.colour_correction = c.colour;
        p.displacement = c.displacement;
        p.fast_render = c.fast_render;
        EXPECT_TRUE(fails_with(warp(c.source, out.get(), c.H, &p, valid.get()), c.code));
        EXPECT_TRUE(same_pixels(out.get(), out0.get()));
        EXPECT_TRUE(same_pixels(valid.get(), valid0.get()));
    }
    Image out_field = make(PLX_FORMAT_VECTOR2D, PLX_TYPE_FLOAT, 8, 8);
    // A two-vector output format is refused as well as a two-vector source.
    EXPECT_TRUE(fails_with(warp(src.get(), out_field.get(), &I), PLX_ERROR_ILLEGAL_FORMAT));

    // An empty source is no work at all.
    Image empty = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 8, 0);
    // Eight rows of zero width succeed at once and write neither image.
    EXPECT_TRUE(warp(empty.get(), out.get(), &I, nullptr, valid.get()));
    EXPECT_TRUE(same_pixels(out.get(), out0.get()));
    EXPECT_TRUE(same_pixels(valid.get(), valid0.get()));
}

// The worker pool is freed before and after each case, so no case inherits a pool built by
// another.
class ProjectiveWarpThreaded : public ::testing::Test {
protected:
    void SetUp() override { vThreadedWorkerPoolFree(); }
    void TearDown() override { vThreadedWorkerPoolFree(); }
};

TEST_F(ProjectiveWarpThreaded, AnyNumberOfJobsGivesTheSameBits)
{
    Image src = make(PLX_FORMAT_RGBA, PLX_TYPE_UCHAR, 61, 83, 3, 1);
    fill_texture(src.get());
    Image smask = make_bits(61, 83, true, 3, 1);
    // Clearing part of one source-mask row makes the masked sampling matter in every path.
    for (int32_t c = 0; c < 40; ++c) plx_image_set_bit(smask.get(), 30, c, 0);
    Plx_Camera cam;
    ASSERT_TRUE(plx_camera_build_linear(&cam, 1.0, 70.0, 70.0, 40.0, 30.0));
    const Plx_Matrix33 H = matrix(0.97, -0.1, 0.02, 0.12, 1.01, -0.03, 0.05, 0.02, 1.0);
    // Path 0 is bilinear with border fill, path 1 is high-quality fill inside a window, and path 2
    // is the fast render.
    for (int path = 0; path < 3; ++path) {
        SCOPED_TRACE(path);
        ProjectiveWarpParams p;
        vInitProjectiveWarpParams(&p);
        p.border_fill = 1;
        p.high_quality_fill = path == 1;
        p.fast_render = path == 2;
        // Seven does not divide 64 or 80, so partial tiles at the edges are covered too.
        p.tile_size = 7;
        if (path == 1) p.window_x = 2, p.window_y = 5, p.window_width = 70, p.window_height = 50;
        Image ref = make(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 64, 80);
        ImageRecord ref_valid;
        uint32_t ref_stats = 0;
        // The reference is the unthreaded call. Its statistic, started at 0, counts well over a
        // thousand written pixels.
        ASSERT_TRUE(bImageProjectiveWarp(ref.get(), nullptr, &cam, src.get(), smask.get(), &cam, &H, &p, ref.get(),
                                         &ref_valid, nullptr, &ref_stats, 0));
        EXPECT_GT(ref_stats, 1000u);
        // One, two and five jobs must give the same pixels, validity and statistic as the
        // reference.
        for (uint32_t jobs : {1u, 2u, 5u}) {
            plano_test::HostPtr host(plano_host_new(jobs));
            Image out = make(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 64, 80);
            ImageRecord valid;
            uint32_t stats = 0;
            ASSERT_TRUE(bImageProjectiveWarpThreaded(out.get(), nullptr, &cam, src.get(), smask.get(), &cam, &H, &p,
                                                     out.get(), &valid, plano_host_interface(host.get()), &stats, 0));
            EXPECT_TRUE(same_pixels(out.get(), ref.get())) << jobs;
            EXPECT_TRUE(same_pixels(&valid, &ref_valid)) << jobs;
            EXPECT_EQ(stats, ref_stats) << jobs;
        }
    }
}

TEST_F(ProjectiveWarpThreaded, JobFunctionCopiesTheBackground)
{
    Image bg = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 10, 10);
    const double v = 0.25;
    plx_image_fill_const(bg.get(), &v);
    Image src = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 4, 4);
    Image out = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 10, 10);
    // Value-initialisation leaves every field that is not set here zero or null.
    ProjectiveWarpJob job{};
    job.background = bg.get();
    job.source = src.get();
    job.output = out.get();
    vInitProjectiveWarpParams(&job.params);
    ASSERT_TRUE(pfncImageProjectiveWarp(&job));
    // The corner the 4x4 source cannot reach keeps the background's 0.25, while (1, 1) takes the
    // source's value 0.
    EXPECT_EQ(pixel(out.get(), 9, 9)[0], 0.25);
    EXPECT_EQ(pixel(out.get(), 1, 1)[0], 0.0);
}

// Answers interrupt queries and records progress through the host callbacks. The counters are
// atomic because the callbacks receive only a context pointer and may be called from workers.
struct InterruptAfter {
    std::atomic<int> calls{0};
    int answer_at;
    std::atomic<int> last_progress{-1};
    static int32_t interrupt(void *self)
    {
        auto *me = static_cast<InterruptAfter *>(self);
        // The pre-increment counts this call first: with answer_at 3, calls 1 and 2 answer 0 and
        // call 3 answers 1.
        return ++me->calls >= me->answer_at ? 1 : 0;
    }
    static void progress(void *self, int32_t percent) { static_cast<InterruptAfter *>(self)->last_progress = percent; }
};

TEST(ProjectiveWarpHost, InterruptLeavesLaterRowsUnwrittenAndSucceeds)
{
    // Wider than one column strip, so rows are cut across strips.
    Image src = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 200, 300);
    fill_texture(src.get());
    const Plx_Matrix33 I = translation(0, 0);
    InterruptAfter state;
    // The third interrupt query stops the warp.
    state.answer_at = 3;
    ThreadHostInterface host{};
    host.callback_context = &state;
    host.interrupt = InterruptAfter::interrupt;
    host.progress = InterruptAfter::progress;
    for (int fast = 0; fast < 2; ++fast) {
        // The count restarts so the fast run also stops at its third query.
        state.calls = 0;
        ProjectiveWarpParams p;
        vInitProjectiveWarpParams(&p);
        p.fast_render = fast;
        // Four-row tiles make the fast render stop after 3 * 4 = 12 rows.
        p.tile_size = 4;
        Image out = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 200, 300);
        const double mark = -1.0;
        // -1 marks pixels the warp never wrote.
        plx_image_fill_const(out.get(), &mark);
        // An interrupted warp still reports success.
        ASSERT_TRUE(warp(src.get(), out.get(), &I, &p, nullptr, nullptr, nullptr, nullptr, nullptr, &host));
        // The interrupt is asked after each row (after each row of 4-row tiles when fast):
        // the third answer stops the warp after 3 (12) whole rows.
        const int32_t written = fast ? 12 : 3;
        for (int32_t r = 0; r < 200; ++r)
            for (int32_t c : {5, 150, 298})  // the last column has no bilinear neighbourhood
                EXPECT_EQ(pixel(out.get(), r, c)[0] != -1.0, r < written) << fast << " row " << r << " col " << c;
    }
    // Progress: the first row reports 0; a full run passes 50%.
    state.calls = 0;
    // The interrupt is never answered within a run, so the warp covers all rows.
    state.answer_at = 1 << 30;
    Image out = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 200, 300);
    ASSERT_TRUE(warp(src.get(), out.get(), &I, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &host));
    EXPECT_EQ(state.last_progress, 75);  // rows 0, 50, 100, 150 of 200
}

}  // namespace
