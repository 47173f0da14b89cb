// plano matte end to end: shapes carried by a track, keyframes, the matte's values and depths,
// and shape files it refuses.
#if defined(PLANO_TOOL_PATH)

#include <cmath>
#include <functional>

#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using nlohmann::json;

struct Moments {
    double area = 0, x = 0, y = 0;  // x and y: the centroid, by pixel centres
};

Moments moments(const Pixels &p)
{
    Moments m;
    for (int r = 0; r < p.height; ++r)
        for (int c = 0; c < p.width; ++c) {
            const double v = p.at(c, r, 0);
            m.area += v;
            m.x += v * (c + 0.5);
            m.y += v * (r + 0.5);
        }
    m.x /= m.area;
    m.y /= m.area;
    return m;
}

// A polygon as an X-spline of corner points (shape 0), which the curve passes through.
json corners(const std::vector<std::array<double, 2>> &points, double width)
{
    json list = json::array();
    for (auto [x, y] : points) list.push_back({{"x", x}, {"y", y}, {"shape", 0}, {"width", width}});
    return list;
}

json rectangle(double x0, double y0, double x1, double y1, double width = 0)
{
    return corners({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, width);
}

// Where the affine motion H (3x3 JSON, last row 0, 0, 1) takes (x, y).
std::array<double, 2> moved(const json &H, double x, double y)
{
    auto h = [&](int i, int k) { return H[i][k].get<double>(); };
    return {h(0, 0) * x + h(0, 1) * y + h(0, 2), h(1, 0) * x + h(1, 1) * y + h(1, 2)};
}

// Under an affine motion the area centroid of a polygon moves with it exactly, so the
// matte's centroid in every frame must land where the motion takes the reference polygon's.
TEST(ToolMatte, TrackedShapeFollowsThePlane)
{
    fs::path dir = test_dir();
    const std::vector<std::array<double, 2>> pentagon = {{50, 30}, {110, 35}, {120, 80}, {75, 100}, {40, 70}};
    double area = 0, cx = 0, cy = 0;
    for (size_t i = 0; i < pentagon.size(); ++i) {
        auto [x0, y0] = pentagon[i];
        auto [x1, y1] = pentagon[(i + 1) % pentagon.size()];
        const double cross = x0 * y1 - x1 * y0;
        area += cross / 2;
        cx += (x0 + x1) * cross;
        cy += (y0 + y1) * cross;
    }
    cx /= 6 * area;
    cy /= 6 * area;
    write_json(dir / "shapes.json", {{"shapes", {{{"name", "sign"}, {"type", "xspline"}, {"points", corners(pentagon, 3)}}}}});

    auto rotation = [](double degrees, double scale, double tx, double ty) {
        const double a = degrees * M_PI / 180, c = scale * std::cos(a), s = scale * std::sin(a);
        return json{{c, -s, tx}, {s, c, ty}, {0, 0, 1}};
    };
    const std::vector<json> motions = {rotation(0, 1, 0, 0), rotation(0, 1, 7.3, -4.6), rotation(12, 1, 15.1, -13.2),
                                       rotation(-20, 1.25, -30, 20),
                                       json{{1.1, 0.15, -6.2}, {-0.05, 0.93, 5.4}, {0, 0, 1}}};
    json frames = json::array();
    for (int f = 1; f <= 6; ++f) {
        write_pixels(dir / frame_name("plate.%04d.png", f), flat(160, 130, {0.2f, 0.2f, 0.2f}), OIIO::TypeDesc::UINT8);
        frames.push_back(
            track_frame(f, f == 6 ? 1 : 0, motions[std::min(f, 5) - 1], {{5, 5}, {155, 5}, {155, 125}, {5, 125}}));
    }
    write_track(dir / "track.json", "plate.%04d.png", 160, 130, frames);

    // Frame 6 was lost: refused as a whole unless told to leave it out.
    const std::vector<std::string> matte = {"matte", "--shapes", "shapes.json", "-t", "track.json", "-o", "m/%04d.exr",
                                            "-q"};
    expect_one_line_failure(run_tool(dir, matte), "1 of the frames was not tracked (frame 6: lost)", 1);
    EXPECT_FALSE(fs::exists(dir / "m"));
    ASSERT_TOOL_RUNS(dir, joined(matte, {"--untracked", "skip", "-j", "3"}));
    EXPECT_EQ(count_files(dir / "m"), 5u);

    for (int f = 1; f <= 5; ++f) {
        const json &H = motions[f - 1];
        const auto expected = moved(H, cx, cy);
        const double det = H[0][0].get<double>() * H[1][1].get<double>() - H[0][1].get<double>() * H[1][0].get<double>();
        Moments m = moments(read_pixels(dir / "m" / frame_name("%04d.exr", f)));
        EXPECT_NEAR(m.x, expected[0], 0.1) << "frame " << f;
        EXPECT_NEAR(m.y, expected[1], 0.1) << "frame " << f;
        EXPECT_NEAR(m.area, det * area, 0.005 * det * area) << "frame " << f;
    }

    // The review overlay draws the carried outline: on the middle of an edge, not inside.
    ASSERT_TOOL_RUNS(dir, {"overlay", "-t", "track.json", "--shapes", "shapes.json", "-o", "review/%04d.png", "-q"});
    Pixels review = read_pixels(dir / "review" / "0004.png");
    auto yellow = [&](int x, int y) {
        return review.at(x, y, 0) == 1.0f && review.at(x, y, 1) == 1.0f && review.at(x, y, 2) == 0.0f;
    };
    const auto mid = moved(motions[3], (pentagon[1][0] + pentagon[2][0]) / 2, (pentagon[1][1] + pentagon[2][1]) / 2);
    bool drawn = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) drawn = drawn || yellow(int(mid[0]) + dx, int(mid[1]) + dy);
    EXPECT_TRUE(drawn);
    const auto centre = moved(motions[3], cx, cy);
    EXPECT_NEAR(review.at(int(centre[0]), int(centre[1]), 0), 0.2f, 1e-6);
}

