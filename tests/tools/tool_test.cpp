// End-to-end tests of the `plano` tool: the demo, insertion, overlays, the files it writes and
// its failures, run as a user runs it.
#if defined(PLANO_TOOL_PATH)

#include <cmath>

#include "plano/matchmove.h"
#include "plano/plano.h"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using nlohmann::json;

constexpr int kDemoFrames = 6;

// The card's geometry as the demo draws it: 256 pixels square, a white bar over the top 24
// rows, a grid every 32 pixels, and a blue top-left quarter.
constexpr double kCardSize = 256;
const float kCardBlue[3] = {0.15f, 0.25f, 0.85f};

std::array<double, 2> corner(const json &q, int i) { return {q[i][0].get<double>(), q[i][1].get<double>()}; }

// Where point (u, v) of a w x h image lands when its corners go onto quad q (clockwise from
// top-left), through the library's corner pin.
std::array<double, 2> through_quad(const json &q, double w, double h, double u, double v)
{
    const double tex[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    const int order[4] = {0, 1, 3, 2};
    Plx_Vector3 scene[4], texture[4];
    for (int i = 0; i < 4; ++i) {
        auto c = corner(q, order[i]);
        scene[i] = {c[0], c[1], 1};
        texture[i] = {tex[i][0], tex[i][1], 1};
    }
    Plx_Matrix33 H;
    EXPECT_TRUE(bTex2Scene(scene, texture, nullptr, nullptr, &H));
    double x = H.m[0][0] * u + H.m[0][1] * v + H.m[0][2];
    double y = H.m[1][0] * u + H.m[1][1] * v + H.m[1][2];
    double z = H.m[2][0] * u + H.m[2][1] * v + H.m[2][2];
    return {x / z, y / z};
}

// Farthest any tracked corner of a lies from the demo's true corners in truth.
double worst_corner_error(const json &a, const json &truth)
{
    double worst = 0;
    for (const json &f : a["frames"]) {
        const json &t = truth["frames"][f["frame"].get<int>() - 1];
        for (int i = 0; i < 4; ++i) {
            auto p = corner(f["corners"], i), q = corner(t["true_corners"], i);
            worst = std::max(worst, std::hypot(p[0] - q[0], p[1] - q[1]));
        }
    }
    return worst;
}

class ToolDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = test_dir();
        ASSERT_TOOL_RUNS(dir_, {"demo", "-o", "demo", "-n", std::to_string(kDemoFrames), "-q", "-j", "2"});
        demo_ = dir_ / "demo";
        track_ = read_json(demo_ / "track.json");
    }
    fs::path dir_, demo_;
    json track_;
};

TEST_F(ToolDemo, ShotTrackAndCompositeWithinAccuracy)
{
    EXPECT_EQ(count_files(demo_ / "plates"), size_t(kDemoFrames));
    EXPECT_EQ(count_files(demo_ / "comp"), size_t(kDemoFrames));
    ASSERT_EQ(track_["frames"].size(), size_t(kDemoFrames));
    EXPECT_EQ(track_["width"], 400);
    EXPECT_EQ(track_["height"], 260);

    // Tracked corners against the known camera move.
    for (const json &f : track_["frames"]) ASSERT_EQ(f["status"], "ok") << f["frame"];
    EXPECT_LT(worst_corner_error(track_, track_), 1.0);

    // The card lands where the corners say, and the plate is untouched away from it.
    for (int f : {1, kDemoFrames}) {
        const json &frame = track_["frames"][f - 1];
        const std::string name = frame_name("frame.%04d.png", f);
        Pixels comp = read_pixels(demo_ / "comp" / name), plate = read_pixels(demo_ / "plates" / name);
        ASSERT_EQ(comp.width, 400);
        // Inside a cell of the blue quarter, away from grid lines and edges.
        auto p = through_quad(frame["corners"], kCardSize, kCardSize, 80, 80);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(comp.at(int(p[0]), int(p[1]), c), kCardBlue[c], 3.0 / 255) << f << " " << c;
        // In the white bar.
        p = through_quad(frame["corners"], kCardSize, kCardSize, 128, 12);
        EXPECT_NEAR(comp.at(int(p[0]), int(p[1]), 0), 1.0, 2.0 / 255);
        for (auto [x, y] : {std::pair{3, 3}, std::pair{396, 250}, std::pair{20, 130}})
            for (int c = 0; c < 3; ++c) EXPECT_EQ(comp.at(x, y, c), plate.at(x, y, c)) << x << "," << y;
    }
    EXPECT_NE(slurp(dir_ / "stdout.txt").find("output: "), std::string::npos);
}

