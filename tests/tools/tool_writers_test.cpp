// The tool's own PNG and OpenEXR writers, judged by OpenImageIO reading their files back: the
// same samples for every layout and depth they take, data split over several chunks, and the
// images they leave to OpenImageIO declined.
#include <cstring>
#include <random>

#include "image_write.hpp"
#include "png_exr.hpp"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;

TEST(ToolWriters, PngSamplesReadBackByOpenImageIO)
{
    const fs::path dir = test_dir();
    std::mt19937 gen(7);
    struct Case {
        Plx_ImageFormat format;
        Plx_PixelType type;
        int width, height;
    };
    // Odd sizes; the last, of noise, compresses to more than one 1 MiB data chunk.
    const Case cases[] = {{PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 37, 23},  {PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 1, 1},
                          {PLX_FORMAT_RGB, PLX_TYPE_UCHAR, 37, 23},   {PLX_FORMAT_GREY, PLX_TYPE_USHORT, 19, 41},
                          {PLX_FORMAT_RGB, PLX_TYPE_USHORT, 37, 23},  {PLX_FORMAT_RGB, PLX_TYPE_USHORT, 800, 600}};
    for (const Case &c : cases) {
        const int channels = int(plx_image_format_channels(c.format));
        const double top = c.type == PLX_TYPE_UCHAR ? 255 : 65535;
        plano_tool::ImagePtr image = plano_tool::make_image(c.format, c.type, c.height, c.width);
        std::vector<double> values;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * channels; ++x) {
                // Smooth ramps on top, noise below: both kinds of rows for the filter.
                const uint32_t span = uint32_t(top) + 1;
                const uint32_t v = y < c.height / 2 ? uint32_t(x * 7 + y * 3) % span : gen() % span;
                values.push_back(v / top);
                void *row = plx_image_row(image.get(), y);
                if (c.type == PLX_TYPE_UCHAR) static_cast<uint8_t *>(row)[x] = uint8_t(v);
                else static_cast<uint16_t *>(row)[x] = uint16_t(v);
            }
        const fs::path path = dir / (std::to_string(c.format * 100 + c.type) + ".png");
        ASSERT_TRUE(plano_tool::write_png(path.string(), *image));
        const Pixels back = read_pixels(path);
        ASSERT_EQ(back.width, c.width);
        ASSERT_EQ(back.height, c.height);
        ASSERT_EQ(back.channels, channels);
        EXPECT_EQ(back.format, c.type == PLX_TYPE_UCHAR ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
        for (size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(back.data[i], values[i], 1e-6) << path << " sample " << i;
    }
    for (const auto &[format, type] : {std::pair{PLX_FORMAT_RGB, PLX_TYPE_FLOAT}, std::pair{PLX_FORMAT_BGR, PLX_TYPE_UCHAR},
                                       std::pair{PLX_FORMAT_GREY, PLX_TYPE_BIT}, std::pair{PLX_FORMAT_RGBA, PLX_TYPE_UCHAR},
                                       std::pair{PLX_FORMAT_GREY_ALPHA, PLX_TYPE_USHORT}}) {
        plano_tool::ImagePtr other = plano_tool::make_image(format, type, 4, 4);
        EXPECT_FALSE(plano_tool::write_png((dir / "declined.png").string(), *other));
    }
    EXPECT_FALSE(fs::exists(dir / "declined.png"));
}

// Every float bit pattern comes back as it was written (NaNs, infinities, denormals, -0), or as
// its half float when written as halves, both through OpenImageIO and through the tool's own
// reader, with the channels named as OpenImageIO names them when it writes the image itself.
// Each image has compressible lines (ramps) and lines of random bits, which do not shrink and
// are stored as they are.
TEST(ToolWriters, ExrFloatBitsReadBackAsWritten)
{
    const fs::path dir = test_dir();
    std::mt19937 gen(11);
    struct Case {
        Plx_ImageFormat format;
        int width, height;
    };
    const Case cases[] = {{PLX_FORMAT_GREY, 1, 1}, {PLX_FORMAT_RGB, 37, 23}, {PLX_FORMAT_RGBA, 64, 33},
                          {PLX_FORMAT_GREY, 19, 48}};
    for (int run = 0; run < 2 * int(std::size(cases)); ++run) {
        const bool half = run >= int(std::size(cases));
        const Case &c = cases[run % std::size(cases)];
        const int channels = int(plx_image_format_channels(c.format));
        plano_tool::ImagePtr image = plano_tool::make_image(c.format, PLX_TYPE_FLOAT, c.height, c.width);
        std::vector<uint32_t> bits;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * channels; ++x) {
                float ramp = float(x) * 0.25f + float(y);
                uint32_t v;
                std::memcpy(&v, &ramp, 4);
                if (y >= 16) v = gen();
                std::memcpy(static_cast<uint8_t *>(plx_image_row(image.get(), y)) + 4 * x, &v, 4);
                if (half) {  // what comes back: the value narrowed as OpenEXR narrows it
                    float f;
                    std::memcpy(&f, &v, 4);
                    const float back = plano_tool::half_to_float(plano_tool::float_to_half(f));
                    std::memcpy(&v, &back, 4);
                }
                bits.push_back(v);
            }
        const std::string name = std::to_string(channels) + "_" + std::to_string(c.height) + (half ? "_half" : "");
        const fs::path path = dir / (name + ".exr"), theirs = dir / (name + ".oiio.exr");
        ASSERT_TRUE(plano_tool::write_exr(path.string(), *image, half));
        auto in = OIIO::ImageInput::open(path.string());
        ASSERT_TRUE(in) << path;
        Pixels oiio_default;
        oiio_default.width = c.width, oiio_default.height = c.height, oiio_default.channels = channels;
        oiio_default.data.assign(size_t(c.width) * c.height * channels, 0.f);
        write_pixels(theirs, oiio_default, OIIO::TypeDesc::FLOAT);
        auto reference = OIIO::ImageInput::open(theirs.string());
        ASSERT_TRUE(reference);
        EXPECT_EQ(in->spec().channelnames, reference->spec().channelnames) << path;
        EXPECT_EQ(in->spec().format, half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT);
        EXPECT_EQ(in->spec().get_string_attribute("compression"), "zip");
        std::vector<uint32_t> back(bits.size());
        ASSERT_TRUE(in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, back.data())) << path;
        EXPECT_EQ(back, bits) << path << ", read by OpenImageIO";
        plano_tool::ImagePtr ours = plano_tool::make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0);
        ASSERT_TRUE(plano_tool::read_png_or_exr(path.string(), *ours, false)) << path;
        ASSERT_EQ(ours->format, c.format);
        for (int y = 0; y < c.height; ++y)
            ASSERT_EQ(std::memcmp(plx_image_row(ours.get(), y), bits.data() + size_t(y) * c.width * channels,
                                  size_t(c.width) * channels * 4),
                      0)
                << path << " line " << y << ", read by the tool";
    }
    for (const auto &[format, type] : {std::pair{PLX_FORMAT_RGB, PLX_TYPE_UCHAR}, std::pair{PLX_FORMAT_RGB, PLX_TYPE_USHORT},
                                       std::pair{PLX_FORMAT_BGR, PLX_TYPE_FLOAT},
                                       std::pair{PLX_FORMAT_GREY_ALPHA, PLX_TYPE_FLOAT}}) {
        plano_tool::ImagePtr other = plano_tool::make_image(format, type, 4, 4);
        EXPECT_FALSE(plano_tool::write_exr((dir / "declined.exr").string(), *other));
    }
    EXPECT_FALSE(fs::exists(dir / "declined.exr"));
}

}  // namespace