// A frame between two keys renders the shape halfway between them, widths included; before
// the first key and after the last the keys hold.
TEST(ToolMatte, KeyframesInterpolateAndHold)
{
    fs::path dir = test_dir();
    // Listed out of order on purpose: keys are taken by frame.
    const json keys = {{{"frame", 7}, {"points", rectangle(40.6, 30.6, 80.6, 70.6, 8)}},
                       {{"frame", 3}, {"points", rectangle(20.2, 20.2, 40.2, 40.2, 0)}}};
    write_json(dir / "shapes.json", {{"shapes", {{{"type", "xspline"}, {"keys", keys}}}}});
    ASSERT_TOOL_RUNS(dir,
                     {"matte", "--shapes", "shapes.json", "-o", "k.%04d.exr", "--size", "100x90", "-f", "1-9", "-q"});

    // Frame 5: the square from (30.4, 25.4) to (60.4, 55.4) with a 4 pixel feather.
    Pixels half = read_pixels(dir / "k.0005.exr");
    Moments m = moments(half);
    EXPECT_NEAR(m.area, 900, 9);
    EXPECT_NEAR(m.x, 45.4, 0.02);
    EXPECT_NEAR(m.y, 40.4, 0.02);
    // Across the left edge the value rises from 0 to 1 over 4 pixels, 0.5 on the edge.
    EXPECT_NEAR(half.at(29, 40, 0), 0.5 - 0.9 / 4, 0.01);
    EXPECT_NEAR(half.at(31, 40, 0), 0.5 + 1.1 / 4, 0.01);
    EXPECT_EQ(half.at(33, 40, 0), 1.0f);

    for (auto [held, key] : {std::pair{1, 3}, std::pair{2, 3}, std::pair{8, 7}, std::pair{9, 7}})
        EXPECT_EQ(read_pixels(dir / frame_name("k.%04d.exr", held)).data,
                  read_pixels(dir / frame_name("k.%04d.exr", key)).data)
            << held;
}

