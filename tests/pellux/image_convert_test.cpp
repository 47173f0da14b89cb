// Conversion between pixel types and formats: hand-computed values, BGR order, windows at
// offsets, channel extraction, and refusals that leave the destination as it was.
#include <cfloat>
#include <cmath>
#include <limits>

#include "image_test_util.hpp"

using namespace plx_test;

namespace {

// A one-pixel image of format f and type t holding v, converted, read back.
std::vector<double> convert(Plx_ImageFormat sf, Plx_PixelType st, std::vector<double> v, Plx_ImageFormat df,
                            Plx_PixelType dt)
{
    ImagePtr s = make(sf, st, 1, 1);
    set(s.get(), 0, 0, v);
    // A null destination makes the converter allocate the result. An empty vector marks failure,
    // so the comparison then fails visibly.
    ImagePtr d(plx_image_convert_q(s.get(), df, dt, nullptr));
    return d ? pixel(d.get(), 0, 0) : std::vector<double>{};
}

}  // namespace

TEST(ImageConvert, TypesRescaleRoundAndClamp)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked cases: 128 * 257 = 32896; 128 / 257 = 0.498 rounds to 0 and 129 / 257 to 1; 51 / 255
    // = 0.2; 0.5 * 255 = 127.5 rounds to 128; -2.5 rounds away from zero to -3. Out-of-range
    // values and NaN clamp to the nearest limit or 0. Int to uchar is not rescaled (200 stays
    // 200), while bit 1 becomes the full uchar 255.
    const struct {
        Plx_PixelType st;
        double v;
        Plx_PixelType dt;
        double want;
    } cases[] = {
        {PLX_TYPE_UCHAR, 128, PLX_TYPE_USHORT, 32896}, {PLX_TYPE_USHORT, 128, PLX_TYPE_UCHAR, 0},  // 0.498
        {PLX_TYPE_USHORT, 129, PLX_TYPE_UCHAR, 1},      {PLX_TYPE_UCHAR, 51, PLX_TYPE_DOUBLE, 0.2},
        {PLX_TYPE_DOUBLE, 0.5, PLX_TYPE_UCHAR, 128},    {PLX_TYPE_DOUBLE, -0.1, PLX_TYPE_UCHAR, 0},
        {PLX_TYPE_DOUBLE, 1.2, PLX_TYPE_USHORT, 65535}, {PLX_TYPE_DOUBLE, nan, PLX_TYPE_UCHAR, 0},
        {PLX_TYPE_DOUBLE, -2.5, PLX_TYPE_INT, -3},      {PLX_TYPE_DOUBLE, 1e10, PLX_TYPE_INT, 2147483647},
        {PLX_TYPE_INT, -7, PLX_TYPE_UINT, 0},           {PLX_TYPE_INT, 300, PLX_TYPE_UCHAR, 255},
        {PLX_TYPE_INT, 200, PLX_TYPE_UCHAR, 200},       {PLX_TYPE_UINT, 4e9, PLX_TYPE_DOUBLE, 4e9},
        {PLX_TYPE_BIT, 1, PLX_TYPE_UCHAR, 255},         {PLX_TYPE_BIT, 1, PLX_TYPE_INT, 1},
        {PLX_TYPE_UCHAR, 127, PLX_TYPE_BIT, 0},         {PLX_TYPE_UCHAR, 128, PLX_TYPE_BIT, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(convert(PLX_FORMAT_GREY, c.st, {c.v}, PLX_FORMAT_GREY, c.dt), std::vector<double>{c.want})
            << "type " << c.st << " value " << c.v << " to type " << c.dt;
}

TEST(ImageConvert, FormatsUseLuminanceRepetitionFullAlphaAndBgrOrder)
{
    const auto G = PLX_FORMAT_GREY, GA = PLX_FORMAT_GREY_ALPHA, RGB = PLX_FORMAT_RGB, RGBA = PLX_FORMAT_RGBA,
               BGR = PLX_FORMAT_BGR, BGRA = PLX_FORMAT_BGRA;
    const auto UC = PLX_TYPE_UCHAR;
    // 0.2126 * 200 + 0.7152 * 100 + 0.0722 * 50 = 117.65
    EXPECT_EQ(convert(RGB, UC, {200, 100, 50}, G, UC), std::vector<double>{118});
    // BGRA stores blue first, yet gives the same 118, so channels are taken by role; alpha is
    // dropped for grey.
    EXPECT_EQ(convert(BGRA, UC, {50, 100, 200, 20}, G, UC), std::vector<double>{118});
    EXPECT_EQ(convert(BGRA, UC, {50, 100, 200, 20}, GA, UC), (std::vector<double>{118, 20}));
    EXPECT_EQ(convert(RGB, UC, {200, 100, 50}, BGR, UC), (std::vector<double>{50, 100, 200}));
    // Eight-bit values widen by 257, so 255 maps to 65535.
    EXPECT_EQ(convert(BGRA, UC, {50, 100, 200, 20}, RGBA, PLX_TYPE_USHORT),
              (std::vector<double>{200 * 257, 100 * 257, 50 * 257, 20 * 257}));
    // Grey is repeated into all three colour channels and alpha is carried.
    EXPECT_EQ(convert(GA, UC, {10, 20}, BGRA, UC), (std::vector<double>{10, 10, 10, 20}));
    // 51 / 255 = 0.2, and the added alpha is full scale, 1 for double.
    EXPECT_EQ(convert(RGB, UC, {255, 0, 51}, RGBA, PLX_TYPE_DOUBLE), (std::vector<double>{1, 0, 0.2, 1}));
    EXPECT_EQ(convert(G, PLX_TYPE_INT, {77}, GA, PLX_TYPE_INT), (std::vector<double>{77, 1}));  // int full scale
    // The third component of the vector field, absent in the source, becomes 0.
    EXPECT_EQ(convert(PLX_FORMAT_VECTOR2D, PLX_TYPE_FLOAT, {-3.5, 12.25}, PLX_FORMAT_VECTOR3D, PLX_TYPE_DOUBLE),
              (std::vector<double>{-3.5, 12.25, 0}));

    // Channels are numbered in storage order; colour to grey only from colour.
    ImagePtr bgr = make(BGR, UC, 2, 3);
    const double v[] = {10, 20, 30};
    plx_image_fill_const(bgr.get(), v);
    // The offset is carried into the extracted channel.
    bgr->x = 4;
    // Channel 0 is blue, the first in BGR storage.
    ImagePtr blue(plx_image_extract_channel_q(bgr.get(), 0, PLX_TYPE_NONE, nullptr));
    EXPECT_EQ(pixel(blue.get(), 1, 2), std::vector<double>{10});
    EXPECT_EQ(blue->x, 4);
    // Red (30) converted to ushort: 30 * 257.
    ImagePtr red(plx_image_extract_channel_q(bgr.get(), 2, PLX_TYPE_USHORT, nullptr));
    EXPECT_EQ(pixel(red.get(), 0, 0), std::vector<double>{30 * 257});
    ImagePtr grey(plx_image_colour_to_grey_q(bgr.get(), PLX_TYPE_NONE, nullptr));
    // The luminance takes r, g, b in that order, so BGR's stored 10, 20, 30 are passed reversed.
    EXPECT_EQ(pixel(grey.get(), 0, 0)[0], std::round(plx_rgb_to_luminance(30, 20, 10)));
    // The table maps each 8-bit value i to i / 255 as float.
    EXPECT_EQ(lookup_table_8bit[0], 0.0f);
    EXPECT_EQ(lookup_table_8bit[51], 0.2f);
    EXPECT_EQ(lookup_table_8bit[255], 1.0f);
}

TEST(ImageConvert, WindowOfAViewMatchesPixelByPixelConversion)
{
    // Wider than the converter's scratch chunk, from an offset window of an offset view.
    ImagePtr src = noise_image(PLX_FORMAT_BGR, PLX_TYPE_USHORT, 5, 700, 3);
    src->x = 1000;
    ImageRecord view;
    ASSERT_NE(plx_image_extract_q(src.get(), Plx_Window{3, 1, 650, 4}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &view), nullptr);
    // A copy (flag 1) of a window of the view, converted to RGBA uchar.
    ImagePtr out(plx_image_extract_q(&view, Plx_Window{7, 1, 600, 3}, PLX_FORMAT_RGBA, PLX_TYPE_UCHAR, 1, nullptr));
    ASSERT_NE(out, nullptr);
    // x is 1000 + 3 + 7 = 1010 and y is 1 + 1 = 2.
    EXPECT_EQ(as_vec({out->x, out->y, out->width, out->height}), std::vector<int>({1010, 2, 600, 3}));
    ImagePtr one = make(PLX_FORMAT_RGBA, PLX_TYPE_UCHAR, 1, 1);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 600; ++c) {
            // The parent pixel is at row r + 1 + 1 and column c + 3 + 7.
            std::vector<double> s = pixel(src.get(), r + 2, c + 10);
            // Each ushort channel divided by 257 and rounded, reordered from BGR to RGBA, with
            // alpha full at 255.
            std::vector<double> want = {std::round(s[2] / 257), std::round(s[1] / 257), std::round(s[0] / 257), 255};
            ASSERT_EQ(pixel(out.get(), r, c), want) << r << "," << c;
            ASSERT_TRUE(plx_image_convert_pixel(src.get(), r + 2, c + 10, one.get(), 0, 0));
            ASSERT_EQ(pixel(one.get(), 0, 0), want);
        }

    // Bit windows at any column: copied across word boundaries, padding left zero.
    ImagePtr bits = random_bits(6, 97, 0.5, 11);
    // Offsets 0, 5, 31 and 40 start the window on, inside and just before a word boundary, and in
    // the second word.
    for (int32_t x : {0, 5, 31, 40}) {
        ImagePtr cut(plx_image_extract_q(bits.get(), Plx_Window{x, 2, 96 - x, 3}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 1, nullptr));
        ASSERT_NE(cut, nullptr);
        for (int32_t r = 0; r < 3; ++r) {
            EXPECT_EQ(padding(cut.get(), r), 0u);
            for (int32_t c = 0; c < cut->width; ++c)
                ASSERT_EQ(plx_image_get_bit(cut.get(), r, c), plx_image_get_bit(bits.get(), r + 2, c + x)) << x;
        }
    }
}