TEST_F(ToolDemo, JsonRoundTripRendersTheSameFrames)
{
    ASSERT_TOOL_RUNS(dir_, {"insert", "-t", "demo/track.json", "-i", "demo/card.png", "-o", "again/f.####.png",
                            "--feather", "1.5", "-q"});
    for (int f = 1; f <= kDemoFrames; ++f)
        EXPECT_EQ(read_pixels(demo_ / frame_name("comp/frame.%04d.png", f)).data,
                  read_pixels(dir_ / frame_name("again/f.%04d.png", f)).data)
            << f;
    // Only the requested range is rendered.
    ASSERT_TOOL_RUNS(dir_, {"insert", "-t", "demo/track.json", "-i", "demo/card.png", "-o", "part/f.%02d.png", "-f",
                            "2-3", "-q"});
    EXPECT_EQ(count_files(dir_ / "part"), 2u);
    EXPECT_TRUE(fs::exists(dir_ / "part" / "f.02.png"));
}

TEST_F(ToolDemo, ScriptHoldsTheJsonCornersToSixDecimals)
{
    int32_t height = 0, width = 0;
    char node[64];
    Plx_List *keys = nullptr;
    ASSERT_TRUE(bReadShakeMatchMoveFile((demo_ / "track.shk").string().c_str(), &height, &width, node, sizeof node, &keys));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 260);
    EXPECT_STREQ(node, "DemoCorners");
    ASSERT_EQ(plx_list_get_size(keys), uint32_t(kDemoFrames));
    int i = 0;
    for (const Plx_ListNode *n = keys->head; n != nullptr; n = n->next, ++i) {
        const auto *key = static_cast<const MatchMoveKey *>(n->data);
        const json &f = track_["frames"][i];
        EXPECT_EQ(key->frame, f["frame"].get<uint32_t>());
        for (int c = 0; c < 4; ++c) {
            auto p = corner(f["corners"], c);
            EXPECT_NEAR(key->corners[c][0], p[0], 5.0001e-7);
            EXPECT_NEAR(key->corners[c][1], p[1], 5.0001e-7);
        }
    }
    plx_list_free(keys, free);
}

TEST_F(ToolDemo, OverlayDrawsEachQuad)
{
    ASSERT_TOOL_RUNS(dir_, {"overlay", "-t", "demo/track.json", "-o", "review/r.%04d.png", "--colour", "0,1,0",
                            "--thickness", "3", "-q"});
    ASSERT_EQ(count_files(dir_ / "review"), size_t(kDemoFrames));
    Pixels review = read_pixels(dir_ / "review" / "r.0003.png"), plate = read_pixels(demo_ / "plates" / "frame.0003.png");
    ASSERT_EQ(review.channels, 3);
    const json &q = track_["frames"][2]["corners"];
    for (int e = 0; e < 4; ++e) {
        auto a = corner(q, e), b = corner(q, (e + 1) % 4);
        int x = int((a[0] + b[0]) / 2), y = int((a[1] + b[1]) / 2);
        EXPECT_EQ(review.at(x, y, 0), 0.0f) << e;
        EXPECT_EQ(review.at(x, y, 1), 1.0f) << e;
    }
    // The middle of the quad and the far corner are the plate's.
    auto c = through_quad(q, 1, 1, 0.5, 0.5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(review.at(int(c[0]), int(c[1]), k), plate.at(int(c[0]), int(c[1]), k));
        EXPECT_EQ(review.at(399, 259, k), plate.at(399, 259, k));
    }
}

// The quad the hand-written tracks below put the insert on.
const json kQuad = {{16, 12}, {48, 12}, {48, 36}, {16, 36}};

// red.png, an 8x8 red square, inserted into `out` by a hand-written track over `plates`.
void insert_red(const fs::path &dir, const std::string &plates, int width, int height, const json &frames,
                const std::string &out)
{
    write_pixels(dir / "red.png", flat(8, 8, {1, 0, 0}), OIIO::TypeDesc::UINT8);
    write_track(dir / "track.json", plates, width, height, frames);
    ASSERT_TOOL_RUNS(dir, {"insert", "-t", "track.json", "-i", "red.png", "-o", out, "-q"});
}

