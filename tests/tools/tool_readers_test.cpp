// The tool's own PNG and OpenEXR readers against OpenImageIO, which reads every other file:
// the same pixels to the bit for each kind they take, every other kind left alone, damaged
// files refused with the file's name.
#include <Imath/half.h>
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "png_exr.hpp"
#include "tool_test_util.hpp"

namespace {

using namespace tool_test;
using plano_tool::ToolError;
using Image = plano_tool::ImagePtr;

Image empty_image() { return plano_tool::make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0); }

// Reads the file with the tool's reader (into `into`, when given): "" when it is read or left
// to OpenImageIO, else why not.
std::string refusal(const fs::path &path, Plx_Image *into = nullptr)
{
    Image image = empty_image();
    try {
        plano_tool::read_png_or_exr(path.string(), into != nullptr ? *into : *image, false);
        return "";
    } catch (const ToolError &e) {
        return e.what();
    }
}

// The same for `bytes`, written to the file first.
std::string refusal(const fs::path &path, const std::vector<char> &bytes, Plx_Image *into = nullptr)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return refusal(path, into);
}

// Writes halves through OpenImageIO into a file of the given size, channels and compression.
bool write_samples(const fs::path &path, const OIIO::ImageSpec &layout, const std::vector<uint16_t> &samples)
{
    auto out = OIIO::ImageOutput::create(path.string());
    const bool written =
        out && out->open(path.string(), layout) && out->write_image(OIIO::TypeDesc::HALF, samples.data());
    if (out) out->close();
    return written;
}

// What OpenImageIO gives for the file under the tool's rules: up to four channels (colour
// only: grey or RGB), 8 and 16 bits as stored, everything else as float.
Image read_by_oiio(const fs::path &path, bool colour_only)
{
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        ADD_FAILURE() << "OpenImageIO cannot open " << path;
        return empty_image();
    }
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

// A PNG of 8 or 16-bit samples written with one filter for every row, interlaced or not.
void write_png(const fs::path &path, int width, int height, int channels, int depth, int filter, bool interlaced,
               const std::vector<uint8_t> &samples)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), depth, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, filter);
    png_write_info(png, info);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    const size_t row_bytes = size_t(width) * channels * depth / 8;
    for (int r = 0; r < height; ++r) rows[size_t(r)] = const_cast<png_bytep>(samples.data() + r * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Gives every chunk that fits in the file its right checksum, so that damage reaches the
// decoders past the checksums.
void fix_checksums(std::vector<char> &b)
{
    auto u = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t length = u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
        if (length > b.size() - at - 12) break;
        const uint32_t crc = libdeflate_crc32(0, b.data() + at + 4, size_t(length) + 4);
        for (int k = 0; k < 4; ++k) b[at + 8 + length + size_t(k)] = char(crc >> (24 - 8 * k));
        at += 12 + size_t(length);
    }
}

}  // namespace

// Every filter a PNG row may carry, and interlaced files (which libpng reads for the tool),
// come out as OpenImageIO reads them.
TEST(ToolReaders, PngFiltersAndInterlacing)
{
    const fs::path dir = test_dir() / "readers_png";
    fs::create_directories(dir);
    std::mt19937 random(11);
    const struct {
        int filter;
        const char *name;
    } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"},     {PNG_FILTER_UP, "up"},
                   {PNG_FILTER_AVG, "avg"},   {PNG_FILTER_PAETH, "paeth"}, {PNG_ALL_FILTERS, "all"}};
    for (const auto &f : filters)
        for (int channels : {1, 3})
            for (int depth : {8, 16})
                for (bool interlaced : {false, true}) {
                    const int width = 53, height = 37;
                    // Random bytes: each predictor's ties come up too.
                    std::vector<uint8_t> samples(size_t(width) * height * channels * depth / 8);
                    for (uint8_t &v : samples) v = uint8_t(random());
                    const std::string what = std::string(f.name) + "_" + std::to_string(channels) + "x" +
                                             std::to_string(depth) + (interlaced ? "_interlaced" : "");
                    const fs::path path = dir / (what + ".png");
                    write_png(path, width, height, channels, depth, f.filter, interlaced, samples);
                    Image ours = empty_image();
                    ASSERT_TRUE(plano_tool::read_png_or_exr(path.string(), *ours, true)) << what;
                    expect_same(*ours, *read_by_oiio(path, true), what);
                }
    // A damaged checksum in the image data is refused, not read past.
    const fs::path bad = dir / "bad_crc.png";
    fs::copy_file(dir / "paeth_3x8.png", bad, fs::copy_options::overwrite_existing);
    {
        std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-20, std::ios::end);  // inside the last IDAT, before IEND's 12 bytes
        const char c = char(f.peek() ^ 0x40);
        f.seekp(-20, std::ios::end);
        f.put(c);
    }
    Image image = empty_image();
    EXPECT_THROW(plano_tool::read_png_or_exr(bad.string(), *image, true), ToolError);
}

