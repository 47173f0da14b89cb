// Both formats' data is compressed through libdeflate, several times faster than zlib.
#include "image_write.hpp"

#include "png_exr.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace plano_tool {

namespace {

void put_big_endian(std::vector<uint8_t> &out, uint32_t v)
{
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), bytes, bytes + 4);
}

// A chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t n)
{
    put_big_endian(out, uint32_t(n));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    if (n > 0) out.insert(out.end(), data, data + n);
    put_big_endian(out, libdeflate_crc32(0, out.data() + at, n + 4));
}

struct CompressorFree {
    void operator()(libdeflate_compressor *c) const noexcept { libdeflate_free_compressor(c); }
};

// The calling thread's compressor, at libdeflate's fastest level for both formats (why: see
// write_exr).
libdeflate_compressor &compressor(const std::string &shown)
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> kept(libdeflate_alloc_compressor(1));
    if (!kept) throw ToolError("cannot write '" + shown + "': out of memory");
    return *kept;
}

void put_file(const std::string &file, const std::vector<uint8_t> &bytes, const std::string &shown)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0)
        throw ToolError("cannot write '" + shown + "': " + std::strerror(errno));
    if (std::fclose(f.release()) != 0) throw ToolError("cannot write '" + shown + "': " + std::strerror(errno));
}

}  // namespace

// Every row is filtered with the "up" filter (the difference from the row above: no
// dependency along the row, and on plates about as small as libpng's per-row choice at the
// fastest level) and the whole image compressed in one call at the fastest level.
bool write_png(const std::string &file, const Plx_Image &image, const std::string &shown)
{
    const std::string &name = shown.empty() ? file : shown;
    // Images with alpha stay with OpenImageIO, which stores their colour unassociated.
    if (image.format != PLX_FORMAT_GREY && image.format != PLX_FORMAT_RGB) return false;
    const uint8_t colour = image.format == PLX_FORMAT_RGB ? 2 : 0;
    if ((image.type != PLX_TYPE_UCHAR && image.type != PLX_TYPE_USHORT) || image.width <= 0 || image.height <= 0)
        return false;
    const size_t depth = image.type == PLX_TYPE_USHORT ? 2 : 1;
    const size_t bpp = plx_image_format_channels(image.format) * depth, row_bytes = size_t(image.width) * bpp;
    // The rows as PNG stores them (16-bit big-endian), each after its filter byte; then each
    // row less the one above it, from the bottom up so that the row above is still as stored.
    thread_local std::vector<uint8_t> rows, packed, out;
    const size_t stride = row_bytes + 1;
    rows.resize(size_t(image.height) * stride);
    for (int32_t r = 0; r < image.height; ++r) {
        const auto *in = static_cast<const uint8_t *>(plx_image_row(const_cast<Plx_Image *>(&image), r));
        uint8_t *to = rows.data() + size_t(r) * stride;
        to[0] = 2;  // up
        if (depth == 1) {
            std::memcpy(to + 1, in, row_bytes);
        } else {
            for (size_t i = 0; i < row_bytes; i += 2) {
                uint16_t v;
                std::memcpy(&v, in + i, 2);
                to[1 + i] = uint8_t(v >> 8);
                to[2 + i] = uint8_t(v);
            }
        }
    }
    for (size_t r = size_t(image.height) - 1; r > 0; --r) {
        uint8_t *row = rows.data() + r * stride + 1;
        const uint8_t *up = row - stride;
        for (size_t i = 0; i < row_bytes; ++i) row[i] = uint8_t(row[i] - up[i]);
    }
    libdeflate_compressor &deflater = compressor(name);
    packed.resize(libdeflate_zlib_compress_bound(&deflater, rows.size()));
    const size_t n = libdeflate_zlib_compress(&deflater, rows.data(), rows.size(), packed.data(), packed.size());
    if (n == 0) throw ToolError("cannot write '" + name + "': compression failed");

    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.assign(kSignature, kSignature + 8);
    std::vector<uint8_t> header;
    put_big_endian(header, uint32_t(image.width));
    put_big_endian(header, uint32_t(image.height));
    header.insert(header.end(), {uint8_t(8 * depth), colour, 0, 0, 0});
    put_chunk(out, "IHDR", header.data(), header.size());
    // Image data in chunks of at most 1 MiB, as readers that stream chunks expect.
    constexpr size_t kChunk = size_t{1} << 20;
    for (size_t at = 0; at < n; at += kChunk) put_chunk(out, "IDAT", packed.data() + at, std::min(kChunk, n - at));
    put_chunk(out, "IEND", nullptr, 0);
    put_file(file, out, name);
    return true;
}

