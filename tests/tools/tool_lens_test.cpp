// plano lens end to end: plates rendered through a known barrel lens are solved from their
// straight lines (clicked points, or checkerboards found by the detector), undistorted back to
// the ideal render, and the ST maps, applied by a plain bilinear remap here, give the tool's
// own plates.
#if defined(PLANO_TOOL_PATH)

#include <cmath>
#include <functional>

#include "plano/plano.h"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using nlohmann::json;

// The plate size is chosen with the 40-pixel grid in mind: 6 horizontal lines at y = 20 to 220 and
// 8 vertical lines at x = 20 to 300, none at the borders.
constexpr int kWidth = 320, kHeight = 240;

// Both focal lengths are half the plate's diagonal and the centre is the middle of the plate. For
// 320x240 that gives fx = fy = 200 and a centre of (160, 120), with k1 and k2 as given.
Plx_Camera barrel(int width, int height, double k1, double k2)
{
    Plx_Camera c{};
    plx_camera_build_radial_2(&c, 1.0, std::hypot(width, height) / 2, std::hypot(width, height) / 2, width / 2.0,
                              height / 2.0, k1, k2);
    return c;
}

// Where the lens puts an undistorted position, or the undistorted position of a distorted one.
bool through(const Plx_Camera &c, bool remove, double x, double y, double &ox, double &oy)
{
    // The pixel is taken as a homogeneous point whose third coordinate is the camera's zh. The
    // result is divided by its own z to come back to pixel units.
    const Plx_Vector3 p = {x, y, c.zh};
    Plx_Vector3 q;
    // A point the library cannot map leaves ox and oy untouched. Callers either drop it or replace
    // it.
    if (!(remove ? plx_camera_remove_distortion(&c, &p, &q) : plx_camera_add_distortion(&c, &p, &q))) return false;
    ox = q.x / q.z;
    oy = q.y / q.z;
    return true;
}

// A grey plate whose pixel is the 4x4-supersampled mean of shade at the undistorted position
// of each sample (camera null: no lens).
Pixels render(int width, int height, const Plx_Camera *lens, const std::function<float(double, double)> &shade)
{
    Pixels p = flat(width, height, {0.0f});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int s = 0; s < 16; ++s) {
                // s % 4 and s / 4 place the 16 samples at quarter-pixel centres. For example, s =
                // 5 samples (x + 0.375, y + 0.375).
                double u = x + (s % 4 + 0.5) / 4, v = y + (s / 4 + 0.5) / 4;
                // u and v are overwritten in place with the undistorted position. A sample the
                // lens refuses is sent far off the plate instead of being shaded where it was.
                if (lens != nullptr && !through(*lens, true, u, v, u, v)) u = v = -1e9;
                sum += shade(u, v);
            }
            // The plate has a single channel, so the index is y * width + x.
            p.data[static_cast<size_t>(y) * width + x] = sum / 16;
        }
    return p;
}

// Dark lines 2 pixels wide every 40 pixels on white.
float grid_shade(double u, double v)
{
    // fmod keeps the sign of its first argument, so the +4000 keeps it positive down to -4000. The
    // band is 2 pixels wide around 20, 60, 100 and so on: t = 19.5 gives |19.5 - 20| = 0.5, which
    // counts as a line.
    auto near_line = [](double t) { return std::fabs(std::fmod(t + 4000.0, 40.0) - 20.0) < 1.0; };
    return near_line(u) || near_line(v) ? 0.0f : 1.0f;
}

double mean_difference(const Pixels &a, const Pixels &b, int margin)
{
    double sum = 0;
    int n = 0;
    // Only channel 0 is compared, over the interior that lies margin pixels in from every side. b
    // must be at least as large as a.
    for (int y = margin; y < a.height - margin; ++y)
        for (int x = margin; x < a.width - margin; ++x, ++n) sum += std::fabs(a.at(x, y, 0) - b.at(x, y, 0));
    return sum / n;
}