// A hand-written track over plates the test makes: 16-bit TIFF and float EXR plates keep
// their depth, the insert fills the quad, and a frame that was not tracked keeps its plate.
TEST(ToolInsert, PlatesKeepTheirDepthAndUntrackedFramesTheirPlate)
{
    fs::path dir = test_dir();
    struct Case {
        const char *plates, *written, *out, *read_out;
        OIIO::TypeDesc depth;
    };
    for (const Case &k : {Case{"p16.%04d.tif", "p16.%04d.tif", "o16/%04d.tif", "o16/%04d.tif", OIIO::TypeDesc::UINT16},
                          Case{"pf.####.exr", "pf.%04d.exr", "of/####.exr", "of/%04d.exr", OIIO::TypeDesc::FLOAT}}) {
        json frames = json::array();
        for (int f = 1; f <= 3; ++f) {
            write_pixels(dir / frame_name(k.written, f), flat(64, 48, {0.5f, 0.25f, 0.125f}), k.depth);
            frames.push_back(track_frame(f, f == 2 ? 1 : 0, kIdentity, kQuad));
        }
        ASSERT_NO_FATAL_FAILURE(insert_red(dir, k.plates, 64, 48, frames, k.out));
        for (int f = 1; f <= 3; ++f) {
            const std::string name = frame_name(k.read_out, f);
            Pixels out = read_pixels(dir / name), plate = read_pixels(dir / frame_name(k.written, f));
            ASSERT_EQ(out.format, k.depth) << name;
            ASSERT_EQ(out.channels, 3);
            bool tracked = f != 2;
            // Inside the quad and outside it, away from its soft edge (one insert pixel, here
            // four plate pixels, across).
            for (auto [x, y] : {std::pair{20, 15}, std::pair{43, 32}, std::pair{32, 24}})
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(out.at(x, y, c), tracked ? (c == 0 ? 1.0f : 0.0f) : plate.at(x, y, c), 1e-6)
                        << name << " " << x << "," << y;
            for (auto [x, y] : {std::pair{5, 5}, std::pair{60, 40}, std::pair{8, 24}, std::pair{56, 24}})
                for (int c = 0; c < 3; ++c) EXPECT_EQ(out.at(x, y, c), plate.at(x, y, c)) << name;
        }
    }
}

// Half-float plates are widened by the tool itself: every value of an RGBA plate wider than
// a vector step and taller than a block of rows (negatives, infinities, the smallest
// subnormal, the largest half) comes through an untracked frame as OpenImageIO reads it, and
// goes out in halves again.
TEST(ToolInsert, HalfPlatesComeThroughExactly)
{
    fs::path dir = test_dir();
    Pixels plate = flat(37, 70, {0, 0, 0, 1});
    const float specials[] = {-2.5f, INFINITY, -INFINITY, 5.960464477539063e-8f, 65504.0f, 0.1f, -0.0f};
    for (size_t i = 0; i < plate.data.size(); ++i)
        plate.data[i] = i % 29 == 0 ? specials[(i / 29) % 7] : float(i % 1013) / 97.0f - 3.0f;
    write_pixels(dir / "ph.0001.exr", plate, OIIO::TypeDesc::HALF);
    const json frames = json::array({track_frame(1, 1, kIdentity, {{8, 8}, {28, 8}, {28, 60}, {8, 60}})});
    ASSERT_NO_FATAL_FAILURE(insert_red(dir, "ph.%04d.exr", 37, 70, frames, "oh.%04d.exr"));
    const Pixels out = read_pixels(dir / "oh.0001.exr"), in = read_pixels(dir / "ph.0001.exr");
    EXPECT_EQ(out.format, OIIO::TypeDesc::HALF);  // kept as the plates were stored
    ASSERT_EQ(out.width, 37);
    ASSERT_EQ(out.height, 70);
    ASSERT_GE(out.channels, 3);
    size_t differ = 0;
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 37; ++x)
            for (int c = 0; c < out.channels; ++c) {
                const float a = out.at(x, y, c), b = in.at(x, y, c);
                differ += !(a == b && std::signbit(a) == std::signbit(b));
            }
    EXPECT_EQ(differ, 0u);
}

