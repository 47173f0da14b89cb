// RZ3 camera files (valid, truncated, overlong and malformed) and the plane normal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "failure_check.hpp"
#include "plano/lens.h"

using plano_test::fails_with;

namespace {

const char kCamera[] =
    "%d\n F ( 35.5 ) Pr ( 2 ) Pp ( 0.25 -0.125 ) K ( -0.01 )\n"
    " Oc ( 1 2 3 )\n"
    " Rot ( 1 0 0 0 1 0 0 0 1 )\n";

std::string camera_block(int frame)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, kCamera, frame);
    return buffer;
}

std::string file_text(int first, int last, const std::string &name = "shot 12")
{
    std::string s = "imageSequence \"" + name + "\"\n{\n  1920 1080\n  f( \"plate.####.exr\" )\n  b(" +
                    std::to_string(first) + " " + std::to_string(last) + " 1 )\n}\nCamera\n{\n";
    for (int f = first; f <= last; ++f) s += camera_block(f);
    return s + "}\n";
}

class TempFile {
public:
    explicit TempFile(const std::string &text)
    {
        char name[] = "/tmp/plano_rz3_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

TEST(RZ3File, ReadsHeaderAndCameras)
{
    TempFile f(file_text(10, 12));
    RZ3File *r = pRZ3FileRead(f.path(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->sequence_name, "shot 12");
    EXPECT_STREQ(r->file_pattern, "plate.####.exr");
    EXPECT_EQ(r->size[0], 1920);
    EXPECT_EQ(r->size[1], 1080);
    EXPECT_EQ(r->first_frame, 10);
    EXPECT_EQ(r->step, 1);
    ASSERT_EQ(r->camera_count, 3u);
    EXPECT_EQ(r->owned, 1u);
    EXPECT_EQ(sizeof(RZ3Camera), 18u * 8u);
    const RZ3Camera &c = r->cameras[2];
    EXPECT_EQ(c.frame, 12);
    EXPECT_EQ(c.F, 35.5);
    EXPECT_EQ(c.FPr, 71.0);
    EXPECT_EQ(c.Pp[1], -0.125);
    EXPECT_EQ(c.K, -0.01);
    EXPECT_EQ(c.Oc[2], 3.0);
    EXPECT_EQ(c.Rot[4], 1.0);
    vRZ3StructFree(r);

    // One frame, into caller storage; a name of the longest length.
    TempFile g(file_text(1, 1, std::string(1023, 'n')));
    RZ3File mine{};
    ASSERT_EQ(pRZ3FileRead(g.path(), &mine), &mine);
    EXPECT_EQ(mine.camera_count, 1u);
    EXPECT_EQ(mine.owned, 0u);
    EXPECT_EQ(std::string(mine.sequence_name).size(), 1023u);
    vRZ3StructFree(&mine);
}

// Every prefix short of the last camera's closing bracket is malformed: reading stops at the
// end of the data with code 26 and, under ASan, never beyond it.
TEST(RZ3File, TruncatedFilesFail)
{
    const std::string full = file_text(1, 2);
    const std::size_t complete = full.rfind(')') + 1;
    for (std::size_t n = 0; n < full.size(); ++n) {
        TempFile f(full.substr(0, n));
        RZ3File record{};
        record.step = 77;
        RZ3File *r = pRZ3FileRead(f.path(), &record);
        if (n < complete) {
            ASSERT_TRUE(fails_with(r, PLX_ERROR_CORRUPTED_FILE)) << "prefix " << n;
            EXPECT_EQ(record.step, 77);  // the caller's record is left alone
            EXPECT_EQ(record.cameras, nullptr);
        } else {
            ASSERT_NE(r, nullptr) << "prefix " << n;
            vRZ3StructFree(r);
        }
    }
}

TEST(RZ3File, MalformedAndHostileFiles)
{
    const std::string good = file_text(1, 1);
    const auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string cases[] = {
        "imageSequence \"" + std::string(1023, 'x') + "yz\"",   // text without its closing quote in reach
        "imageSequence \"" + std::string(5000, 'x'),            // overlong and unterminated
        replaced("imageSequence \"", "imageSequence\t\""),      // one space only
        replaced("f( ", "f ( "),                                // "f" must touch its bracket
        replaced("b(1 1 1", "b(1 0 1"),                         // an empty frame range
        replaced("b(1 1 1", "b(1 2000000000 1"),                // a range the file does not hold
        replaced("1920", "99999999999"),                        // integer overflow
        replaced("35.5", "1e999"),                              // not finite
        replaced("35.5", std::string(100, '1')),                // overlong number
        replaced(" Pr ", " Px "),                               // wrong keyword
        replaced("Camera\n", "Camera {"),                       // keyword without its line end
        replaced("Oc ( 1 2 3 )", "Oc ( 1 2 )"),                 // too few numbers
        "\x01\x02\x03garbage",
    };
    for (const std::string &text : cases) {
        TempFile f(text);
        EXPECT_TRUE(fails_with(pRZ3FileRead(f.path(), nullptr), PLX_ERROR_CORRUPTED_FILE)) << text.substr(0, 60);
    }
    EXPECT_TRUE(fails_with(pRZ3FileRead("/nonexistent/plano.rz3", nullptr), PLX_ERROR_OPENING_FILE));
    EXPECT_TRUE(fails_with(pRZ3FileRead(nullptr, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
    vRZ3StructFree(nullptr);
}

TEST(PlaneNormal, SquareHeadOnAndTiltedRectangle)
{
    const double square[12] = {1, 1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
    double n[3], depth[4];
    ASSERT_TRUE(bComputeNormal(square, n, depth, nullptr));
    EXPECT_NEAR(n[0], 0.0, 1e-12);
    EXPECT_NEAR(n[1], 0.0, 1e-12);
    EXPECT_NEAR(n[2], 1.0, 1e-12);
    for (double d : depth) EXPECT_NEAR(d, -1.0, 1e-12);

    // A 3 x 2 rectangle on a plane tilted about both axes, its corners given as rays of
    // arbitrary length.
    const double t = 0.4, p = -0.3;
    const double want[3] = {-std::sin(p) * std::sin(t), std::cos(p) * std::sin(t), std::cos(t)};
    // Two unit vectors in the plane, perpendicular to each other.
    double e1[3] = {std::cos(p), std::sin(p), 0.0}, e2[3];
    e2[0] = want[1] * e1[2] - want[2] * e1[1];
    e2[1] = want[2] * e1[0] - want[0] * e1[2];
    e2[2] = want[0] * e1[1] - want[1] * e1[0];
    double rays[12];
    const double corner[4][2] = {{-1.5, -1}, {1.5, -1}, {1.5, 1}, {-1.5, 1}}, scale[4] = {1, 0.5, 2, 0.25};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            rays[3 * i + k] = scale[i] * (-6.0 * want[k] + corner[i][0] * e1[k] + corner[i][1] * e2[k]);
    ASSERT_TRUE(bComputeNormal(rays, n, depth, nullptr));
    EXPECT_NEAR(std::fabs(n[0] * want[0] + n[1] * want[1] + n[2] * want[2]), 1.0, 1e-9);
    for (int i = 0; i < 4; ++i) {
        const double *c = rays + 3 * i;
        EXPECT_NEAR(depth[i] * (n[0] * c[0] + n[1] * c[1] + n[2] * c[2]), -1.0, 1e-12);
    }
    EXPECT_TRUE(fails_with(bComputeNormal(nullptr, n, depth, nullptr), PLX_ERROR_ILLEGAL_ARGUMENT));
}

}  // namespace
