// Colour tables against their closed-form curves, inverse pairs round-tripping, the row
// rules of the bit-depth conversions at their ends, float-indexed tables, interlaced fields,
// colour balance, and the failures a caller can cause.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "failure_check.hpp"
#include "pellux/image_test_util.hpp"
#include "plano/plano.h"

namespace {

using plano_test::fails_with;
using plx_test::ImagePtr;
using plx_test::make;

// White and black codes and the gamma shared by every log table in these tests and by the
// reference curve below, so the tables and `log_to_linear` always see the same three values.
constexpr int32_t kWhite = 685, kBlack = 95;
constexpr float kGamma = 0.6f;

// Linear light of a log code in [0, 1]: (10^((c - W) 0.002 / g) - k) / (1 - k).
double log_to_linear(double c)
{
    // k is the power term at the black code; subtracting it and dividing by 1 - k sends black to 0
    // and white to 1. At c = kWhite the power is 10^0 = 1, giving (1 - k) / (1 - k) = 1.
    const double k = std::pow(10.0, (kBlack - kWhite) * 0.002 / kGamma);
    return (std::pow(10.0, (c - kWhite) * 0.002 / kGamma) - k) / (1.0 - k);
}

// Reference panalog curve, running from 0 at code 64 to 6 at code 1019. At c = 64 the power is 1
// and (o + 6) / big equals o, so the result is 0. At c = 1019 the power equals big, leaving (o +
// 6) - o = 6.
double panalog(double c)
{
    const double big = std::pow(10.0, 2.15), o = 6.0 / (big - 1.0);
    return std::pow(10.0, (c - 64.0) / 955.0 * 2.15) / big * (o + 6.0) - o;
}

// True when no entry is below the one before it, so equal neighbours pass; empty and one-entry
// vectors pass too.
template <class T>
bool monotone(const std::vector<T> &t)
{
    for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i] < t[i - 1]) return false;
    return true;
}

TEST(ColourTables, LogToLinearFollowsTheFilmCurveAtEveryCode)
{
    std::vector<uint8_t> t8(1024);
    std::vector<uint16_t> t16(1024);
    std::vector<float> tf(1024);
    // A 10-bit source gives one entry per code, 0 to 1023. The trailing 0.0f turns soft clipping
    // off; the next test sets it to 40.
    ASSERT_TRUE(gbCreate8BitLogLinLookup(10, 0, kWhite, kBlack, kGamma, 0.0f, t8.data()));
    ASSERT_TRUE(gbCreate16BitLogLinLookup(10, 0, kWhite, kBlack, kGamma, 0.0f, t16.data()));
    ASSERT_TRUE(gbCreate32BitFloatLogLinLookup(10, 0, kWhite, kBlack, kGamma, 0.0f, tf.data()));
    for (int c = 0; c < 1024; ++c) {
        // Codes at or below black read 0 and codes at or above white read full scale. A tolerance
        // of half a unit allows for rounding to the nearest integer.
        const double v = c <= kBlack ? 0.0 : c >= kWhite ? 1.0 : log_to_linear(c);
        ASSERT_NEAR(t8[c], v * 255.0, 0.5 + 1e-9) << c;
        ASSERT_NEAR(t16[c], v * 65535.0, 0.5 + 1e-6) << c;
        ASSERT_NEAR(tf[c], v, 1e-6) << c;
    }
    EXPECT_TRUE(monotone(t8) && monotone(t16) && monotone(tf));
    // An 8-bit source steps through the codes four at a time, from the start code on.
    std::vector<uint8_t> shifted(256);
    ASSERT_TRUE(gbCreate8BitLogLinLookup(8, 400, kWhite, kBlack, kGamma, 0.0f, shifted.data()));
    // For an 8-bit source, entry i is expected at code 4 i + 400. From i = 156 on, that code
    // passes 1023 (4 * 156 + 400 = 1024), so those entries are compared with the last 10-bit
    // entry.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(shifted[i], t8[std::min(4 * i + 400, 1023)]) << i;
}

