// `plano track` under occlusion and loss, with its default settings: a textured poster moves
// over a background under known homographies while a textured object crosses in front of it
// the other way. The tracked region must hold through partial cover, every frame it cannot
// vouch for must say so, and with --on-lost continue it must pick the region up again.
#if defined(PLANO_TOOL_PATH)

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <random>

#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using nlohmann::json;
using M3 = Eigen::Matrix3d;

constexpr int kWidth = 320, kHeight = 240;
// The poster in its own (texture) coordinates, and the tracked region on it.
constexpr double kPosterW = 200, kPosterH = 150;
constexpr double kRegion[4][2] = {{50, 35}, {150, 35}, {150, 115}, {50, 115}};

struct Motion {
    double x0, y0, vx, vy;  // poster origin on the plate and its speed, pixels per frame
};

// Poster to plate at frame k: a drift with a slow turn, zoom and a little perspective.
M3 poster_to_plate(const Motion &m, int k)
{
    const double a = 0.004 * k, s = 1.0 + 0.004 * k;
    M3 h;
    h << s * std::cos(a), -s * std::sin(a), m.x0 + m.vx * k, s * std::sin(a), s * std::cos(a), m.y0 + m.vy * k,
        2e-5 * std::sin(0.2 * k), 0, 1;
    return h;
}

Eigen::Vector2d map(const M3 &h, double x, double y)
{
    Eigen::Vector3d q = h * Eigen::Vector3d(x, y, 1);
    return q.head<2>() / q.z();
}

// An axis-aligned occluder on the plate at frame k.
struct Occluder {
    double x0, y0, w, h, vx, vy;
    bool covers(int k, double x, double y) const
    {
        const double x1 = x0 + vx * k, y1 = y0 + vy * k;
        return x >= x1 && x < x1 + w && y >= y1 && y < y1 + h;
    }
};

struct Case {
    const char *name;
    Motion poster;
    Occluder occluder;  // w = 0: none
    int frames;
    std::vector<std::string> options;
    bool holds = true;  // expected to hold (accurately) wherever the region is well visible
    double share = 0;   // above 0: the most of the region ever covered, and every frame is tracked
};

struct Frame {
    std::array<Eigen::Vector2d, 4> truth;
    double cover = 0;    // fraction of the region's pixels behind the occluder
    double inside = 0;   // fraction of the region's pixels on the plate
};

// Renders the case's plates into dir/plates and returns what each frame really shows.
std::vector<Frame> render(const fs::path &dir, const Case &c, const Pixels &photo)
{
    // Grey photograph, sampled bilinearly at continuous coordinates (pixel centres at +0.5).
    auto sample = [&](double x, double y) {
        x -= 0.5, y -= 0.5;
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        auto at = [&](int xx, int yy) {
            xx = std::clamp(xx, 0, photo.width - 1), yy = std::clamp(yy, 0, photo.height - 1);
            return 0.2126 * photo.at(xx, yy, 0) + 0.7152 * photo.at(xx, yy, 1) + 0.0722 * photo.at(xx, yy, 2);
        };
        return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
               fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
    };
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0 / 255);
    std::vector<Frame> frames;
    for (int k = 0; k < c.frames; ++k) {
        const M3 h = poster_to_plate(c.poster, k), inv = h.inverse();
        const double gain = 1.0 + 0.05 * std::sin(0.3 * k);
        Pixels plate = flat(kWidth, kHeight, {0});
        Frame f;
        int in_region = 0, covered = 0;
        for (int r = 0; r < kHeight; ++r)
            for (int col = 0; col < kWidth; ++col) {
                const double x = col + 0.5, y = r + 0.5;
                const Eigen::Vector2d t = map(inv, x, y);
                double v;
                if (c.occluder.w > 0 && c.occluder.covers(k, x, y)) {
                    // The occluder: another part of the photograph, upside down.
                    v = sample(photo.width - 20 - (x - c.occluder.x0 - c.occluder.vx * k),
                               photo.height - 10 - (y - c.occluder.y0 - c.occluder.vy * k));
                } else if (t.x() >= 0 && t.x() < kPosterW && t.y() >= 0 && t.y() < kPosterH) {
                    v = sample(t.x() + 230, t.y() + 120);
                } else {
                    // The background: the photograph's left part, mirrored and darker.
                    v = 0.6 * sample(300 - x * 0.9, y * 0.9 + 20);
                }
                plate.data[size_t(r) * kWidth + col] = float(std::clamp(gain * v + noise(rng), 0.0, 1.0));
                const bool region = t.x() >= kRegion[0][0] && t.x() < kRegion[2][0] && t.y() >= kRegion[0][1] &&
                                    t.y() < kRegion[2][1];
                in_region += region;
                covered += region && c.occluder.w > 0 && c.occluder.covers(k, x, y);
            }
        const double area = (kRegion[2][0] - kRegion[0][0]) * (kRegion[2][1] - kRegion[0][1]) *
                            std::abs(h.topLeftCorner<2, 2>().determinant());
        f.inside = in_region / area;
        f.cover = in_region ? double(covered) / in_region : 0.0;
        for (int i = 0; i < 4; ++i) f.truth[i] = map(h, kRegion[i][0], kRegion[i][1]);
        write_pixels(dir / frame_name("plates/p.%04d.png", k + 1), plate, OIIO::TypeDesc::UINT8);
        frames.push_back(f);
    }
    return frames;
}

struct Outcome {
    std::vector<bool> ok;
    std::vector<double> error;  // largest corner error per frame
    double mean_ok = 0, max_ok = 0;
};