TEST(ImageConvert, RefusalsLeaveTheDestinationAsItWas)
{
    // A vector field and a pointer image, kinds that several conversions refuse.
    ImagePtr field = make(PLX_FORMAT_VECTOR2D, PLX_TYPE_FLOAT, 3, 4), ptrs = make(PLX_FORMAT_POINTER, PLX_TYPE_POINTER, 3, 4);
    ImagePtr dest = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 2, 2), small = make(PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 3, 3);
    ImagePtr big = make(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 4, 4);
    const double v[] = {1, 2, 3};
    plx_image_fill_const(dest.get(), v);
    plx_image_fill_zero(field.get());
    plx_image_fill_zero(big.get());
    ImageRecord view;
    ASSERT_NE(plx_image_extract_q(big.get(), Plx_Window{1, 1, 2, 2}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &view), nullptr);
    // Copies of the records so the memcmp below catches any change made by a failing call.
    const Plx_Image dest_record = *dest, view_record = view;
    const std::vector<uint8_t> dest_pixels = raw_bytes(dest.get()), big_pixels = raw_bytes(big.get());
    const Plx_Window w{0, 0, 2, 2};
    const Plx_ImageFormat G = PLX_FORMAT_GREY, NF = PLX_FORMAT_NONE;
    // Each refusal must leave the destination's record and pixels, and the view's parent, as they
    // were.
    expect_failures({
        {[&] { return plx_image_convert_q(field.get(), PLX_FORMAT_RGB, PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_FORMAT},
        {[&] { return plx_image_extract_q(field.get(), w, G, PLX_TYPE_NONE, 1, dest.get()); }, PLX_ERROR_ILLEGAL_FORMAT},
        {[&] { return plx_image_colour_to_grey_q(big.get(), PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_FORMAT},
        {[&] { return plx_image_convert_q(ptrs.get(), G, PLX_TYPE_UCHAR, dest.get()); }, PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {[&] { return plx_image_extract_channel_q(ptrs.get(), 0, PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {[&] { return plx_image_convert_q(field.get(), NF, PLX_TYPE_BIT, dest.get()); }, PLX_ERROR_ILLEGAL_PIXEL_TYPE},
        {[&] { return plx_image_extract_channel_q(small.get(), 3, PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_ARGUMENT},
        {[&] { return plx_image_convert_q(nullptr, PLX_FORMAT_RGB, PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_ARGUMENT},
        {[&] { return plx_image_convert_q(dest.get(), G, PLX_TYPE_NONE, dest.get()); }, PLX_ERROR_ILLEGAL_ARGUMENT},
        {[&] { return plx_image_convert_q(small.get(), G, PLX_TYPE_NONE, &view); }, PLX_ERROR_INCOMPATIBLE},
    });
    EXPECT_EQ(std::memcmp(&dest_record, dest.get(), sizeof dest_record), 0);
    EXPECT_EQ(std::memcmp(&view_record, &view, sizeof view), 0);
    EXPECT_EQ(raw_bytes(dest.get()), dest_pixels);
    EXPECT_EQ(raw_bytes(big.get()), big_pixels);
    // A view takes a result of its own shape in place.
    EXPECT_EQ(plx_image_convert_q(dest.get(), PLX_FORMAT_GREY, PLX_TYPE_NONE, &view), &view);
    EXPECT_EQ(value_at(big.get(), 2, 2), 2.0);  // luminance 1.86
    // (3, 3) lies outside the view and stays 0.
    EXPECT_EQ(value_at(big.get(), 3, 3), 0.0);
}

TEST(ImageConvert, ExtractionIntoHeapRecordsKeepsThemOwned)
{
    // A heap view record re-targeted, then turned into a copy, must stay freeable exactly once
    // (the sanitizer build reports the leak or double free otherwise).
    ImagePtr im = make(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 8, 8);
    plx_image_fill_zero(im.get());
    Plx_Image *v = plx_image_extract_q(im.get(), Plx_Window{0, 0, 4, 4}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, nullptr);
    // Extracting into an existing heap view re-targets it to the new window.
    ASSERT_EQ(plx_image_extract_q(im.get(), Plx_Window{2, 2, 4, 4}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, v), v);
    // A copy (flag 1) into the same record turns it into an image that owns its pixels.
    ASSERT_EQ(plx_image_extract_q(im.get(), Plx_Window{1, 1, 3, 3}, PLX_FORMAT_NONE, PLX_TYPE_UCHAR, 1, v), v);
    EXPECT_EQ(v->owned, 1u);
    plx_image_free(v);
    // Nor may a copy go into the image whose pixels it reads.
    ImageRecord part;
    ASSERT_NE(plx_image_extract_q(im.get(), Plx_Window{1, 1, 3, 3}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 0, &part), nullptr);
    // The source view reads im's pixels, so im cannot receive the copy.
    EXPECT_FALSE(plx_image_extract_q(&part, Plx_Window{0, 0, 2, 2}, PLX_FORMAT_NONE, PLX_TYPE_NONE, 1, im.get()));
    EXPECT_EQ(last_code(), PLX_ERROR_INCOMPATIBLE);
    // The refused destination keeps its shape.
    EXPECT_EQ(im->width, 8);
}

TEST(ImageConvert, ColourToGreyFloatIsTheGeneralConversionRounded)
{
    // Grey float from colour has a path of its own (every tracked frame takes it): the same
    // values, to the bit, as the general converter's grey double rounded to float, for every
    // channel order and source type, from an offset window.
    for (Plx_ImageFormat f : {PLX_FORMAT_RGB, PLX_FORMAT_RGBA, PLX_FORMAT_BGR, PLX_FORMAT_BGRA})
        for (Plx_PixelType t : {PLX_TYPE_UCHAR, PLX_TYPE_USHORT, PLX_TYPE_FLOAT}) {
            // Tags every failure below with the format and source type being checked.
            SCOPED_TRACE(testing::Message() << "format " << f << " type " << t);
            ImagePtr src = noise_image(f, t, 4, 301, 17);
            // Values beyond float's range both ways, infinity and NaN, set in every channel.
            if (t == PLX_TYPE_FLOAT) {  // past float's range both ways, and not finite
                set(src.get(), 1, 9, std::vector<double>(4, 3e38));
                set(src.get(), 2, 10, std::vector<double>(4, -3e38));
                set(src.get(), 2, 11, std::vector<double>(4, INFINITY));
                set(src.get(), 3, 12, std::vector<double>(4, NAN));
            }
            const Plx_Window w{5, 1, 290, 3};
            // The grey float result and the grey double result are taken from the same window for
            // comparison.
            ImagePtr fast(plx_image_extract_q(src.get(), w, PLX_FORMAT_GREY, PLX_TYPE_FLOAT, 1, nullptr));
            ImagePtr wide(plx_image_extract_q(src.get(), w, PLX_FORMAT_GREY, PLX_TYPE_DOUBLE, 1, nullptr));
            ASSERT_NE(fast, nullptr);
            ASSERT_NE(wide, nullptr);
            for (int32_t r = 0; r < w.height; ++r)
                for (int32_t c = 0; c < w.width; ++c) {
                    const double d = value_at(wide.get(), r, c);
                    // Finite doubles beyond FLT_MAX are expected at ±FLT_MAX in float; infinity is
                    // not finite, so it stays infinite.
                    const bool past = std::isfinite(d) && std::fabs(d) > FLT_MAX;
                    const float want = past ? std::copysign(FLT_MAX, float(d)) : float(d);
                    const double got = value_at(fast.get(), r, c);
                    // NaN only needs to stay NaN, since NaN never compares equal.
                    if (std::isnan(d))
                        ASSERT_TRUE(std::isnan(got)) << r << "," << c;
                    else
                        ASSERT_EQ(got, double(want)) << r << "," << c;
                }
        }
}
