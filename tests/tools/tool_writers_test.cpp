// The tool's own PNG writer, judged by OpenImageIO reading its files back: the same samples
// for every layout and depth it takes, data split over several chunks, and the images it
// leaves to OpenImageIO (other types, blue first, alpha) declined.
#include <random>

#include "png_write.hpp"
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

}  // namespace
