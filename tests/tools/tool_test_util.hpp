// Running the built `plano` tool from tests, and small image helpers.
#ifndef PLANO_TESTS_TOOLS_TOOL_TEST_UTIL_HPP
#define PLANO_TESTS_TOOLS_TOOL_TEST_UTIL_HPP

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct ToolRun {
    int code = -1;
    std::string out, err;
    // Lines of stderr (without the final newline).
    size_t error_lines() const
    {
        size_t n = 0;
        for (char c : err) n += c == '\n';
        return n;
    }
};

inline std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += '\'';
    return q;
}

// A folder of its own for each test.
inline fs::path test_dir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / "plano_tool_test" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Runs the tool with its arguments (no shell interpretation of them) in dir; shell_prefix
// (for example "ulimit -f 8 &&") runs before it in the same shell.
inline ToolRun run_tool(const fs::path &dir, const std::vector<std::string> &args, const std::string &shell_prefix = "")
{
    std::string command = "cd " + quoted(dir.string()) + " && " + shell_prefix + " " + quoted(PLANO_TOOL_PATH);
    for (const std::string &a : args) {
        command += ' ';
        command += quoted(a);
    }
    command += " >";
    command += quoted((dir / "stdout.txt").string());
    command += " 2>";
    command += quoted((dir / "stderr.txt").string());
    command += " </dev/null";
    int status = std::system(command.c_str());
    ToolRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.out = slurp(dir / "stdout.txt");
    r.err = slurp(dir / "stderr.txt");
    return r;
}

// Runs the tool and ends the test unless it succeeded (what it said on stderr in the message).
#define ASSERT_TOOL_RUNS(dir, ...)                                                 \
    do {                                                                           \
        const ::tool_test::ToolRun run_ = ::tool_test::run_tool(dir, __VA_ARGS__); \
        ASSERT_EQ(run_.code, 0) << run_.err;                                       \
    } while (0)

// A failure as the tool reports one: exit code `code` (0: any failure code, but not a crash),
// one line on stderr that starts with "plano" and holds `says`.
inline void expect_one_line_failure(const ToolRun &r, const std::string &says, int code = 0)
{
    if (code != 0) {
        EXPECT_EQ(r.code, code) << says << ": " << r.err;
    } else {
        EXPECT_NE(r.code, 0) << says;
        EXPECT_LT(r.code, 256) << says << " (crashed?)";
    }
    EXPECT_EQ(r.error_lines(), 1u) << says << ": " << r.err;
    EXPECT_EQ(r.err.rfind("plano", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << says << ": " << r.err;
}

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Refusals = std::vector<std::pair<std::vector<std::string>, std::string>>;

// Each case's arguments after the common ones fail on one line saying what it says (exit 1),
// and nothing appears in out/.
inline void expect_refusals(const fs::path &dir, const std::vector<std::string> &common, const Refusals &cases)
{
    for (const auto &[extra, says] : cases) {
        expect_one_line_failure(run_tool(dir, joined(common, extra)), says, 1);
        EXPECT_FALSE(fs::exists(dir / "out")) << says;
    }
}

// Each case's arguments fail on one line saying what it says (exit `code`; 0: any failure).
inline void expect_failures(const fs::path &dir, const Refusals &cases, int code = 0)
{
    for (const auto &[args, says] : cases) expect_one_line_failure(run_tool(dir, args), says, code);
}

struct Pixels {
    int width = 0, height = 0, channels = 0;
    OIIO::TypeDesc format;
    std::vector<float> data;
    float at(int x, int y, int c) const { return data[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

inline Pixels read_pixels(const fs::path &path)
{
    Pixels p;
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return p;
    }
    const OIIO::ImageSpec &spec = in->spec();
    p.width = spec.width;
    p.height = spec.height;
    p.channels = spec.nchannels;
    p.format = spec.format;
    p.data.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.data.data());
    return p;
}

inline void write_pixels(const fs::path &path, const Pixels &p, OIIO::TypeDesc format)
{
    fs::create_directories(path.parent_path());
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(p.width, p.height, p.channels, format);
    ASSERT_TRUE(out->open(path.string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.data.data()));
    out->close();
}

inline Pixels flat(int width, int height, std::vector<float> value)
{
    Pixels p;
    p.width = width;
    p.height = height;
    p.channels = static_cast<int>(value.size());
    for (int i = 0; i < width * height; ++i) p.data.insert(p.data.end(), value.begin(), value.end());
    return p;
}

// Bilinear sample of channel c at continuous (x, y), pixel centres at +0.5, edges held.
inline double bilinear(const Pixels &p, double x, double y, int c)
{
    x -= 0.5;
    y -= 0.5;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) {
        return double(p.at(std::clamp(xx, 0, p.width - 1), std::clamp(yy, 0, p.height - 1), c));
    };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// The integer value of 1.0 in a file of this depth; 1 for floating point.
inline double full_scale(OIIO::TypeDesc depth)
{
    return depth == OIIO::TypeDesc::UINT8 ? 255 : depth == OIIO::TypeDesc::UINT16 ? 65535 : 1;
}

// A sequence pattern's file name for one frame ("%04d" style).
inline std::string frame_name(const std::string &pattern, int frame)
{
    char name[256];
    std::snprintf(name, sizeof name, pattern.c_str(), frame);
    return name;
}

inline json read_json(const fs::path &path) { return json::parse(slurp(path)); }

inline void write_json(const fs::path &path, const json &j) { std::ofstream(path) << j.dump(1); }

// One frame of a track file, and the file around the frames.
inline json track_frame(int frame, int status_code, const json &homography, const json &corners)
{
    return {{"frame", frame}, {"status_code", status_code}, {"homography", homography}, {"corners", corners}};
}

inline void write_track(const fs::path &path, const std::string &sequence, int width, int height, const json &frames)
{
    write_json(path, {{"sequence", sequence}, {"width", width}, {"height", height}, {"frames", frames}});
}

inline const json kIdentity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// A --quad argument: four points, six decimals each.
template <class Points> std::string quad_arg(const Points &points)
{
    std::string quad;
    for (const auto &p : points) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%.6f,%.6f", quad.empty() ? "" : ",", double(p[0]), double(p[1]));
        quad += text;
    }
    return quad;
}

inline size_t count_files(const fs::path &dir)
{
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

}  // namespace tool_test

#endif
