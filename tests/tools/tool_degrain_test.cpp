// plano degrain end to end: grain leaves a synthetic plate while its edge stays put, channels
// and matted pixels not asked for are kept to the bit, and bad requests write nothing.
#if defined(PLANO_TOOL_PATH)

#include <algorithm>
#include <cmath>
#include <random>

#include "tool_test_util.hpp"

namespace {

using namespace tool_test;

constexpr int kWidth = 96, kHeight = 64, kEdge = 48;
constexpr double kDark = 60, kLight = 190;

// Two flat areas meeting at a vertical edge, with grain of about 8 levels in every channel.
Pixels grainy_plate(unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> grain(0.0, 8.0);
    Pixels p = flat(kWidth, kHeight, {0, 0, 0});
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = (x < kEdge ? kDark : kLight) + grain(gen);
                p.data[(size_t(y) * kWidth + x) * 3 + c] = float(std::clamp(std::round(v), 0.0, 255.0) / 255.0);
            }
    return p;
}

// Standard deviation of channel c, in levels, over columns [x0, x1) away from the borders.
double deviation(const Pixels &p, int c, int x0, int x1)
{
    double sum = 0, sum2 = 0, n = 0;
    for (int y = 8; y < kHeight - 8; ++y)
        for (int x = x0; x < x1; ++x) {
            const double v = p.at(x, y, c) * 255.0;
            sum += v, sum2 += v * v, n += 1;
        }
    return std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n)));
}

// Mean of channel c over column x, in levels.
double column_mean(const Pixels &p, int c, int x)
{
    double sum = 0;
    for (int y = 0; y < kHeight; ++y) sum += p.at(x, y, c) * 255.0;
    return sum / kHeight;
}

TEST(ToolDegrain, GrainDropsWhileTheEdgeStays)
{
    fs::path dir = test_dir();
    // Right half matted in, left half out.
    Pixels matte = flat(kWidth, kHeight, {0});
    for (int y = 0; y < kHeight; ++y)
        for (int x = kEdge; x < kWidth; ++x) matte.data[size_t(y) * kWidth + x] = 1;
    for (int f = 1; f <= 2; ++f) {
        write_pixels(dir / frame_name("in/%04d.png", f), grainy_plate(unsigned(f)), OIIO::TypeDesc::UINT8);
        write_pixels(dir / frame_name("matte/%04d.png", f), matte, OIIO::TypeDesc::UINT8);
    }

    ASSERT_TOOL_RUNS(dir, {"degrain", "-s", "in/%04d.png", "-o", "out/%04d.png", "-q", "-j", "2"});
    for (int f = 1; f <= 2; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const std::string name = frame_name("%04d.png", f);
        const Pixels in = read_pixels(dir / "in" / name), out = read_pixels(dir / "out" / name);
        ASSERT_EQ(out.width, kWidth);
        ASSERT_EQ(out.channels, 3);
        EXPECT_EQ(out.format, OIIO::TypeDesc::UINT8);
        for (int c = 0; c < 3; ++c) {
            for (auto [x0, x1] : {std::pair{8, kEdge - 8}, std::pair{kEdge + 8, kWidth - 8}})
                EXPECT_LT(deviation(out, c, x0, x1), deviation(in, c, x0, x1) / 3) << "channel " << c;
            // The step stays between the same two columns, at its full height.
            EXPECT_NEAR(column_mean(out, c, kEdge - 1), kDark, 6) << "channel " << c;
            EXPECT_NEAR(column_mean(out, c, kEdge), kLight, 6) << "channel " << c;
        }
    }

    // Green alone, under the matte: red, blue and the matted-out half come back to the bit,
    // in linear and through a coding's round trip alike.
    for (const char *colour : {"linear", "gamma:2.2"}) {
        SCOPED_TRACE(colour);
        ASSERT_TOOL_RUNS(dir, {"degrain", "-s", "in/%04d.png", "-o", "green/%04d.png", "-f", "1", "--channels", "g",
                               "--matte", "matte/%04d.png", "--colour", colour, "-q"});
        const Pixels in = read_pixels(dir / "in/0001.png"), out = read_pixels(dir / "green/0001.png");
        size_t changed_outside = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    changed_outside += (c != 1 || x < kEdge) && out.at(x, y, c) != in.at(x, y, c);
        EXPECT_EQ(changed_outside, 0u);
        EXPECT_LT(deviation(out, 1, kEdge + 8, kWidth - 8), deviation(in, 1, kEdge + 8, kWidth - 8) / 3);
    }
}

// Bad requests fail on one line before any frame is written; a frame that fails part-way
// through a run is not written, the frames before it are kept.
TEST(ToolDegrain, RefusesBadRequests)
{
    fs::path dir = test_dir();
    write_pixels(dir / "in/0001.png", grainy_plate(1), OIIO::TypeDesc::UINT8);
    write_pixels(dir / "grey/0001.png", flat(16, 16, {0.5f}), OIIO::TypeDesc::UINT8);
    expect_refusals(dir, {"degrain", "-s", "in/%04d.png", "-o", "out/%04d.png", "-q"}, {
        {{"--median-size", "4"}, "median size must be odd, 1 to 1023"},
        {{"--fine-sigma", "0"}, "sigmas must be above 0"},
        {{"--coarse-sigma", "nan"}, "sigmas must be above 0"},
        {{"--length", "101"}, "length must be above 0 and at most 100"},
        {{"--texture-threshold", "inf"}, "texture threshold must be -100 to 100"},
        {{"--channels", "rgx"}, "channels 'rgx': give each of r, g, b at most once"},
        {{"--channels", "gg"}, "channels 'gg'"},
        {{"--colour", "gamma:x"}, "gamma in --colour 'gamma:x'"},
        {{"--matte", "grey/%04d.png"}, "matte 'grey/0001.png' is 16x16 but the plate is 96x64"},
    });
    expect_refusals(dir, {"degrain", "-o", "out/%04d.png", "-q"},
                    {{{"-s", "grey/%04d.png"}, "'grey/0001.png' is not an RGB or RGBA plate"}});

    // Frame 2 has no matte: frame 1 is written, frame 2 is not.
    write_pixels(dir / "in/0002.png", grainy_plate(2), OIIO::TypeDesc::UINT8);
    write_pixels(dir / "matte/0001.png", flat(kWidth, kHeight, {1.0f}), OIIO::TypeDesc::UINT8);
    ToolRun r = run_tool(dir, {"degrain", "-s", "in/%04d.png", "-o", "part/%04d.png", "--matte", "matte/%04d.png", "-q"});
    expect_one_line_failure(r, "matte/0002.png", 1);
    EXPECT_TRUE(fs::exists(dir / "part/0001.png"));
    EXPECT_EQ(count_files(dir / "part"), 1u);
}

}  // namespace

#endif  // PLANO_TOOL_PATH