// Farthest the grid's lines on the plate stray from where they are straight: the dark-weighted
// centre across each line, away from the crossings.
double line_stray(const Pixels &p)
{
    double worst = 0;
    for (bool vertical : {true, false}) {
        // Walks each ideal line position across the plate (20, 60, ...) and steps along it one
        // pixel at a time, looking 10 pixels either side.
        const int across = vertical ? p.width : p.height, along = vertical ? p.height : p.width;
        for (int line = 20; line < across; line += 40)
            for (int t = 0; t < along; ++t) {
                // Skips points within 8 pixels of a crossing, where the other line would pull the
                // centre, and windows that would leave the plate.
                if (std::fabs(std::fmod(t, 40.0) - 20.0) < 8 || line - 10 < 0 || line + 10 >= across) continue;
                double weight = 0, sum = 0;
                for (int s = line - 10; s <= line + 10; ++s) {
                    const double dark = 1 - (vertical ? p.at(s, t, 0) : p.at(t, s, 0));
                    weight += dark;
                    sum += dark * (s + 0.5);
                }
                // The centroid uses pixel centres (s + 0.5). On the ideal plate the dark pixels 19
                // and 20 give (19.5 + 20.5) / 2 = 20, which is exactly the line. Windows holding
                // less than half a pixel of darkness are ignored.
                if (weight > 0.5) worst = std::max(worst, std::fabs(sum / weight - line));
            }
    }
    return worst;
}

// The lens the tool writes, by hand.
void write_lens(const fs::path &path, const Plx_Camera &c, int width, int height)
{
    // Writes the same radial-2 fields that lens_disagreement reads back.
    write_json(path, {{"width", width}, {"height", height},
                      {"camera", {{"type", "radial-2"}, {"fx", c.fx}, {"fy", c.fy}, {"x0", c.x0}, {"y0", c.y0},
                                  {"k", {c.k[0], c.k[1]}}}}});
}

// Largest distance between the undistorted positions two lenses give over the middle three
// quarters of a width x height plate.
double lens_disagreement(const Plx_Camera &a, const json &file, int width, int height)
{
    const json &c = file.at("camera");
    Plx_Camera b{};
    // Any other camera type, or a point either lens cannot undistort, gives INFINITY, so the
    // caller's EXPECT_LT fails.
    if (c.at("type") != "radial-2") return INFINITY;
    plx_camera_build_radial_2(&b, 1.0, c["fx"].get<double>(), c["fy"].get<double>(), c["x0"].get<double>(),
                              c["y0"].get<double>(), c["k"][0].get<double>(), c["k"][1].get<double>());
    double worst = 0;
    // For 320x240 the probe points run over x = 40 to 280 in steps of 20 and y = 30 to 210 in
    // steps of 15, which is 13 by 13 points.
    for (int y = height / 8; y <= height * 7 / 8; y += height / 16)
        for (int x = width / 8; x <= width * 7 / 8; x += width / 16) {
            double ax, ay, bx, by;
            if (!through(a, true, x, y, ax, ay) || !through(b, true, x, y, bx, by)) return INFINITY;
            worst = std::max(worst, std::hypot(ax - bx, ay - by));
        }
    return worst;
}

