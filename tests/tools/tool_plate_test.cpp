// plano clean-plate and plano proxy end to end: an occluder painted out of a tracked plane,
// mattes of what to remove, proxies of every filter and depth, and plates coded in log or gamma.
#if defined(PLANO_TOOL_PATH)

#include <algorithm>
#include <cmath>
#include <functional>

#include "plano/plano.h"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using nlohmann::json;

// Homographies as row-major 3x3 arrays: reference-frame pixels to plate pixels.
using H3 = std::array<std::array<double, 3>, 3>;

std::array<double, 2> apply(const H3 &h, double x, double y)
{
    const double w = h[2][0] * x + h[2][1] * y + h[2][2];
    return {(h[0][0] * x + h[0][1] * y + h[0][2]) / w, (h[1][0] * x + h[1][1] * y + h[1][2]) / w};
}

H3 invert(const H3 &m)
{
    Plx_Matrix33 a, inverse{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) a.m[i][k] = m[i][k];
    EXPECT_TRUE(plx_mat33_invert_s(&a, &inverse));
    H3 r;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r[i][k] = inverse.m[i][k];
    return r;
}

H3 shift(double tx, double ty) { return {{{1, 0, tx}, {0, 1, ty}, {0, 0, 1}}}; }

constexpr int kWidth = 240, kHeight = 160;
// Reference-frame pixel (x, y) of the plane shows the photograph at (x + 100, y + 60).
constexpr double kPhotoX = 100, kPhotoY = 60;

struct Shot {
    Pixels photo;
    std::vector<H3> motion;           // per frame, from frame 1
    std::vector<int> lost;            // frames the track did not follow
    int reference = 1;                // the track's reference frame
};

// The plane seen through `to_plane` (image pixel centres to reference-frame positions).
Pixels view_of_plane(const Pixels &photo, const H3 &to_plane)
{
    Pixels out = flat(kWidth, kHeight, {0, 0, 0});
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            auto u = apply(to_plane, c + 0.5, r + 0.5);
            for (int k = 0; k < 3; ++k)
                out.data[(size_t(r) * kWidth + c) * 3 + k] = float(bilinear(photo, u[0] + kPhotoX, u[1] + kPhotoY, k));
        }
    return out;
}