// Damaged at random (bytes changed, files cut, chunk lengths made up, half of them with the
// checksums made right again), a PNG is read or refused with a ToolError, never read past its
// data (which the sanitizer build checks) nor allocated for more than its data can hold.
TEST(ToolReaders, DamagedPngsAreReadOrRefused)
{
    const fs::path dir = test_dir() / "readers_damaged";
    fs::create_directories(dir);
    std::mt19937 random(5);
    std::vector<std::vector<char>> seeds;
    for (bool interlaced : {false, true}) {
        std::vector<uint8_t> samples(size_t(24) * 17 * 3 * 2);
        for (uint8_t &v : samples) v = uint8_t(random());
        const fs::path seed = dir / "seed.png";
        write_png(seed, 24, 17, 3, interlaced ? 8 : 16, PNG_ALL_FILTERS, interlaced, samples);
        const std::string bytes = slurp(seed);
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    const fs::path path = dir / "damaged.png";
    int read = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        std::vector<char> bytes = seeds[size_t(i) % seeds.size()];
        const size_t at = 8 + random() % (bytes.size() - 8);
        switch (i % 4) {
        case 0: bytes[at] = char(bytes[at] ^ (1 << random() % 8)); break;
        case 1: bytes.resize(at); break;
        case 2:  // a length field of a chunk after the signature, made up
            for (int k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = char(random());
            break;
        default:
            for (int k = 0; k < 3; ++k) bytes[8 + random() % (bytes.size() - 8)] = char(random());
        }
        if (i % 8 >= 4) fix_checksums(bytes);
        if (const std::string why = refusal(path, bytes); why.empty()) {
            ++read;
        } else {
            ++refused;
            EXPECT_NE(why.find("cannot read '" + path.string() + "'"), std::string::npos) << why;
        }
    }
    // Nearly every change breaks a checksum or the compressed stream: refused, not misread.
    EXPECT_GT(refused, 1900) << read << " not refused";
    // A header claiming far more pixels than the file can hold is refused before they are
    // allocated, through libdeflate and through libpng (interlaced) alike.
    for (std::vector<char> bytes : seeds) {
        const char huge[8] = {0, 0, 0x40, 0, 0, 0, 0x20, 0};  // 16384 x 8192
        std::copy(huge, huge + 8, bytes.begin() + 16);
        fix_checksums(bytes);
        const std::string why = refusal(path, bytes);
        EXPECT_NE(why.find("not enough image data"), std::string::npos) << "read past the data: " << why;
    }
}

TEST(ToolReaders, SamePixelsAsOpenImageIOOrLeftToIt)
{
    const fs::path dir = test_dir() / "readers";
    fs::create_directories(dir);
    enum By { kOiio, kLibrary, kOwn };  // OpenImageIO, libpng or OpenEXR, the tool's own decoder
    struct Case {
        const char *file;
        int channels;
        OIIO::TypeDesc format;
        By by;
        int tile = 0;      // tiled EXR
        int x_offset = 0;  // data window moved off the display window
        const char *compression = "zip";
        bool decreasing = false;  // rows stored bottom up
        bool mixed = false;       // float G and A among halves
    };
    const Case cases[] = {
        // (Grey and 16-bit PNGs: PngFiltersAndInterlacing.)
        {"rgb8.png", 3, OIIO::TypeDesc::UINT8, kOwn},
        {"rgba8.png", 4, OIIO::TypeDesc::UINT8, kOiio},
        {"grey_alpha16.png", 2, OIIO::TypeDesc::UINT16, kOiio},
        {"rgb_half.exr", 3, OIIO::TypeDesc::HALF, kOwn},
        {"rgba_half.exr", 4, OIIO::TypeDesc::HALF, kOwn},
        {"rgb_float.exr", 3, OIIO::TypeDesc::FLOAT, kOwn},
        {"rgba_float.exr", 4, OIIO::TypeDesc::FLOAT, kOwn},
        {"y_half.exr", 1, OIIO::TypeDesc::HALF, kOwn},
        {"tiled_half.exr", 3, OIIO::TypeDesc::HALF, kLibrary, 32},
        {"five_half.exr", 5, OIIO::TypeDesc::HALF, kOiio},
        {"moved_half.exr", 3, OIIO::TypeDesc::HALF, kOiio, 0, 5},
        {"none_rgb_half.exr", 3, OIIO::TypeDesc::HALF, kOwn, 0, 0, "none"},
        {"none_down_y_float.exr", 1, OIIO::TypeDesc::FLOAT, kOwn, 0, 0, "none", true},
        {"zips_rgba_half.exr", 4, OIIO::TypeDesc::HALF, kOwn, 0, 0, "zips"},
        {"zips_down_rgb_float.exr", 3, OIIO::TypeDesc::FLOAT, kOwn, 0, 0, "zips", true},
        {"zip_down_rgb_half.exr", 3, OIIO::TypeDesc::HALF, kOwn, 0, 0, "zip", true},
        {"zip_mixed_rgba.exr", 4, OIIO::TypeDesc::HALF, kOwn, 0, 0, "zip", false, true},
        {"rle_rgb_half.exr", 3, OIIO::TypeDesc::HALF, kLibrary, 0, 0, "rle"},
        {"piz_rgb_half.exr", 3, OIIO::TypeDesc::HALF, kLibrary, 0, 0, "piz"},
    };
    std::mt19937 random(7);
    for (const Case &c : cases) {
        // 150 rows: more than one band of the half reader and of zip's chunks, and not a whole
        // number of either; 97 columns: not a whole number of eight halves. Bands of 16 rows of
        // random halves (denormals, infinities and NaNs among them, too random to compress: kept
        // as they are) take turns with bands of a few values, which compress.
        const int width = 97, height = 150;
        std::vector<uint16_t> pixels(size_t(width) * height * c.channels);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint16_t(i / (width * c.channels) / 16 % 2 ? random() : 0x3c00 + random() % 4 * 0x100);
        OIIO::ImageSpec spec(width, height, c.channels, c.format);
        spec.x = c.x_offset;
        spec.full_x = 0, spec.full_width = width + c.x_offset, spec.full_height = height;
        if (c.tile) spec.tile_width = spec.tile_height = c.tile;
        spec.attribute("compression", c.compression);
        if (c.decreasing) spec.attribute("openexr:lineOrder", "decreasingY");
        if (c.mixed) spec.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::FLOAT, OIIO::TypeDesc::HALF,
                                            OIIO::TypeDesc::FLOAT};
        const fs::path path = dir / c.file;
        ASSERT_TRUE(write_samples(path, spec, pixels)) << c.file;
        for (uint32_t threads : {1u, 3u})  // the same pixels however many decode them
            for (bool colour_only : {false, true}) {
                plano_tool::set_exr_threads(threads);
                const std::string what = std::string(c.file) + (colour_only ? " colour only" : "");
                Image ours = empty_image();
                const uint64_t own = plano_tool::files_decoded_here();
                ASSERT_EQ(plano_tool::read_png_or_exr(path.string(), *ours, colour_only), c.by != kOiio) << what;
                EXPECT_EQ(plano_tool::files_decoded_here() - own, c.by == kOwn ? 1u : 0u) << what;
                if (c.by != kOiio) expect_same(*ours, *read_by_oiio(path, colour_only), what);
            }
        plano_tool::set_exr_threads(0);
    }

    // Cut short, a file of a kind read here is refused under its own name; a file of neither
    // format is left alone.
    for (const char *file : {"rgb8.png", "rgb_half.exr", "tiled_half.exr"}) {
        const fs::path cut = dir / ("cut_" + std::string(file));
        fs::copy_file(dir / file, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
        const std::string why = refusal(cut);
        EXPECT_NE(why.find("cannot read '" + cut.string() + "'"), std::string::npos) << file << " cut short: " << why;
    }
    std::ofstream(dir / "text.png") << "not an image";
    Image image = empty_image();
    EXPECT_FALSE(plano_tool::read_png_or_exr((dir / "text.png").string(), *image, false));
}

// Every half widens as OpenEXR widens it, signalling NaNs and denormals included (the tool's
// fallback where the processor lacks F16C, and its F16C path's eights with NaNs).
TEST(ToolReaders, HalvesWidenAsOpenExrWidensThem)
{
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        Imath::half half;
        half.setBits(uint16_t(bits));
        const float ours = plano_tool::half_to_float(uint16_t(bits)), theirs = half;
        ASSERT_EQ(std::memcmp(&ours, &theirs, 4), 0) << std::hex << bits;
    }
}