TEST(ToolLens, SolvedFromClickedLinesUndistortsTheGridStraight)
{
    const fs::path dir = test_dir();
    const Plx_Camera truth = barrel(kWidth, kHeight, -0.12, 0.02);
    // Points along the grid's lines as an artist clicks them on the plate, off by up to
    // 0.15 pixel.
    json lines = json::array();
    unsigned seed = 7;
    // A linear congruential step takes 10 bits of the seed and maps 0..1023 onto [-0.15, 0.15].
    // The seed is captured by reference, so each call advances it, and every run clicks the same
    // points.
    auto jitter = [&] { return ((seed = seed * 1103515245u + 12345u) >> 16 & 1023) / 1023.0 * 0.3 - 0.15; };
    // Takes 13 evenly spaced points on a straight ideal segment and adds the lens's distortion to
    // find where each lands on the plate. Points the lens refuses are dropped.
    auto line_through = [&](double x0, double y0, double x1, double y1) {
        json line = json::array();
        for (int s = 0; s <= 12; ++s) {
            double x, y;
            if (through(truth, false, x0 + s * (x1 - x0) / 12, y0 + s * (y1 - y0) / 12, x, y))
                line.push_back({x + jitter(), y + jitter()});
        }
        lines.push_back(line);
    };
    // These are the same line positions grid_shade draws, running to 4 pixels from the borders.
    for (int k = 0; k < 6; ++k) line_through(4, 20 + 40 * k, kWidth - 4, 20 + 40 * k);
    for (int k = 0; k < 8; ++k) line_through(20 + 40 * k, 4, 20 + 40 * k, kHeight - 4);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool reads it.
    std::ofstream(dir / "lines.json") << json{{"width", kWidth}, {"height", kHeight}, {"lines", lines}}.dump();
    write_pixels(dir / "plate.0001.exr", render(kWidth, kHeight, &truth, grid_shade), OIIO::TypeDesc::FLOAT);

    ASSERT_TOOL_RUNS(dir, {"lens", "solve", "--lines", "lines.json", "-o", "lens.json", "-q"});
    const json lens = read_json(dir / "lens.json");
    // The clicks must really be bent by more than a pixel, and once solved they must be straight
    // to within about the size of the jitter.
    EXPECT_GT(lens["solve"]["straightness_before_px"].get<double>(), 1.0);
    EXPECT_LT(lens["solve"]["straightness_after_px"].get<double>(), 0.15);
    EXPECT_LT(lens_disagreement(truth, lens, kWidth, kHeight), 0.3);

    ASSERT_TOOL_RUNS(dir,
                     {"lens", "undistort", "-l", "lens.json", "-s", "plate.%04d.exr", "-o", "out/flat.%04d.exr", "-q"});
    const Pixels plate = read_pixels(dir / "plate.0001.exr"), flat_plate = read_pixels(dir / "out/flat.0001.exr");
    ASSERT_EQ(flat_plate.width, kWidth);
    EXPECT_EQ(flat_plate.format, OIIO::TypeDesc::FLOAT);
    // The rendered plate's lines stray by more than 5 pixels, so the 0.3 bound after undistorting
    // shows the tool did the straightening.
    EXPECT_GT(line_stray(plate), 5.0);
    EXPECT_LT(line_stray(flat_plate), 0.3);
}

// Independent ST-map remap: s = X / width, t = 1 - Y / height for the source position (X, Y),
// bilinear between pixel centres; only pixels whose neighbourhood lies inside the source.
TEST(ToolLens, StMapsReproduceTheToolsPlatesBothWays)
{
    const fs::path dir = test_dir();
    // A stronger lens than the solve test uses.
    const Plx_Camera truth = barrel(kWidth, kHeight, -0.2, 0.05);
    write_lens(dir / "lens.json", truth, kWidth, kHeight);
    write_pixels(dir / "in/plate.0001.exr", render(kWidth, kHeight, &truth, grid_shade), OIIO::TypeDesc::FLOAT);
    // redistort reads the frames undistort has just written, so the steps must run in this order.
    const char *steps[][3] = {{"undistort", "in/plate.%04d.exr", "flat/plate.%04d.exr"},
                              {"redistort", "flat/plate.%04d.exr", "back/plate.%04d.exr"}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step[0]);
        const std::string stmap = std::string(step[0]) + "_st.exr";
        ASSERT_TOOL_RUNS(dir, {"lens", step[0], "-l", "lens.json", "-s", step[1], "-o", step[2], "--stmap", stmap,
                               "-j", "3", "-q"});
        const Pixels source = read_pixels(dir / frame_name(step[1], 1)), st = read_pixels(dir / stmap);
        const Pixels tool = read_pixels(dir / frame_name(step[2], 1));
        ASSERT_EQ(st.channels, 3);
        ASSERT_EQ(st.format, OIIO::TypeDesc::FLOAT);
        int compared = 0;
        double worst = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // This inverts s = X / width and t = 1 - Y / height, then subtracts 0.5 to index
                // pixel centres. For example, s = 0.5 at a width of 320 gives X = 160 and sx =
                // 159.5, halfway between pixels 159 and 160.
                const double sx = st.at(x, y, 0) * kWidth - 0.5, sy = (1 - st.at(x, y, 1)) * kHeight - 0.5;
                const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
                // Skips any target whose 2x2 source neighbourhood would leave the plate.
                if (ix < 0 || iy < 0 || ix + 1 >= kWidth || iy + 1 >= kHeight) continue;
                const double fx = sx - ix, fy = sy - iy;
                const double v = (1 - fy) * ((1 - fx) * source.at(ix, iy, 0) + fx * source.at(ix + 1, iy, 0)) +
                                 fy * ((1 - fx) * source.at(ix, iy + 1, 0) + fx * source.at(ix + 1, iy + 1, 0));
                worst = std::max(worst, std::fabs(v - tool.at(x, y, 0)));
                ++compared;
            }
        // At least three quarters of the plate, 57600 pixels, must have a comparable value.
        EXPECT_GT(compared, kWidth * kHeight * 3 / 4);
        EXPECT_LT(worst, 2e-3);
    }
    // Undistorting and redistorting gives the plate back, but for the resampling's softening
    // (away from the edges, which the undistorted plate has lost).
    const Pixels plate = read_pixels(dir / "in/plate.0001.exr"), back = read_pixels(dir / "back/plate.0001.exr");
    // The 48-pixel margin keeps out the edges that undistorting pushes off the plate.
    EXPECT_LT(mean_difference(plate, back, 48), 0.03);
}