Outcome run_case(const fs::path &dir, const Case &c, const std::vector<Frame> &frames)
{
    ToolRun r = run_tool(
        dir, joined({"track", "-s", "plates/p.%04d.png", "--quad", quad_arg(frames[0].truth), "-o", "t.json", "-q"},
                    c.options));
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    Outcome o;
    json t = read_json(dir / "t.json");
    EXPECT_EQ(t["frames"].size(), frames.size()) << c.name;
    double sum = 0;
    int n = 0;
    for (const json &jf : t["frames"]) {
        const Frame &f = frames[jf["frame"].get<int>() - 1];
        double worst = 0;
        for (int i = 0; i < 4; ++i) {
            const double e = std::hypot(jf["corners"][i][0].get<double>() - f.truth[i].x(),
                                        jf["corners"][i][1].get<double>() - f.truth[i].y());
            worst = std::max(worst, e);
            if (jf["status"] == "ok") sum += e, ++n;
        }
        o.ok.push_back(jf["status"] == "ok");
        o.error.push_back(worst);
        if (jf["status"] == "ok") o.max_ok = std::max(o.max_ok, worst);
        // Whatever happens, a frame that is far off is never vouched for.
        EXPECT_FALSE(jf["status"] == "ok" && worst > 5.0)
            << c.name << " frame " << jf["frame"] << " is ok " << worst << " px off (cover " << f.cover << ")";
        if (jf["status"] != "ok" && jf["status"] != "lost") {
            EXPECT_TRUE(jf.contains("reason")) << jf.dump();
        }
    }
    o.mean_ok = n ? sum / n : 0;
    return o;
}

class ToolOcclusion : public ::testing::Test {
protected:
    void SetUp() override
    {
        photo_ = read_pixels(fs::path(PLANO_DATA_DIR) / "coffee.png");
        ASSERT_EQ(photo_.channels, 3);
    }
    Pixels photo_;
};

// A bar as wide as 20 % or 30 % of the region crosses it the other way: every frame is tracked.
// Heavier cover (40 %), a region hidden for several frames, and one sliding off the plate:
// frames that are not tracked say so, and tracking resumes once the region is back.
TEST_F(ToolOcclusion, HoldsThroughPartialCoverReportsLossAndRecovers)
{
    const std::vector<std::string> go_on = {"--on-lost", "continue"};
    const Case cases[] = {
        {"cover-20", {60, 45, 2.5, 0.8}, {250, 20, 100 * 0.2, 200, -6, 0.6}, 24, {}, true, 0.2},
        {"cover-30", {60, 45, 2.5, 0.8}, {250, 20, 100 * 0.3, 200, -6, 0.6}, 24, {}, true, 0.3},
        {"cover-40", {60, 45, 2.5, 0.8}, {250, 20, 40, 200, -6, 0.6}, 24, go_on},
        {"hidden", {60, 45, 2.5, 0.8}, {300, 10, 180, 220, -16, 0.5}, 26, {"--on-lost", "continue", "--csv", "t.csv"}},
        {"slides-off", {60, 45, 7, 1}, {0, 0, 0, 0, 0, 0}, 36, go_on},
        // Without robust blocks the fit follows the occluder, but says so.
        {"not-robust", {60, 45, 2.5, 0.8}, {250, 20, 20, 200, -6, 0.6}, 24, {"--on-lost", "continue", "--robust", "off"},
         false},
    };
    const fs::path root = test_dir();
    for (const Case &c : cases) {
        const fs::path dir = root / c.name;
        const std::vector<Frame> frames = render(dir, c, photo_);
        const Outcome o = run_case(dir, c, frames);
        ASSERT_EQ(o.ok.size(), frames.size()) << c.name;
        int first_hidden = -1, last_trouble = -1000;
        for (int k = 0; k < c.frames; ++k) {
            const bool hidden = frames[k].cover > 0.99 || frames[k].inside < 0.01;
            if (hidden && first_hidden < 0) first_hidden = k;
            // Hidden frames are not vouched for, from at most two frames after the region went.
            if (hidden && k >= first_hidden + 2) {
                EXPECT_FALSE(o.ok[k]) << c.name << " frame " << k + 1;
            }
            // Visible again (at most 30 % covered, wholly on the plate) for three frames, or
            // from the start: tracked, and accurately.
            const bool visible = c.holds && frames[k].cover <= 0.3 && frames[k].inside > 0.97;
            if (!visible) last_trouble = k;
            if (visible && (last_trouble < 0 || k >= last_trouble + 3)) {
                EXPECT_TRUE(o.ok[k] && o.error[k] <= 1.5) << c.name << " frame " << k + 1 << " error " << o.error[k];
            }
        }
        if (c.holds) {
            EXPECT_LE(o.mean_ok, 0.5) << c.name;
        }
        if (c.share > 0) {
            double most = 0;
            for (const Frame &f : frames) most = std::max(most, f.cover);
            EXPECT_NEAR(most, c.share, 0.03) << c.name;
            EXPECT_EQ(std::count(o.ok.begin(), o.ok.end(), true), c.frames) << c.name;
            EXPECT_LE(o.max_ok, 1.5) << c.name;
        }
        if (std::string(c.name) == "hidden") {
            EXPECT_GE(first_hidden, 0) << c.name << ": never hidden";
            // The CSV carries the status and its reason too.
            const std::string csv = slurp(dir / "t.csv");
            EXPECT_NE(csv.find(",rejected_fraction,reason\n"), std::string::npos);
            EXPECT_NE(csv.find(",suspect,"), std::string::npos);
            EXPECT_NE(csv.find("of the region did not match"), std::string::npos);
        }
    }
}

}  // namespace

#endif  // PLANO_TOOL_PATH