// Values along row 20 of a matte of four shapes, each edge a quarter of a pixel off the pixel
// grid (on either side of the pixel centres): the feathered matte holds each pixel's coverage, the hard one each pixel centre's
// side; shapes sharing an edge add up to a full pixel there. Then the same matte at every
// depth the extensions choose or --depth asks for.
TEST(ToolMatte, HardAndFeatheredValuesAndDepths)
{
    fs::path dir = test_dir();
    json shapes = json::array();
    shapes.push_back({{"type", "xspline"}, {"points", rectangle(10.75, 10.25, 30.75, 30.75)}});
    shapes.push_back({{"type", "xspline"}, {"points", rectangle(30.75, 10.25, 44.5, 30.75)}});
    shapes.push_back({{"type", "xspline"}, {"mode", "subtract"}, {"points", rectangle(14, 14, 18, 26)}});
    shapes.push_back({{"type", "bezier"}, {"mode", "intersect"},
                      {"points", {{{"x", 0}, {"y", 0}}, {{"x", 40.25}, {"y", 0}}, {{"x", 40.25}, {"y", 64}}, {{"x", 0}, {"y", 64}}}}});
    write_json(dir / "shapes.json", {{"shapes", shapes}});
    struct Expected {
        int column;
        float feathered, hard;
    };
    const std::vector<Expected> row20 = {{9, 0, 0},  {10, 0.25f, 0}, {12, 1, 1},      {15, 0, 0},
                                         {18, 1, 1}, {30, 1, 1},     {40, 0.25f, 0}, {42, 0, 0}};
    struct Output {
        std::vector<std::string> args;
        const char *file;
        OIIO::TypeDesc type;
    };
    const std::vector<Output> outputs = {
        {{"-o", "f.%04d.exr"}, "f.0001.exr", OIIO::TypeDesc::FLOAT},
        {{"-o", "h.%04d.exr", "--hard"}, "h.0001.exr", OIIO::TypeDesc::FLOAT},
        {{"-o", "f.%04d.png"}, "f.0001.png", OIIO::TypeDesc::UINT8},
        {{"-o", "f16.%04d.png", "--depth", "16"}, "f16.0001.png", OIIO::TypeDesc::UINT16},
        {{"-o", "f.%04d.tif"}, "f.0001.tif", OIIO::TypeDesc::UINT16},
        {{"-o", "h.%04d.png", "--hard"}, "h.0001.png", OIIO::TypeDesc::UINT8},
    };
    for (const Output &out : outputs) {
        ToolRun r =
            run_tool(dir, joined({"matte", "--shapes", "shapes.json", "--size", "64x40", "-f", "1", "-q"}, out.args));
        ASSERT_EQ(r.code, 0) << out.file << ": " << r.err;
        Pixels p = read_pixels(dir / out.file);
        ASSERT_EQ(p.channels, 1) << out.file;
        EXPECT_EQ(p.format, out.type) << out.file;
        const bool hard = std::string(out.file).rfind("h.", 0) == 0;
        for (const Expected &e : row20) {
            const double v = hard ? e.hard : e.feathered;
            const double full = full_scale(out.type), expected = full > 1 ? std::round(v * full) / full : v;
            EXPECT_NEAR(p.at(e.column, 20, 0), expected, 1e-6) << out.file << " column " << e.column;
        }
        for (int c = 0; c < p.width; ++c) EXPECT_EQ(p.at(c, 5, 0), 0.0f) << out.file;
    }
}

