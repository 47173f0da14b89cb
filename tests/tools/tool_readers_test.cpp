// The tool's own PNG and OpenEXR readers against OpenImageIO, which reads every other file:
// the same pixels to the bit for each kind they take, every other kind left alone, damaged
// files refused with the file's name.
#include <cstring>
#include <random>

#include "png_exr.hpp"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using plano_tool::ToolError;
using Image = plano_tool::ImagePtr;

Image empty_image() { return plano_tool::make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0); }

// What OpenImageIO gives for the file under the tool's rules: up to four channels (colour
// only: grey or RGB), 8 and 16 bits as stored, everything else as float.
Image read_by_oiio(const fs::path &path, bool colour_only)
{
    auto in = OIIO::ImageInput::open(path.string());
    EXPECT_TRUE(in);
    const OIIO::ImageSpec &spec = in->spec();
    int channels = std::min(spec.nchannels, 4);
    if (colour_only) channels = channels >= 3 ? 3 : 1;
    const Plx_PixelType type = spec.format == OIIO::TypeDesc::UINT8    ? PLX_TYPE_UCHAR
                               : spec.format == OIIO::TypeDesc::UINT16 ? PLX_TYPE_USHORT
                                                                       : PLX_TYPE_FLOAT;
    const OIIO::TypeDesc as = type == PLX_TYPE_UCHAR    ? OIIO::TypeDesc::UINT8
                              : type == PLX_TYPE_USHORT ? OIIO::TypeDesc::UINT16
                                                        : OIIO::TypeDesc::FLOAT;
    const Plx_ImageFormat formats[] = {PLX_FORMAT_GREY, PLX_FORMAT_GREY_ALPHA, PLX_FORMAT_RGB, PLX_FORMAT_RGBA};
    Image image = empty_image();
    EXPECT_TRUE(plx_image_set_gen(image.get(), formats[channels - 1], type, spec.height, spec.width));
    EXPECT_TRUE(in->read_image(0, 0, 0, channels, as, image->data, channels * plx_image_type_size(type),
                               image->stride));
    return image;
}

void expect_same(const Plx_Image &a, const Plx_Image &b, const std::string &what)
{
    ASSERT_EQ(a.format, b.format) << what;
    ASSERT_EQ(a.type, b.type) << what;
    ASSERT_EQ(a.width, b.width) << what;
    ASSERT_EQ(a.height, b.height) << what;
    const size_t row = size_t(a.width) * plx_image_format_channels(a.format) * plx_image_type_size(a.type);
    for (int32_t r = 0; r < a.height; ++r)
        ASSERT_EQ(std::memcmp(plx_image_row(const_cast<Plx_Image *>(&a), r), plx_image_row(const_cast<Plx_Image *>(&b), r),
                              row),
                  0)
            << what << ": row " << r;
}

}  // namespace

TEST(ToolReaders, SamePixelsAsOpenImageIOOrLeftToIt)
{
    const fs::path dir = test_dir() / "readers";
    fs::create_directories(dir);
    struct Case {
        const char *file;
        int channels;
        OIIO::TypeDesc format;
        bool ours;         // read here, not left to OpenImageIO
        int tile = 0;      // tiled EXR
        int x_offset = 0;  // data window moved off the display window
    };
    const Case cases[] = {
        {"grey8.png", 1, OIIO::TypeDesc::UINT8, true},
        {"grey16.png", 1, OIIO::TypeDesc::UINT16, true},
        {"rgb8.png", 3, OIIO::TypeDesc::UINT8, true},
        {"rgb16.png", 3, OIIO::TypeDesc::UINT16, true},
        {"rgba8.png", 4, OIIO::TypeDesc::UINT8, false},
        {"grey_alpha16.png", 2, OIIO::TypeDesc::UINT16, false},
        {"rgb_half.exr", 3, OIIO::TypeDesc::HALF, true},
        {"rgba_half.exr", 4, OIIO::TypeDesc::HALF, true},
        {"rgb_float.exr", 3, OIIO::TypeDesc::FLOAT, true},
        {"rgba_float.exr", 4, OIIO::TypeDesc::FLOAT, true},
        {"y_half.exr", 1, OIIO::TypeDesc::HALF, true},
        {"tiled_half.exr", 3, OIIO::TypeDesc::HALF, true, 32},
        {"five_half.exr", 5, OIIO::TypeDesc::HALF, false},
        {"moved_half.exr", 3, OIIO::TypeDesc::HALF, false, 0, 5},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    for (const Case &c : cases) {
        // 150 rows: more than one band of the half reader, and not a whole number of them.
        const int width = 97, height = 150;
        std::vector<float> pixels(size_t(width) * height * c.channels);
        for (float &v : pixels) v = value(random);
        OIIO::ImageSpec spec(width, height, c.channels, c.format);
        spec.x = c.x_offset;
        spec.full_x = 0, spec.full_width = width + c.x_offset, spec.full_height = height;
        if (c.tile) spec.tile_width = spec.tile_height = c.tile;
        const fs::path path = dir / c.file;
        auto out = OIIO::ImageOutput::create(path.string());
        ASSERT_TRUE(out && out->open(path.string(), spec)) << c.file;
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << c.file;
        out->close();
        for (bool colour_only : {false, true}) {
            const std::string what = std::string(c.file) + (colour_only ? " colour only" : "");
            Image ours = empty_image();
            ASSERT_EQ(plano_tool::read_png_or_exr(path.string(), *ours, colour_only), c.ours) << what;
            if (c.ours) expect_same(*ours, *read_by_oiio(path, colour_only), what);
        }
    }

    // Cut short, a file of a kind read here is refused under its own name; a file of neither
    // format is left alone.
    for (const char *file : {"rgb8.png", "rgb_half.exr", "tiled_half.exr"}) {
        const fs::path cut = dir / ("cut_" + std::string(file));
        fs::copy_file(dir / file, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
        Image image = empty_image();
        try {
            plano_tool::read_png_or_exr(cut.string(), *image, false);
            ADD_FAILURE() << file << " cut short was read";
        } catch (const ToolError &e) {
            EXPECT_NE(std::string(e.what()).find("cannot read '" + cut.string() + "'"), std::string::npos) << e.what();
        }
    }
    std::ofstream(dir / "text.png") << "not an image";
    Image image = empty_image();
    EXPECT_FALSE(plano_tool::read_png_or_exr((dir / "text.png").string(), *image, false));
}