TEST(ColourTables, SoftClipRollsOffContinuouslyToFullScale)
{
    const float soft = 40.0f;
    std::vector<uint16_t> t(65536);
    ASSERT_TRUE(gbCreate16BitLogLinLookup(16, 0, kWhite, kBlack, kGamma, soft, t.data()));
    EXPECT_TRUE(monotone(t));
    // A 16-bit source has 64 entries per log code, so code c sits at index 64 c. The knee is at
    // code 685 - 40 = 645, index 41280.
    const int knee = (kWhite - int(soft)) * 64;
    // Continuous at the knee: one 1/64-code step there moves less than 1% of full scale.
    EXPECT_LT(t[knee + 1] - t[knee], 655);
    EXPECT_LT(t[kWhite * 64], 65535);                      // white is compressed below full
    // W + 4S is code 685 + 160 = 845, index 54080.
    EXPECT_EQ(t[(kWhite + 4 * int(soft)) * 64], 65535);   // and full scale is reached at W + 4S
    // One code earlier, at 844, the table is still below full scale, so 845 is the first whole
    // code that reaches it.
    EXPECT_LT(t[(kWhite + 4 * int(soft)) * 64 - 64], 65535);
}

TEST(ColourTables, LinearToLogInvertsLogToLinearWithinOneCode)
{
    for (float soft : {0.0f, 30.0f}) {
        std::vector<uint16_t> lin(1024), code(65536);
        ASSERT_TRUE(gbCreate16BitLogLinLookup(10, 0, kWhite, kBlack, kGamma, soft, lin.data()));
        // The six null pointers leave out the scale, offset and breakpoint arguments, which are
        // used only for float sources.
        ASSERT_TRUE(gbCreate16BitLinLogLookup(16, 0, kWhite, kBlack, kGamma, soft, code.data(), nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
        EXPECT_TRUE(monotone(code));
        // The inverse table holds codes in 1/64 steps, hence the division by 64. Linear 0 maps
        // back to black.
        EXPECT_NEAR(code[0] / 64.0, kBlack, 1.0 / 64);
        // These are the highest codes still below full scale: 684 with no soft clip and 804 with
        // soft 30. Codes at or past that point all share one linear value, so they cannot
        // round-trip.
        const int top = std::min(1023, kWhite + 4 * int(soft)) - 1;
        if (soft == 0.0f) {
            // Only without soft clip is full scale expected to map back to white.
            EXPECT_NEAR(code[65535] / 64.0, kWhite, 1.0 / 64);
        }
        // The loop starts above black because every code at or below black maps to linear 0.
        for (int c = kBlack + 1; c <= top; ++c) ASSERT_NEAR(code[lin[c]] / 64.0, c, 1.0) << "soft " << soft << " code " << c;
    }
}

TEST(ColourTables, PanalogEndsAndRoundTrip)
{
    std::vector<uint8_t> t8(1024);
    ASSERT_TRUE(gbCreate8BitPanalogLinLookup(10, t8.data(), 0));
    EXPECT_EQ(t8[64], 0);
    // 42.5 is 255 / 6. It scales the curve's 0-to-6 range onto 0 to 255, and the +0.5 rounds to
    // nearest.
    for (int c = 65; c <= 1019; ++c) ASSERT_EQ(t8[c], uint8_t(panalog(c) * 42.5 + 0.5)) << c;
    // Floats have 1.0 as full scale; normalised tables continue the curve past code 1019.
    std::vector<float> clamped(1024), open(1024);
    ASSERT_TRUE(gbCreate32BitFloatPanalogLinLookup(10, clamped.data(), 0));
    ASSERT_TRUE(gbCreate32BitFloatPanalogLinLookup(10, open.data(), 1));
    EXPECT_FLOAT_EQ(clamped[1023], 1.0f);
    // With the last argument set to 1, code 1023 lies past 1019 and so reads above 1.0. Code 0
    // lies below 64, where the curve is negative.
    EXPECT_NEAR(open[1023], panalog(1023) / 6.0, 1e-6);
    EXPECT_GT(open[1023], 1.0f);
    EXPECT_LT(open[0], 0.0f);
    std::vector<uint16_t> lin(1024), code(65536);
    ASSERT_TRUE(gbCreate16BitPanalogLinLookup(10, lin.data(), 0));
    ASSERT_TRUE(gbCreate16BitLinPanalogLookup(16, code.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(monotone(code));
    // The round trip covers the codes from 64 to 1019, the range the clamped 16-bit table follows.
    for (int c = 64; c <= 1019; ++c) ASSERT_NEAR(code[lin[c]] / 64.0, c, 1.0) << c;
}

TEST(ColourTables, GammaCurves)
{
    std::vector<uint8_t> identity(256);
    // Gamma 1.0 on 8 bits must reproduce every value exactly.
    ASSERT_TRUE(gbCreate8BitGammaLookup(8, 1.0f, identity.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(identity[i], i);
    std::vector<uint16_t> g(65536);
    ASSERT_TRUE(gbCreate16BitGammaLookup(16, 2.2f, g.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Stepping by 97 samples about 676 of the 65536 entries. Each must equal x^(1/2.2) to within
    // rounding.
    for (int i = 0; i < 65536; i += 97) ASSERT_NEAR(g[i], 65535.0 * std::pow(i / 65535.0, 1 / 2.2), 0.5 + 1e-6) << i;
}

TEST(ColourTables, FloatSourcesReadTheirTableThroughTheBreakpoints)
{
    // First half: [0, 0.5) in steps of 1/65536; second half: [0.5, 1.5) in steps of 1/32768.
    std::vector<float> bp(256);
    // This gives 256 breakpoints: 0 to 127/256 in the first half, then 0.5 to 0.5 + 127/128 in the
    // second.
    for (int i = 0; i < 128; ++i) bp[i] = i / 256.0f, bp[128 + i] = 0.5f + i / 128.0f;
    std::vector<uint8_t> table(COLOUR_FLOAT_TABLE_ENTRIES);
    ColourLookup lut{table.data(), COLOUR_FLOAT_TABLE_ENTRIES, 0, 0, 0, 0, 0};
    ASSERT_TRUE(gbCreate8BitGammaLookup(32, 2.2f, table.data(), &lut.scale, &lut.offset, &lut.split, &lut.scale2,
                                        &lut.offset2, bp.data()));
    // The builder reports how a float maps to a table index: scale and offset below split, scale2
    // and offset2 from split on.
    EXPECT_FLOAT_EQ(lut.scale, 65536.0f);
    EXPECT_FLOAT_EQ(lut.split, 0.5f);
    EXPECT_FLOAT_EQ(lut.scale2, 32768.0f);
    EXPECT_FLOAT_EQ(lut.offset2, -0.5f);
    // 3.0, -1.0 and NaN fall outside [0, 1]. The expected values clamp them, with NaN taken as 0.
    // 1.4 is covered by the breakpoints but is still expected at full scale.
    const float xs[] = {0.0f, 0.01f, 0.3f, 0.5f, 0.75f, 1.0f, 1.4f, 3.0f, -1.0f, std::nanf("")};
    ImagePtr src = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 1, 10);
    for (int i = 0; i < 10; ++i) static_cast<float *>(src->data)[i] = xs[i];
    ImagePtr out(pgiImageConvertWith32To8BitDepthChange(src.get(), 0, 0, nullptr, &lut, 0));
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 10; ++i) {
        const double x = std::isnan(xs[i]) ? 0.0 : std::clamp(double(xs[i]), 0.0, 1.0);
        EXPECT_NEAR(static_cast<uint8_t *>(out->data)[i], 255.0 * std::pow(x, 1 / 2.2), 1.0) << xs[i];
    }
}

TEST(ColourConvert, DepthChangesWithoutTablesAtTheirEnds)
{
    // Each case holds a converter, the source and destination pixel types, the inputs and the
    // expected outputs.
    struct Case {
        Plx_Image *(*convert)(const Plx_Image *, uint32_t, uint32_t, Plx_Image *, const ColourLookup *, uint32_t);
        Plx_PixelType from, to;
        std::vector<double> in, out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {pgiImageConvertWith8To16BitDepthChange, PLX_TYPE_UCHAR, PLX_TYPE_USHORT, {0, 1, 255}, {0, 256, 65280}},
        {pgiImageConvertWith16To8BitDepthChange, PLX_TYPE_USHORT, PLX_TYPE_UCHAR, {0, 0x12AB, 65535}, {0, 0x12, 255}},
        {pgiImageConvertWith8To32BitDepthChange, PLX_TYPE_UCHAR, PLX_TYPE_FLOAT, {0, 51, 255}, {0, 51 / 255.0f, 1}},
        {pgiImageConvertWith16To32BitDepthChange, PLX_TYPE_USHORT, PLX_TYPE_FLOAT, {0, 13107, 65535}, {0, 0.2f, 1}},
        {pgiImageConvertWith32To8BitDepthChange, PLX_TYPE_FLOAT, PLX_TYPE_UCHAR, {1.0, 0.5, -0.1, 2.0, nan}, {255, 127, 0, 255, 0}},
        {pgiImageConvertWith32To16BitDepthChange, PLX_TYPE_FLOAT, PLX_TYPE_USHORT, {1.0, 0.5, 0.99999, -3.0, nan}, {65535, 32768, 65535, 0, 0}},
    };
    for (const Case &c : cases) {
        const int32_t n = int32_t(c.in.size());
        ImagePtr src = make(PLX_FORMAT_GREY, c.from, 1, n);
        for (int32_t i = 0; i < n; ++i) {
            if (c.from == PLX_TYPE_FLOAT)
                static_cast<float *>(src->data)[i] = float(c.in[i]);  // set_pixel would clamp NaN
            else
                plx_image_set_pixel(src.get(), 0, i, &c.in[i]);
        }
        // A non-zero origin checks that x and y carry over to the output.
        src->x = 5, src->y = 9;
        // A null destination makes the converter allocate the output, which ImagePtr then owns.
        ImagePtr out(c.convert(src.get(), 0, 0, nullptr, nullptr, 0));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->type, c.to);
        EXPECT_EQ(out->x, 5);
        EXPECT_EQ(out->y, 9);
        for (int32_t i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ(float(plx_test::pixel(out.get(), 0, i)[0]), float(c.out[i])) << c.from << "->" << c.to << " " << i;
    }
}

TEST(ColourConvert, TablesApplyToEveryChannelInPlaceOrIntoADestination)
{
    std::vector<uint8_t> inverse(256);
    // An inverting table, so each byte b becomes 255 - b.
    for (int i = 0; i < 256; ++i) inverse[i] = uint8_t(255 - i);
    const ColourLookup lut{inverse.data(), 256, 0, 0, 0, 0, 0};
    ImagePtr src = make(PLX_FORMAT_RGBA, PLX_TYPE_UCHAR, 3, 4);
    // 3 rows by 4 columns by 4 channels is 48 bytes. The uint8_t cast wraps 7 i modulo 256.
    for (int32_t i = 0; i < 3 * 4 * 4; ++i) static_cast<uint8_t *>(src->data)[i] = uint8_t(7 * i);
    Plx_Image dest{};
    // The copy into dest has to come before the in-place call. Otherwise dest would receive the
    // already inverted bytes and invert them again.
    ASSERT_EQ(pgiImageConvert(src.get(), 0, 0, &dest, &lut, 0), &dest);
    ASSERT_NE(pgiImageConvertInPlace(src.get(), 0, 0, &lut, 0), nullptr);
    for (int32_t i = 0; i < 3 * 4 * 4; ++i) {
        ASSERT_EQ(static_cast<uint8_t *>(src->data)[i], 255 - uint8_t(7 * i)) << i;
        ASSERT_EQ(static_cast<uint8_t *>(dest.data)[i], 255 - uint8_t(7 * i)) << i;
    }
    plx_image_free(&dest);
    // A table shorter than the source's range is read at its last entry.
    std::vector<uint16_t> ten_bit(1024);
    for (int i = 0; i < 1024; ++i) ten_bit[i] = uint16_t(64 * i);
    const ColourLookup short_lut{ten_bit.data(), 1024, 0, 0, 0, 0, 0};
    ImagePtr dpx = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, 1, 3);
    // 60000 is past the 1024 entries of the table. It is expected to read entry 1023, giving 64 *
    // 1023 = 65472, while 10 reads entry 10, giving 640.
    static_cast<uint16_t *>(dpx->data)[0] = 10, static_cast<uint16_t *>(dpx->data)[1] = 1023;
    static_cast<uint16_t *>(dpx->data)[2] = 60000;
    ImagePtr out(pgiImageConvert(dpx.get(), 0, 0, nullptr, &short_lut, 0));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<uint16_t *>(out->data)[0], 640);
    EXPECT_EQ(static_cast<uint16_t *>(out->data)[2], 64 * 1023);
}

TEST(ColourConvert, FieldsSwapOrLineDoubleIntoTwoFrames)
{
    // Row r holds the value r; source rows 0, 2 are the even field, 1, 3 the odd one.
    ImagePtr src = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 4, 2);
    for (int32_t r = 0; r < 4; ++r) static_cast<uint8_t *>(plx_image_row(src.get(), r))[0] = uint8_t(r);
    auto rows = [](const Plx_Image *im) {
        std::vector<int> v;
        for (int32_t r = 0; r < im->height; ++r) v.push_back(int(plx_test::pixel(im, r, 0)[0]));
        return v;
    };
    // Height 4 keeps the rows interleaved, and swap exchanges each row pair. Height 8 line-doubles
    // each field into its own frame: parity 0 puts the even field first and parity 1 the odd one.
    // Parity 1 with swap puts the even field first again.
    const struct {
        uint32_t parity, swap;
        int32_t height;
        std::vector<int> rows;
    } cases[] = {{0, 0, 4, {0, 1, 2, 3}},
                 {0, 1, 4, {1, 0, 3, 2}},
                 {0, 0, 8, {0, 0, 2, 2, 1, 1, 3, 3}},
                 {1, 0, 8, {1, 1, 3, 3, 0, 0, 2, 2}},
                 {1, 1, 8, {0, 0, 2, 2, 1, 1, 3, 3}}};
    for (const auto &c : cases) {
        ImagePtr dest = make(PLX_FORMAT_GREY, PLX_TYPE_USHORT, c.height, 2);
        // The destination is 16-bit, so each expected row value is multiplied by 256.
        ASSERT_NE(pgiImageConvertWith8To16BitDepthChange(src.get(), 1, c.parity, dest.get(), nullptr, c.swap), nullptr);
        std::vector<int> expected;
        for (int v : c.rows) expected.push_back(v * 256);
        EXPECT_EQ(rows(dest.get()), expected) << c.parity << c.swap << c.height;
    }
    ASSERT_NE(pgiImageConvertInPlace(src.get(), 1, 0, nullptr, 1), nullptr);
    EXPECT_EQ(rows(src.get()), (std::vector<int>{1, 0, 3, 2}));
    ImagePtr odd = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 3, 2);
    // A height of 3 cannot be split into two equal fields, so this conversion is expected to fail
    // with code 7.
    EXPECT_TRUE(fails_with(pgiImageConvert(odd.get(), 1, 0, nullptr, nullptr, 0), 7));
}

TEST(ColourConvert, Failures)
{
    ImagePtr u8 = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 4, 4);
    ImagePtr wrong_type = make(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 4, 4);
    ImagePtr wrong_size = make(PLX_FORMAT_RGB, PLX_TYPE_USHORT, 4, 5);
    ImagePtr bits = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, 4, 4);
    const ColourLookup empty{nullptr, 0, 0, 0, 0, 0, 0};
    // Expected failures: an 8-bit source given to the 16-to-8 converter, a destination of the
    // wrong type or size, a table with no data, a bit image and a null source.
    EXPECT_TRUE(fails_with(pgiImageConvertWith16To8BitDepthChange(u8.get(), 0, 0, nullptr, nullptr, 0), 38));
    EXPECT_TRUE(fails_with(pgiImageConvertWith8To16BitDepthChange(u8.get(), 0, 0, wrong_type.get(), nullptr, 0), 7));
    EXPECT_TRUE(fails_with(pgiImageConvertWith8To16BitDepthChange(u8.get(), 0, 0, wrong_size.get(), nullptr, 0), 7));
    EXPECT_TRUE(fails_with(pgiImageConvert(u8.get(), 0, 0, nullptr, &empty, 0), 32));
    EXPECT_TRUE(fails_with(pgiImageConvert(bits.get(), 0, 0, nullptr, nullptr, 0), 38));
    EXPECT_TRUE(fails_with(pgiImageConvert(nullptr, 0, 0, nullptr, nullptr, 0), 32));
    std::vector<uint8_t> t(65536);
    std::vector<float> bad(256, 0.0f);
    float o[5];
    // Gamma tables are expected to refuse a 17-bit depth, a gamma of 0, and float breakpoints that
    // are all equal. The log table refuses white and black codes of 0, and the panalog table
    // refuses a null output.
    EXPECT_TRUE(fails_with(gbCreate8BitGammaLookup(17, 2.2f, t.data(), o, o + 1, o + 2, o + 3, o + 4, nullptr), 32));
    EXPECT_TRUE(fails_with(gbCreate8BitGammaLookup(8, 0.0f, t.data(), o, o + 1, o + 2, o + 3, o + 4, nullptr), 32));
    EXPECT_TRUE(fails_with(gbCreate8BitGammaLookup(32, 2.2f, t.data(), o, o + 1, o + 2, o + 3, o + 4, bad.data()), 32));
    EXPECT_TRUE(fails_with(gbCreate8BitLogLinLookup(8, 0, 0, 0, 0.6f, 0.0f, t.data()), 32));
    EXPECT_TRUE(fails_with(gbCreate8BitPanalogLinLookup(8, nullptr, 0), 32));
}