// Where the inserted image covers a plate fully, nothing of the plate shows through, not
// even an infinity (which would otherwise turn the pixel into NaN).
TEST(ToolInsert, CoveredInfinitiesDoNotSpread)
{
    fs::path dir = test_dir();
    Pixels plate = flat(64, 48, {0.5f, 0.25f, 0.125f});
    for (auto [x, y] : {std::pair{32, 24}, std::pair{5, 5}})
        for (int c = 0; c < 3; ++c) plate.data[(y * 64 + x) * 3 + c] = INFINITY;
    write_pixels(dir / "p.0001.exr", plate, OIIO::TypeDesc::FLOAT);
    ASSERT_NO_FATAL_FAILURE(
        insert_red(dir, "p.%04d.exr", 64, 48, json::array({track_frame(1, 0, kIdentity, kQuad)}), "o.%04d.exr"));
    Pixels out = read_pixels(dir / "o.0001.exr");
    EXPECT_EQ(out.format, OIIO::TypeDesc::FLOAT);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out.at(32, 24, c), c == 0 ? 1.0f : 0.0f) << c;
        EXPECT_EQ(out.at(5, 5, c), INFINITY) << c;  // uncovered: the plate as it was
    }
}

// Each failure: a non-zero exit and one line naming the command and the reason; tracking
// failures exit 1.
TEST(ToolErrors, OneLineAndNonZero)
{
    fs::path dir = test_dir();
    ASSERT_TOOL_RUNS(dir, {"demo", "-o", "demo", "-n", "4", "-q"});
    std::ofstream(dir / "bad.shk") << "# This corresponds to file numbers 1-3 in the original clip\nnot a node\n";
    const std::string plates = "demo/plates/frame.%04d.png";
    std::ofstream(dir / "garbage.png") << "not an image";
    fs::create_directories(dir / "bad");
    fs::copy_file(dir / "garbage.png", dir / "bad" / "frame.0002.png");
    for (const char *name : {"frame.0001.png", "frame.0003.png"})
        fs::copy_file(dir / "demo/plates" / name, dir / "bad" / name);
    std::ofstream(dir / "broken.json") << "{\"width\": 400, \"frames\": [";

    expect_failures(dir, {
        {{"insert", "-t", "missing.json", "-i", "demo/card.png", "-o", "o/%04d.png"}, "missing.json': no such file"},
        {{"insert", "-t", "broken.json", "-i", "demo/card.png", "-o", "o/%04d.png"}, "not a tracking result"},
        {{"insert", "-t", "demo/track.json", "-i", "garbage.png", "-o", "o/%04d.png"}, "cannot read 'garbage.png'"},
        {{"insert", "-t", "demo/track.json", "-i", "demo/card.png", "-o", "o/%04d.png", "-s", "nowhere/p.%04d.png"},
         "no such file"},
        {{"overlay", "-t", "demo/track.json", "-o", "partial/%04d.png", "-s", "bad/frame.%04d.png"},
         "cannot read 'bad/frame.0002.png'"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/frame.png"}, "exactly one frame number field"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/%04d_%04d.png"}, "exactly one frame number field"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/##_##.png"}, "more than one run"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/%4d.png"}, "pad with zeros"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/%04d.png", "-f", "5-2"}, "ends before it starts"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/%04d.png", "-f", "7-9"}, "no tracked frames"},
        {{"overlay", "-t", "demo/track.json", "-o", "o/%04d.png", "--colour", "1,2"}, "not three numbers"},
        {{"insert", "-t", "demo/track.json", "-i", "demo/card.png", "-o", "o/%04d.png", "--feather=-1"},
         "feather"},
        {{"insert", "-i", "demo/card.png", "-o", "o/%04d.png"}, "plano insert: --track is required (see plano insert --help)"},
        {{"nonsense"}, "plano: unknown command 'nonsense' (track, insert,"},
    });
    // Failures before the first frame leave no output behind; a failure at a later frame
    // keeps the frames before it (and says which frame failed).
    EXPECT_FALSE(fs::exists(dir / "o"));
    EXPECT_EQ(count_files(dir / "partial"), 1u);

    expect_failures(dir, {
        {{"track", "-s", plates, "--quad=-5,10,100,10,100,100,10,100"}, "outside"},
        {{"track", "-s", plates, "--quad", "10,10,100,100,100,10,10,100"}, "twisted"},
        {{"track", "-s", plates, "--quad", "1,2,3"}, "eight numbers"},
        {{"track", "-s", plates, "--init-from", "bad.shk"}, "code 26"},
        {{"track", "-s", plates, "--init-from", "nope.shk"}, "'nope.shk': no such file"},
        {{"track", "-s", "demo/plates/frame.png", "--quad", "10,10,100,10,100,100,10,100"}, "frame number field"},
        {{"track", "-s", "none/f.%04d.png", "--quad", "10,10,100,10,100,100,10,100"}, "no files match"},
        {{"track", "-s", plates, "-f", "1-5", "--quad", "120,60,280,60,280,200,120,200"}, "no such file"},
        {{"track", "-s", plates, "--quad", "10,10,100,10,100,100,10,100", "-m", "bendy"}, "unknown motion model"},
    }, 1);
    // Frame 5 is missing: refused before any frame is tracked, so nothing is written.
    EXPECT_FALSE(fs::exists(dir / "track.json"));

    // A region that disappears: frame 3 is black. Tracking stops there, says so and keeps
    // what it had.
    Pixels black = read_pixels(dir / "demo" / "plates" / "frame.0003.png");
    std::fill(black.data.begin(), black.data.end(), 0.0f);
    write_pixels(dir / "demo" / "plates" / "frame.0003.png", black, OIIO::TypeDesc::UINT8);
    ToolRun r = run_tool(dir, {"track", "-s", plates, "--quad", "120,60,280,60,280,200,120,200", "-o", "lost.json", "-q"});
    expect_one_line_failure(r, "lost at frame 3", 3);
    json lost = read_json(dir / "lost.json");
    EXPECT_FALSE(lost["complete"].get<bool>());
    ASSERT_EQ(lost["frames"].size(), 3u);
    EXPECT_EQ(lost["frames"][1]["status"], "ok");
    EXPECT_NE(lost["frames"][2]["status"], "ok");

    // Told to go on, it marks the frame and picks the region up again on the next one.
    r = run_tool(dir, {"track", "-s", plates, "--quad", "120,60,280,60,280,200,120,200", "-o", "on.json",
                       "--on-lost", "continue"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("1 frame lost"), std::string::npos) << r.err;
    json on = read_json(dir / "on.json");
    EXPECT_TRUE(on["complete"].get<bool>());
    ASSERT_EQ(on["frames"].size(), 4u);
    EXPECT_NE(on["frames"][2]["status"], "ok");
    EXPECT_EQ(on["frames"][3]["status"], "ok");
}

TEST(ToolTrack, TracksBothWaysAndWritesEveryFormat)
{
    fs::path dir = test_dir();
    ASSERT_TOOL_RUNS(dir, {"demo", "-o", "demo", "-n", "8", "-q"});
    json truth = read_json(dir / "demo" / "track.json");
    // The region at frame 4, from the known move, tracked forwards to 8 and backwards to 1.
    const std::string quad = quad_arg(truth["frames"][3]["true_corners"]);
    const std::vector<std::string> track = {"track", "-s", "demo/plates/frame.%04d.png", "-r", "4", "--search-range",
                                            "24", "-q"};
    ASSERT_TOOL_RUNS(dir, joined(track, {"--quad", quad, "-o", "t.json", "--csv", "t.csv", "--script", "t.shk"}));
    json t = read_json(dir / "t.json");
    EXPECT_TRUE(t["complete"].get<bool>());
    ASSERT_EQ(t["frames"].size(), 8u);
    EXPECT_EQ(t["frames"][0]["frame"], 1);
    EXPECT_LT(worst_corner_error(t, truth), 1.0);
    std::string csv = slurp(dir / "t.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 9);
    // One thread reading and tracking, or frames decoded ahead on threads of their own: the
    // same frames in the same order, so the same bits.
    for (const char *threads : {"1", "3"}) {
        ASSERT_TOOL_RUNS(dir, joined(track, {"--quad", quad, "-o", "j.json", "--csv", "j.csv", "-j", threads}));
        EXPECT_EQ(slurp(dir / "j.csv"), csv) << threads << " threads";
    }

    // Starting again from the script gives the same track.
    ASSERT_TOOL_RUNS(dir, joined(track, {"--init-from", "t.shk", "-o", "u.json"}));
    EXPECT_LT(worst_corner_error(read_json(dir / "u.json"), truth), 1.0);
}

}  // namespace

#else

#include <gtest/gtest.h>

TEST(Tool, NotBuilt) { GTEST_SKIP() << "the plano tool is not built (OpenImageIO, CLI11 or nlohmann/json missing)"; }

#endif  // PLANO_TOOL_PATH