namespace {

void store_little_endian(uint8_t *at, uint64_t v, size_t bytes)
{
    for (size_t k = 0; k < bytes; ++k) at[k] = uint8_t(v >> 8 * k);
}

void put_little_endian(std::vector<uint8_t> &out, uint64_t v, size_t bytes)
{
    out.resize(out.size() + bytes);
    store_little_endian(out.data() + out.size() - bytes, v, bytes);
}

// Values of `bytes` bytes each, little-endian.
std::vector<uint8_t> values(std::initializer_list<uint32_t> words, size_t bytes)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words) put_little_endian(out, w, bytes);
    return out;
}

// A header attribute: name, type, size, value.
void put_attribute(std::vector<uint8_t> &out, const char *name, const char *type, const std::vector<uint8_t> &value)
{
    out.insert(out.end(), name, name + std::strlen(name) + 1);
    out.insert(out.end(), type, type + std::strlen(type) + 1);
    put_little_endian(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
}

uint32_t float_bits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// A block of lines as OpenEXR prepares it for deflating: the even bytes and then the odd ones,
// each stored as its difference from the one before it in that order, plus 128. In one pass:
// the byte before an even byte is the even byte two back, before an odd byte the odd byte two
// back, and before the first odd byte the last even one.
void predict(const uint8_t *raw, size_t n, uint8_t *out)
{
    const size_t half = (n + 1) / 2;
    out[0] = raw[0];
    for (size_t k = 1; k < half; ++k) out[k] = uint8_t(raw[2 * k] - raw[2 * k - 2] + 128);
    if (n > 1) out[half] = uint8_t(raw[1] - raw[2 * half - 2] + 128);
    for (size_t k = 1; half + k < n; ++k) out[half + k] = uint8_t(raw[2 * k + 1] - raw[2 * k - 1] + 128);
}

}  // namespace