#if defined(PLANO_TOOL_HAVE_OPENCV)
TEST(ToolLens, CheckerboardViewsSolveTheLens)
{
    const fs::path dir = test_dir();
    constexpr int W = 480, H = 360, kColumns = 7, kRows = 5;
    const Plx_Camera truth = barrel(W, H, -0.15, 0.03);
    // Each view gives rotations about x, y and z in radians, then the board's x and y offsets. The
    // depth is 6.5 for every view.
    const double views[3][5] = {{0.25, -0.3, 0.1, -1.2, -0.8}, {-0.3, 0.25, -0.05, 1.3, 0.9}, {0.1, 0.35, 0.2, 0.2, -0.4}};
    for (int v = 0; v < 3; ++v) {
        const double ax = views[v][0], ay = views[v][1], az = views[v][2];
        const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
                     sz = std::sin(az);
        // Board square (u, v) at R (u - 3, v - 2, 0) + t: normalised image = [r1 r2 t'] (u, v, 1).
        const double R[3][3] = {{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                                {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                                {-sy, cy * sx, cy * cx}};
        const double t[3] = {views[v][3], views[v][4], 6.5};
        // G maps board coordinates (u, w, 1) to a ray. Its third column shifts t by -3 r1 - 2 r2,
        // so the board point (3, 2) sits at t, and Ginv takes a ray back to the board.
        Plx_Matrix33 G, Ginv;
        for (int i = 0; i < 3; ++i) {
            G.m[i][0] = R[i][0];
            G.m[i][1] = R[i][1];
            G.m[i][2] = t[i] - 3 * R[i][0] - 2 * R[i][1];
        }
        ASSERT_TRUE(plx_mat33_invert_s(&G, &Ginv));
        // There is no lens in render here. Instead, each sample is backprojected through the
        // distorted camera, which bends the board.
        const Pixels view = render(W, H, nullptr, [&](double x, double y) {
            const Plx_Vector3 pixel = {x, y, 1.0};
            Plx_Vector3 ray, b;
            if (!plx_camera_backproject_point(&truth, &pixel, &ray)) return 1.0f;
            plx_mat33_multv3_s(&Ginv, &ray, &b);
            const double u = b.x / b.z, w = b.y / b.z;
            // The board covers u in [-1, 7) and w in [-1, 5): 8 by 6 squares whose inner corners
            // form the 7x5 grid asked for. Rays that miss the board, or that cannot be
            // backprojected, are white.
            if (u < -1 || u >= kColumns || w < -1 || w >= kRows) return 1.0f;
            // For negative odd sums % gives -1, which is still nonzero, so the squares keep
            // alternating across u = -1 and w = -1.
            return (int(std::floor(u)) + int(std::floor(w))) % 2 ? 0.9f : 0.1f;
        });
        char name[32];
        std::snprintf(name, sizeof name, "board.%04d.png", v + 1);
        write_pixels(dir / name, view, OIIO::TypeDesc::UINT8);
    }
    // No -o is given, and the test expects the solution in lens.json.
    ToolRun r = run_tool(dir, {"lens", "solve", "--checkerboard", "board.%04d.png", "--board", "7x5", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json lens = read_json(dir / "lens.json");
    // Each view's 5 rows and 7 columns of corners give one line apiece.
    EXPECT_EQ(lens["solve"]["lines"], 3 * (kColumns + kRows));
    EXPECT_GT(lens["solve"]["straightness_before_px"].get<double>(), 0.5);
    EXPECT_LT(lens["solve"]["straightness_after_px"].get<double>(), 0.2);
    EXPECT_LT(lens_disagreement(truth, lens, W, H), 0.5);
}
#endif

TEST(ToolLens, BadRequestsFailOnOneLineAndWriteNothing)
{
    const fs::path dir = test_dir();
    write_lens(dir / "lens.json", barrel(kWidth, kHeight, -0.1, 0), kWidth, kHeight);
    write_pixels(dir / "plate.0001.png", flat(kWidth, kHeight, {0.5f}), OIIO::TypeDesc::UINT8);
    // short.json has a line of only two points, outside.json has a point at x 400 on a 320-wide
    // plate, and lines.json holds four valid three-point lines, so the option checks are reached.
    std::ofstream(dir / "short.json") << R"({"width": 320, "height": 240, "lines": [[[1, 1], [9, 2]]]})";
    std::ofstream(dir / "fisheye.json") << R"({"width": 320, "height": 240, "camera": {"type": "fisheye"}})";
    std::ofstream(dir / "outside.json") << R"({"width": 320, "height": 240, "lines": [[[1, 1], [9, 2], [400, 3]]]})";
    std::ofstream(dir / "lines.json") << R"({"width": 320, "height": 240, "lines": [[[10, 10], [160, 12], [310, 10]],
        [[10, 230], [160, 228], [310, 230]], [[10, 10], [12, 120], [10, 230]], [[310, 10], [308, 120], [310, 230]]]})";
    const Refusals cases = {
        {{"lens", "solve", "-o", "out.json"}, "give --lines, --checkerboard or both"},
        {{"lens", "solve", "--lines", "short.json", "-o", "out.json"}, "line 1 has 2 points"},
        {{"lens", "solve", "--lines", "outside.json", "-o", "out.json"}, "outside the 320x240 plate"},
        {{"lens", "solve", "--lines", "short.json", "-m", "fisheye", "-o", "out.json"}, "unknown model"},
        {{"lens", "solve", "--lines", "short.json", "-o", "short.json"}, "short.json"},
        // An option given as 0 is refused like any other value out of its range, not taken as its default.
        {{"lens", "solve", "--lines", "lines.json", "--sigma", "0", "-o", "out.json"}, "sigma must be above 0"},
        {{"lens", "solve", "--lines", "lines.json", "--focal", "0", "-o", "out.json"}, "focal length must be above 0"},
        {{"lens", "solve", "--lines", "lines.json", "--centre", "-100000,5", "-o", "out.json"},
         "--centre -100000,5 is off the 320x240 plate"},
        {{"lens", "undistort", "-l", "fisheye.json", "--stmap", "out.exr"}, "unknown camera type 'fisheye'"},
        {{"lens", "undistort", "-l", "lens.json", "--stmap", "out.png"}, "must be an .exr file"},
        {{"lens", "redistort", "-l", "lens.json", "-s", "plate.%04d.png", "-o", "plate.%04d.png"}, "plate.0001.png"},
        {{"lens", "undistort", "-l", "lens.json", "-s", "plate.%04d.png"}, "--sequence and --output go together"},
        {{"lens", "undistort", "-l", "missing.json", "--stmap", "out.exr"}, "missing.json"},
#if !defined(PLANO_TOOL_HAVE_OPENCV)
        {{"lens", "solve", "--checkerboard", "plate.0001.png", "--board", "9x6", "-o", "out.json"}, "needs OpenCV"},
#endif
    };
    // Both files exist before the first count, so a run writing them cannot change the count each
    // case compares.
    std::ofstream(dir / "stdout.txt").flush();
    std::ofstream(dir / "stderr.txt").flush();
    for (const auto &[args, says] : cases) {
        SCOPED_TRACE(says);
        const size_t files = count_files(dir);
        expect_one_line_failure(run_tool(dir, args), says);
        // A refused request must leave the directory exactly as it found it.
        EXPECT_EQ(count_files(dir), files);
        EXPECT_FALSE(fs::exists(dir / "out.json"));
        EXPECT_FALSE(fs::exists(dir / "out.exr"));
    }
    // A plate the lens's proportions do not fit.
    write_pixels(dir / "wide.0001.png", flat(400, 100, {0.5f}), OIIO::TypeDesc::UINT8);
    // A 400x100 plate is 4:1, while the lens was written for 4:3.
    expect_one_line_failure(run_tool(dir, {"lens", "undistort", "-l", "lens.json", "-s", "wide.%04d.png", "-o", "o.%04d.png"}),
                            "not in the proportions");
    EXPECT_FALSE(fs::exists(dir / "o.0001.png"));
}

}  // namespace

#endif