// Floats narrow to halves as OpenEXR narrows them, by the tool's scalar code and by its F16C
// path alike: every half's own value and every midpoint between two halves (ties go to the
// even one), then random bit patterns (NaNs and infinities among them).
TEST(ToolReaders, FloatsNarrowAsOpenExrNarrowsThem)
{
    std::vector<float> values;
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        Imath::half half, next;
        half.setBits(uint16_t(bits));
        next.setBits(uint16_t(bits + 1));
        values.push_back(half);
        values.push_back(float((double(float(half)) + double(float(next))) / 2));
    }
    std::mt19937 random(5);
    for (int i = 0; i < 1 << 22; ++i) {
        const uint32_t bits = random();
        float f;
        std::memcpy(&f, &bits, 4);
        values.push_back(f);
    }
    std::vector<uint16_t> narrowed(values.size());
    plano_tool::narrow_to_halves(values.data(), narrowed.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t theirs = Imath::half(values[i]).bits();
        ASSERT_EQ(plano_tool::float_to_half(values[i]), theirs) << values[i] << " at " << i;
        ASSERT_EQ(narrowed[i], theirs) << values[i] << " at " << i;
    }
}

// Damaged at random (a bit flipped, bytes made up in the header and offset table or in the
// chunks, the file cut), an OpenEXR file is read as OpenImageIO reads it or refused with a
// ToolError, never read past (which the sanitizer build checks).
TEST(ToolReaders, DamagedExrsAreReadOrRefused)
{
    const fs::path dir = test_dir();
    std::mt19937 random(3);
    std::vector<std::vector<char>> seeds;
    for (const char *compression : {"zip", "zips", "none"}) {
        OIIO::ImageSpec spec(21, 40, 4, OIIO::TypeDesc::HALF);  // zip: 3 chunks, the last of 8 lines
        spec.attribute("compression", compression);
        if (compression[2] == 'p') spec.attribute("openexr:lineOrder", "decreasingY");  // zips
        std::vector<uint16_t> pixels(21 * 40 * 4);
        for (uint16_t &v : pixels) v = uint16_t(0x3800 + random() % 64);
        const fs::path seed = dir / "seed.exr";
        ASSERT_TRUE(write_samples(seed, spec, pixels));
        const std::string bytes = slurp(seed);
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    const fs::path path = dir / "damaged.exr";
    int own = 0, refused = 0;
    for (int i = 0; i < 1500; ++i) {
        std::vector<char> bytes = seeds[size_t(i) % seeds.size()];
        // Case 2 strikes the header and offset table (their first 700 bytes), the others anywhere.
        const size_t at = 4 + random() % ((i % 4 == 2 ? std::min(bytes.size(), size_t(700)) : bytes.size()) - 4);
        switch (i % 4) {
        case 0: bytes[at] = char(bytes[at] ^ (1 << random() % 8)); break;
        case 1: bytes.resize(at); break;
        default:
            for (size_t k = at; k < std::min(at + 1 + random() % 4, bytes.size()); ++k) bytes[k] = char(random());
        }
        Image image = empty_image();
        const uint64_t before = plano_tool::files_decoded_here();
        const std::string why = refusal(path, bytes, &*image);
        if (!why.empty()) {
            ++refused;
            EXPECT_NE(why.find("cannot read '" + path.string() + "'"), std::string::npos) << why;
        } else if (plano_tool::files_decoded_here() > before) {
            ++own;  // then OpenImageIO, through OpenEXR, reads the same
            expect_same(*image, *read_by_oiio(path, false), "damage " + std::to_string(i));
        }
    }
    EXPECT_GT(own, 100);
    EXPECT_GT(refused, 300) << own << " read here";
    // A header claiming 16384 x 8192 pixels over a file of a few kilobytes is refused before they
    // are allocated.
    for (std::vector<char> bytes : seeds) {
        for (const char *window : {"dataWindow", "displayWindow"}) {
            const auto at = std::search(bytes.begin(), bytes.end(), window, window + std::strlen(window) + 1);
            const int32_t box[4] = {0, 0, 16383, 8191};
            std::memcpy(&*at + std::strlen(window) + 1 + sizeof "box2i" + 4, box, sizeof box);
        }
        EXPECT_NE(refusal(path, bytes).find("not enough image data"), std::string::npos);
    }
}