TEST(ColourBalance, TintsMoveColourNotLuminanceAndFollowTheMask)
{
    ImagePtr src = make(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, 2, 3);
    const double grey[3] = {0.2, 0.2, 0.2};
    plx_image_fill_const(src.get(), grey);
    ImagePtr mask = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, 2, 3);
    plx_image_fill_zero(mask.get());
    // Only the pixel at row 0, column 1 is masked in, so only that pixel may change; its neighbour
    // at column 0 must stay bit-identical.
    plx_image_set_bit(mask.get(), 0, 1, 1);
    // A red shadow tint (hue 0) at strength 0.1.
    const ColourBalance red{0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f};
    ImagePtr out(pgiColourCorrectImage(src.get(), mask.get(), &red, nullptr));
    ASSERT_NE(out, nullptr);
    const std::vector<double> moved = plx_test::pixel(out.get(), 0, 1), kept = plx_test::pixel(out.get(), 0, 0);
    EXPECT_EQ(kept, plx_test::pixel(src.get(), 0, 0));
    EXPECT_GT(moved[0], 0.2 + 0.03);
    EXPECT_LT(moved[1], 0.2);
    // With Rec. 709 luminance weights, the tinted pixel keeps its luminance of 0.2.
    EXPECT_NEAR(0.2126 * moved[0] + 0.7152 * moved[1] + 0.0722 * moved[2], 0.2, 1e-6);
    // The shadow weight at luminance 0.2 is 0.64; the tint of red less its luminance is
    // (1 - 0.2126, -0.2126, -0.2126).
    EXPECT_NEAR(moved[0], 0.2 + 0.1 * 0.64 * (1 - 0.2126), 1e-6);
    ImagePtr grey_image = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 2, 3);
    // A grey source is expected to fail with code 39, and a mask smaller than the image with code
    // 7.
    EXPECT_TRUE(fails_with(pgiColourCorrectImage(grey_image.get(), nullptr, &red, nullptr), 39));
    ImagePtr small_mask = make(PLX_FORMAT_GREY, PLX_TYPE_BIT, 2, 2);
    EXPECT_TRUE(fails_with(pgiColourCorrectImage(src.get(), small_mask.get(), &red, nullptr), 7));

    const float values[4] = {-0.2f, 0.5f, 1.3f, std::nanf("")};
    uint8_t px[4];
    ASSERT_TRUE(bColourOutputPixel_uc8(values, 4, px));
    // -0.2 clamps to 0, 0.5 rounds to 128, 1.3 clamps to 255 and NaN gives 0.
    EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0, 128, 255, 0}));
    EXPECT_TRUE(fails_with(bColourOutputPixel_uc8(values, 5, px), 32));
}

}  // namespace