// Renders of plates compress little (a float frame by about 15 %, its low mantissa bits being
// noise; a half one by about 40 %), and levels 1 to 6 came out within 4 % of each other in
// size: libdeflate's fastest level was the fastest on them, in less than half the time of
// OpenEXR's zlib on as many threads. Lines go out in increasing order, each chunk straight
// after the one before, as OpenEXR writes them.
bool write_exr(const std::string &file, const Plx_Image &image, bool half, const std::string &shown)
{
    constexpr size_t kLinesPerChunk = 16;
    constexpr uint8_t kZip = 3, kIncreasingY = 0;
    constexpr uint32_t kHalf = 1, kFloat = 2;
    if (image.type != PLX_TYPE_FLOAT || image.width <= 0 || image.height <= 0) return false;
    // The channels in the sorted order OpenEXR keeps them, and where each is in a pixel.
    struct Channel {
        const char *name;
        size_t at;
    };
    static constexpr Channel kGrey[] = {{"Y", 0}}, kRgb[] = {{"B", 2}, {"G", 1}, {"R", 0}},
                             kRgba[] = {{"A", 3}, {"B", 2}, {"G", 1}, {"R", 0}};
    const Channel *channels;
    size_t count;
    switch (image.format) {
    case PLX_FORMAT_GREY: channels = kGrey, count = 1; break;
    case PLX_FORMAT_RGB: channels = kRgb, count = 3; break;
    case PLX_FORMAT_RGBA: channels = kRgba, count = 4; break;
    default: return false;
    }
    const size_t width = size_t(image.width), height = size_t(image.height);
    const size_t value_bytes = half ? 2 : 4;
    const size_t line_bytes = width * count * value_bytes, chunks = (height + kLinesPerChunk - 1) / kLinesPerChunk;
    // A chunk's size is a 32-bit signed field; rows that wide are left to OpenImageIO.
    if (kLinesPerChunk * line_bytes > size_t(INT32_MAX)) return false;

    thread_local std::vector<uint8_t> out, raw, predicted;
    thread_local std::vector<float> values_of_channel;
    static constexpr uint8_t kMagic[8] = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    out.assign(kMagic, kMagic + 8);
    std::vector<uint8_t> list;
    for (size_t c = 0; c < count; ++c) {
        list.insert(list.end(), channels[c].name, channels[c].name + std::strlen(channels[c].name) + 1);
        put_little_endian(list, half ? kHalf : kFloat, 4);
        put_little_endian(list, 0, 4);  // not perceptually linear; three reserved bytes
        put_little_endian(list, 1, 4);  // x and y sampling
        put_little_endian(list, 1, 4);
    }
    list.push_back(0);
    put_attribute(out, "channels", "chlist", list);
    put_attribute(out, "compression", "compression", values({kZip}, 1));
    const std::vector<uint8_t> box = values({0, 0, uint32_t(width - 1), uint32_t(height - 1)}, 4);
    put_attribute(out, "dataWindow", "box2i", box);
    put_attribute(out, "displayWindow", "box2i", box);
    put_attribute(out, "lineOrder", "lineOrder", values({kIncreasingY}, 1));
    put_attribute(out, "pixelAspectRatio", "float", values({float_bits(1.f)}, 4));
    put_attribute(out, "screenWindowCenter", "v2f", values({float_bits(0.f), float_bits(0.f)}, 4));
    put_attribute(out, "screenWindowWidth", "float", values({float_bits(1.f)}, 4));
    out.push_back(0);
    const size_t table = out.size();
    out.resize(table + 8 * chunks);

    const std::string &name = shown.empty() ? file : shown;
    libdeflate_compressor &deflater = compressor(name);
    raw.resize(kLinesPerChunk * line_bytes);
    predicted.resize(raw.size());
    values_of_channel.resize(width);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t y0 = i * kLinesPerChunk, lines = std::min(kLinesPerChunk, height - y0), n = lines * line_bytes;
        // Each line holds every channel's values in turn, copied as bits: a NaN stays as it is.
        for (size_t r = 0; r < lines; ++r) {
            const auto *row = static_cast<const uint8_t *>(plx_image_row(const_cast<Plx_Image *>(&image), int32_t(y0 + r)));
            uint8_t *to = raw.data() + r * line_bytes;
            for (size_t c = 0; c < count; ++c, to += value_bytes * width) {
                uint8_t *channel = half ? reinterpret_cast<uint8_t *>(values_of_channel.data()) : to;
                for (size_t x = 0; x < width; ++x)
                    std::memcpy(channel + 4 * x, row + 4 * (x * count + channels[c].at), 4);
                if (half) narrow_to_halves(values_of_channel.data(), reinterpret_cast<uint16_t *>(to), width);
            }
        }
        const size_t start = out.size();
        store_little_endian(out.data() + table + 8 * i, start, 8);
        put_little_endian(out, y0, 4);
        put_little_endian(out, 0, 4);  // the size, once known
        predict(raw.data(), n, predicted.data());
        out.resize(start + 8 + n);
        // Data that would not shrink is stored as it is, as OpenEXR stores it.
        size_t packed = libdeflate_zlib_compress(&deflater, predicted.data(), n, out.data() + start + 8, n - 1);
        if (packed == 0) {
            std::memcpy(out.data() + start + 8, raw.data(), n);
            packed = n;
        }
        out.resize(start + 8 + packed);
        store_little_endian(out.data() + start + 4, packed, 4);
    }
    put_file(file, out, name);
    return true;
}

}  // namespace plano_tool