// A shape file with a fault, or options that do not fit: one line naming the shape and the
// field, a non-zero exit, and no frame written.
TEST(ToolMatte, MalformedShapeFilesAreRefused)
{
    fs::path dir = test_dir();
    const json door = {{"name", "door"}, {"type", "xspline"}, {"points", rectangle(10, 10, 40, 30, 2)}};
    auto changed = [&](const std::function<void(json &)> &change) {
        json shape = door;
        change(shape);
        return json{{"shapes", {shape}}}.dump();
    };
    const json bezier_point = {{"x", 1}, {"y", 2}, {"in", {1}}};
    struct Case {
        std::string file;
        const char *says;
        std::vector<std::string> options = {"--size", "64x48"};
    };
    const std::vector<Case> cases = {
        {"{\"shapes\": [", "is not a shape file"},
        {R"({"shapes": []})", "shapes is empty"},
        {R"({"shapes": {}})", "shapes is not a list of shapes"},
        {R"({"shapes": [{"name": "door", "type": "xspline", "points": [{"x": 1e999, "y": 0, "shape": 0}]}]})",
         "is not a shape file: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
        {changed([](json &s) { s["type"] = "nurbs"; }), "shape 'door': type 'nurbs' is not one of xspline, bezier"},
        {changed([](json &s) { s.erase("name"); s["points"][1]["x"] = "12"; }), "shape 1 point 2: x is not a number"},
        {changed([](json &s) { s["points"][0]["shape"] = 1.5; }), "shape 'door' point 1: shape 1.5 is outside 0 to 1"},
        {changed([](json &s) { s["points"][2]["width"] = -2; }), "shape 'door' point 3: width -2 is outside"},
        {changed([](json &s) { s["points"][3].erase("y"); }), "shape 'door' point 4: y is missing"},
        {changed([](json &s) { s["points"][0]["widht"] = 2; }), "shape 'door' point 1: unknown field 'widht'"},
        {changed([](json &s) { s["points"].erase(0); s["points"].erase(0); }),
         "shape 'door': points has 2 points, a closed X-spline takes 3"},
        {changed([](json &s) { s["mode"] = "multiply"; }), "shape 'door': mode 'multiply' is not one of add"},
        {changed([](json &s) { s["closed"] = 1; }), "shape 'door': closed is not true or false"},
        {changed([&](json &s) { s["type"] = "bezier"; s["points"] = {bezier_point, bezier_point}; }),
         "shape 'door' point 1: in is not [dx, dy]"},
        {changed([&](json &s) { s["keys"] = json::array(); }), "shape 'door': give points or keys, not both"},
        {changed([&](json &s) { s["keys"] = json::array(); s.erase("points"); }), "shape 'door': keys is empty"},
        {changed([&](json &s) {
             s["keys"] = {{{"frame", 1}, {"points", s["points"]}}, {{"frame", 9}, {"points", rectangle(0, 0, 5, 5)}}};
             s["keys"][1]["points"].erase(0);
             s.erase("points");
         }),
         "shape 'door' key at frame 9: points has 3 points, the key at frame 1 4"},
        {changed([&](json &s) {
             s["keys"] = {{{"frame", 4}, {"points", s["points"]}}, {{"frame", 4}, {"points", s["points"]}}};
             s.erase("points");
         }),
         "shape 'door': keys: two keys at frame 4"},
        {changed([&](json &s) {
             s["keys"] = {{{"frame", 1.5}, {"points", s["points"]}}};
             s.erase("points");
         }),
         "shape 'door' key 1: frame is not a whole number"},
        {changed([](json &) {}), "EXR mattes are float", {"--size", "64x48", "--depth", "8"}},
        {changed([](json &) {}), "size '64x' is not WIDTHxHEIGHT", {"--size", "64x"}},
    };
    for (const Case &c : cases) {
        std::ofstream(dir / "bad.json") << c.file;
        const auto args = joined({"matte", "--shapes", "bad.json", "-o", "out/%04d.exr", "-f", "1-3"}, c.options);
        expect_one_line_failure(run_tool(dir, args), c.says, 1);
    }
    // The last file is a good one: JPEG cannot hold the depth asked for.
    expect_one_line_failure(
        run_tool(dir, {"matte", "--shapes", "bad.json", "-o", "out/%04d.jpg", "-f", "1-3", "--size", "64x48", "--depth", "16"}),
        "JPEG mattes are 8 bits", 1);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace

#endif  // PLANO_TOOL_PATH