// Writes the plates (with `occluder` painted over each, a function of frame and plate pixel)
// and the track JSON with the known homographies.
void write_shot(const fs::path &dir, const Shot &shot, const std::function<bool(int, int, int)> &occluder)
{
    json frames = json::array();
    for (int f = 1; f <= int(shot.motion.size()); ++f) {
        const bool lost = std::count(shot.lost.begin(), shot.lost.end(), f) > 0;
        Pixels plate = view_of_plane(shot.photo, invert(shot.motion[size_t(f - 1)]));
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c)
                if (lost || occluder(f, c, r))
                    for (int k = 0; k < 3; ++k) plate.data[(size_t(r) * kWidth + c) * 3 + k] = k == 1 ? 0.1f : 1.0f;
        write_pixels(dir / frame_name("plates/%04d.png", f), plate, OIIO::TypeDesc::UINT8);
        // A lost frame's homography is whatever the tracker was left with: never to be used.
        frames.push_back(track_frame(f, lost ? 1 : 0, lost ? json(shift(57, -31)) : json(shot.motion[size_t(f - 1)]),
                                     {{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    }
    write_json(dir / "track.json", {{"sequence", "plates/%04d.png"}, {"width", kWidth}, {"height", kHeight},
                                    {"reference_frame", shot.reference}, {"frames", frames}});
}

// Largest difference in 8-bit levels between a result and the truth over a box (and the mean,
// when asked).
double worst_in(const Pixels &result, const Pixels &truth, int x0, int y0, int x1, int y1, double *mean = nullptr)
{
    double worst = 0, sum = 0;
    for (int r = y0; r < y1; ++r)
        for (int c = x0; c < x1; ++c)
            for (int k = 0; k < 3; ++k) {
                const double d = 255.0 * std::abs(result.at(c, r, k) - truth.at(c, r, k));
                worst = std::max(worst, d);
                sum += d;
            }
    if (mean != nullptr) *mean = sum / (3.0 * (x1 - x0) * (y1 - y0));
    return worst;
}

// A square occluder crossing the plate: 36 pixels wide, 24 pixels further every frame, so no
// plane pixel is hidden in more than two of the nine frames.
bool crossing(int f, int c, int r) { return c >= 24 * f - 20 && c < 24 * f + 16 && r >= 50 && r < 86; }

TEST(ToolCleanPlate, MovingOccluderVanishesFromThePlane)
{
    const Pixels photo = read_pixels(fs::path(PLANO_DATA_DIR) / "coffee.png");
    ASSERT_EQ(photo.width, 480);
    // Whole-pixel moves reproduce the photograph exactly, so the plate must match it to the
    // level; the perspective moves resample twice (into the plates and back), which softens
    // the photograph's sharpest edges by up to about 35 levels, where the occluder would
    // differ by over 100.
    struct Case {
        const char *name;
        std::vector<H3> motion;
        int reference;
        double worst_levels, mean_levels;
    };
    std::vector<H3> shifts, perspective;
    for (int f = 1; f <= 9; ++f) {
        shifts.push_back(shift(3 * f - 14, 2 * f - 9));
        const double a = 0.02 * (f - 5), s = 1 + 0.01 * (f - 5);
        perspective.push_back({{{s * std::cos(a), -s * std::sin(a), 2.5 * f - 12.2},
                                {s * std::sin(a), s * std::cos(a), 1.7 * f - 8.1},
                                {0.00004 * (f - 5), -0.00003 * (f - 5), 1}}});
    }
    const std::vector<Case> cases = {{"whole-pixel moves", shifts, 3, 1.0, 0.01},
                                     {"perspective moves", perspective, 5, 40.0, 0.8}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fs::path dir = test_dir();
        Shot shot{photo, k.motion, {4}, 1};
        write_shot(dir, shot, crossing);
        ToolRun r = run_tool(dir, {"clean-plate", "-t", "track.json", "-r", std::to_string(k.reference), "-o",
                                   "clean.png", "--coverage", "coverage.tif", "-j", "2"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("median of 8 frames in the view of frame " + std::to_string(k.reference)), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("1 untracked frame left out"), std::string::npos) << r.err;
        const Pixels clean = read_pixels(dir / "clean.png");
        ASSERT_EQ(clean.width, kWidth);
        ASSERT_EQ(clean.format, OIIO::TypeDesc::UINT8);
        // The plane in the reference frame's view, without the occluder.
        const Pixels truth = view_of_plane(photo, invert(k.motion[size_t(k.reference - 1)]));
        // Inside the margin every tracked frame covers the plane (moves are at most 16 pixels).
        const int m = 20;
        double mean = 0;
        EXPECT_LE(worst_in(clean, truth, m, m, kWidth - m, kHeight - m, &mean), k.worst_levels);
        EXPECT_LE(mean, k.mean_levels);
        const Pixels coverage = read_pixels(dir / "coverage.tif");
        ASSERT_EQ(coverage.format, OIIO::TypeDesc::UINT16);
        EXPECT_EQ(std::lround(coverage.at(kWidth / 2, kHeight / 2, 0) * 65535), 8);
    }
}

// An occluder fixed in the plates while the plane drifts slowly behind it hides the same plane
// pixels in most frames: the median keeps it, the matte removes it, and what no frame showed
// is left empty and counted 0.
TEST(ToolCleanPlate, MatteRemovesWhatTheMedianKeeps)
{
    fs::path dir = test_dir();
    const Pixels photo = read_pixels(fs::path(PLANO_DATA_DIR) / "coffee.png");
    std::vector<H3> motion;
    for (int f = 1; f <= 9; ++f) motion.push_back(shift(3 * (f - 5), 0));
    auto fixed = [](int, int c, int r) { return c >= 100 && c < 130 && r >= 40 && r < 120; };
    write_shot(dir, Shot{photo, motion, {}, 5}, fixed);
    for (int f = 1; f <= 9; ++f) {
        Pixels matte = flat(kWidth, kHeight, {0});
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) matte.data[size_t(r) * kWidth + c] = fixed(f, c, r) ? 1.0f : 0.0f;
        write_pixels(dir / frame_name("matte/%04d.png", f), matte, OIIO::TypeDesc::UINT8);
    }
    const Pixels truth = view_of_plane(photo, invert(motion[4]));

    ASSERT_TOOL_RUNS(dir, {"clean-plate", "-t", "track.json", "-o", "median.png", "-q"});
    EXPECT_GT(worst_in(read_pixels(dir / "median.png"), truth, 112, 60, 118, 100), 50) << "the occluder stays";

    ASSERT_TOOL_RUNS(dir, {"clean-plate", "-t", "track.json", "--matte", "matte/%04d.png", "-o", "clean.png",
                           "--coverage", "coverage.exr", "-q"});
    const Pixels clean = read_pixels(dir / "clean.png"), coverage = read_pixels(dir / "coverage.exr");
    // Plane column x is plate column x + 3 (f - 5) of frame f; whole-pixel moves carry the
    // matte over exactly.
    for (int x = 60; x < 170; ++x) {
        int seen = 0;
        for (int f = 1; f <= 9; ++f) {
            const int c = x + 3 * (f - 5);
            seen += !(c >= 100 && c < 130);
        }
        const int y = 80;
        EXPECT_EQ(coverage.at(x, y, 0), float(seen)) << "column " << x;
        if (seen > 0) EXPECT_LE(worst_in(clean, truth, x, y - 30, x + 1, y + 30), 1.0) << "column " << x;
        else EXPECT_EQ(clean.at(x, y, 0) + clean.at(x, y, 1) + clean.at(x, y, 2), 0.0f) << "column " << x;
    }
}

// Bad requests fail on one line before anything is written.
TEST(ToolCleanPlate, RefusesBadRequests)
{
    fs::path dir = test_dir();
    const Pixels photo = read_pixels(fs::path(PLANO_DATA_DIR) / "coffee.png");
    write_shot(dir, Shot{photo, {shift(0, 0), shift(1, 0), shift(2, 0)}, {2}, 1}, [](int, int, int) { return false; });
    expect_refusals(dir, {"clean-plate", "-t", "track.json", "-o", "out/clean.png", "-q"}, {
        {{"-r", "2"}, "reference frame 2 was not tracked (lost)"},
        {{"-r", "7"}, "reference frame 7 is not in the track"},
        {{"--every", "0"}, "every must be 1 to 1000000 frames"},
        {{"--colour", "gamma:0"}, "gamma in --colour 'gamma:0' must be a number above 0"},
        {{"--colour", "sRGB"}, "unknown --colour 'sRGB'"},
        {{"-f", "2"}, "none of the chosen frames was tracked"},
        {{"--matte", "missing/%04d.png"}, "cannot read 'missing/0001.png'"},
        {{"--coverage", "plates/0001.png"}, "--coverage 'plates/0001.png' would overwrite the input"},
        {{"--coverage", "out/coverage.jpg"}, "--coverage 'out/coverage.jpg' holds counts: write it as PNG, TIFF or EXR"},
    });
}

// Plates of every depth keep their format and depth; the box filter is the 2x2 mean, and the
// Gaussian and Blackman filters keep a flat plate flat.
TEST(ToolProxy, SizesFiltersAndDepths)
{
    struct Case {
        const char *extension;
        OIIO::TypeDesc depth;
        int channels;
        std::vector<std::string> options;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"png", OIIO::TypeDesc::UINT8, 3, {"--filter", "box"}, 32, 24},
        {"tif", OIIO::TypeDesc::UINT16, 1, {"--filter", "box", "--ratio", "2"}, 32, 24},
        {"exr", OIIO::TypeDesc::FLOAT, 4, {"--filter", "box"}, 32, 24},
        {"png", OIIO::TypeDesc::UINT8, 3, {"--ratio", "3"}, 21, 16},
        {"tif", OIIO::TypeDesc::UINT16, 3, {"--size", "40x30", "--sigma", "0.8"}, 40, 30},
        {"exr", OIIO::TypeDesc::FLOAT, 1, {"--filter", "blackman", "--ratio", "4"}, 16, 12},
        {"png", OIIO::TypeDesc::UINT8, 4, {"--filter", "blackman", "--ratio", "2", "--window", "6"}, 32, 24},
        {"dpx", OIIO::TypeDesc::UINT16, 3, {"--filter", "box"}, 32, 24},
    };
    for (const Case &k : cases) {
        const std::string ext = k.extension;
        SCOPED_TRACE(ext + " " + k.options.front() + " " + k.options[1]);
        fs::path dir = test_dir();
        const double levels = full_scale(k.depth);
        // Frame 1 a pattern of whole levels, frame 2 flat.
        for (int f = 1; f <= 2; ++f) {
            Pixels p = flat(64, 48, std::vector<float>(size_t(k.channels), 0.25f));
            if (f == 1)
                for (size_t i = 0; i < p.data.size(); ++i) p.data[i] = float(std::round((i * 37 % 101) / 100.0 * levels) / levels);
            write_pixels(dir / frame_name("in/%04d." + ext, f), p, k.depth);
        }
        ASSERT_TOOL_RUNS(dir, joined({"proxy", "-s", "in/%04d." + ext, "-o", "out/%04d." + ext, "-q"}, k.options));
        const Pixels in = read_pixels(dir / frame_name("in/%04d." + ext, 1));
        for (int f = 1; f <= 2; ++f) {
            const Pixels out = read_pixels(dir / frame_name("out/%04d." + ext, f));
            EXPECT_EQ(out.width, k.width);
            EXPECT_EQ(out.height, k.height);
            EXPECT_EQ(out.channels, k.channels);
            EXPECT_EQ(out.format, k.depth);
            // Against the exact mean: integer types round to the nearest level.
            double worst = 0;
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width; ++x)
                    for (int c = 0; c < k.channels; ++c) {
                        double expected = levels == 1 ? 0.25 : std::round(0.25 * levels) / levels;
                        if (f == 1 && k.options[1] != "box") continue;
                        if (f == 1)
                            expected = (in.at(2 * x, 2 * y, c) + in.at(2 * x + 1, 2 * y, c) + in.at(2 * x, 2 * y + 1, c) +
                                        in.at(2 * x + 1, 2 * y + 1, c)) / 4.0;
                        worst = std::max(worst, std::abs(out.at(x, y, c) - expected) * levels);
                    }
            EXPECT_LE(worst, levels == 1 ? 1e-5 : 0.51) << "frame " << f;
        }
        // A DPX file names itself in its header: the output's name, not the temporary's.
        if (ext == "dpx") {
            EXPECT_EQ(std::string(slurp(dir / "out/0001.dpx").substr(36, 100).c_str()), "out/0001.dpx");
        }
    }
}

// Bad requests fail on one line and write nothing.
TEST(ToolProxy, RefusesBadRequests)
{
    fs::path dir = test_dir();
    write_pixels(dir / "in/0001.png", flat(65, 48, {0.5f, 0.5f, 0.5f}), OIIO::TypeDesc::UINT8);
    expect_refusals(dir, {"proxy", "-s", "in/%04d.png", "-o", "out/%04d.png", "-q"}, {
        {{"--ratio", "0.5"}, "ratio must be 1 to 1024"},
        {{"--ratio", "nan"}, "ratio must be 1 to 1024"},
        {{"--filter", "gaussian"}, "unknown filter 'gaussian' (box, gauss or blackman)"},
        {{"--filter", "box", "--ratio", "3"}, "the box filter halves: --ratio 2"},
        {{"--filter", "box"}, "the box filter halves plates of even sizes; 'in/0001.png' is 65x48"},
        {{"--filter", "blackman", "--ratio", "2.5"}, "the blackman filter reduces by whole ratios"},
        {{"--ratio", "2", "--size", "20x10"}, "give --ratio or --size, not both"},
        {{"--size", "80x40"}, "smaller than the proxy size 80x40"},
        {{"--sigma", "-1"}, "sigma must be 0 to 100"},
        {{"--filter", "blackman", "--window", "0"}, "window must be 1 to 65536"},
        {{"--colour", "gamma:x"}, "gamma in --colour 'gamma:x'"},
    });
}

// Coded plates are reduced in linear light and coded back. Columns alternating between black
// and white average to half the light, whose code is known in closed form; flat bands of any
// code come back within one code.
TEST(ToolColour, FiltersAverageLightAndCodesRoundTrip)
{
    // Log: linear v = (10^((c - 685) 0.002 / 0.6) - k) / (1 - k), k that at code 95.
    const double k = std::pow(10.0, (95.0 - 685.0) * 0.002 / 0.6);
    auto log_code = [&](double v) { return 685 + 0.6 / 0.002 * std::log10(v * (1 - k) + k); };
    struct Case {
        const char *colour;
        OIIO::TypeDesc depth;
        double black, white, half;  // codes as fractions of full scale
        std::vector<double> bands;
    };
    const std::vector<Case> cases = {
        {"linear", OIIO::TypeDesc::UINT8, 0, 1, 0.5, {0.2, 0.6}},
        {"gamma:2.2", OIIO::TypeDesc::UINT8, 0, 1, std::pow(0.5, 1 / 2.2), {10 / 255.0, 0.3, 0.8}},
        {"log", OIIO::TypeDesc::UINT16, 95 / 1024.0, 685 / 1024.0, log_code(0.5) / 1024,
         {100 / 1024.0, 300 / 1024.0, 500 / 1024.0, 680 / 1024.0}},
        {"log", OIIO::TypeDesc::FLOAT, 95 / 1024.0, 685 / 1024.0, log_code(0.5) / 1024, {200 / 1024.0, 650 / 1024.0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.colour) + " " + c.depth.c_str());
        fs::path dir = test_dir();
        const double levels = full_scale(c.depth);
        auto quantised = [&](double v) { return levels == 1 ? v : std::round(v * levels) / levels; };
        // Left half: black and white columns; right half: bands 8 columns wide.
        const int width = 16 + 8 * int(c.bands.size());
        Pixels p = flat(width, 8, {0, 0, 0});
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < width; ++x) {
                const double v = x < 16 ? (x % 2 ? c.white : c.black) : c.bands[size_t(x - 16) / 8];
                for (int ch = 0; ch < 3; ++ch) p.data[(size_t(y) * width + x) * 3 + ch] = float(quantised(v));
            }
        const std::string ext = c.depth == OIIO::TypeDesc::UINT8 ? "png" : c.depth == OIIO::TypeDesc::UINT16 ? "tif" : "exr";
        write_pixels(dir / ("in/0001." + ext), p, c.depth);
        ASSERT_TOOL_RUNS(dir, {"proxy", "-s", "in/%04d." + ext, "-o", "out/%04d." + ext, "--filter", "box",
                               "--colour", c.colour, "-q"});
        const Pixels out = read_pixels(dir / ("out/0001." + ext));
        ASSERT_EQ(out.width, width / 2);
        // One code: a 10-bit code in 16 bits is 64 levels, in float 1/1024.
        const double code = c.depth == OIIO::TypeDesc::UINT8 ? 1 / 255.0 : 1 / 1024.0;
        EXPECT_NEAR(out.at(3, 2, 0), c.half, code) << "mean of black and white";
        for (size_t b = 0; b < c.bands.size(); ++b)
            EXPECT_NEAR(out.at(8 + 4 * int(b) + 1, 2, 1), quantised(c.bands[b]), code) << "band " << b;
    }
}

}  // namespace

#endif  // PLANO_TOOL_PATH
