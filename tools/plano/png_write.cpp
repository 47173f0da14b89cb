// Every row is filtered with the "up" filter (the difference from the row above: no
// dependency along the row, and on plates about as small as libpng's per-row choice at the
// fastest level) and the whole image compressed in one call through libdeflate at its
// fastest level, several times faster than zlib through libpng.
#include "png_write.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

}  // namespace

bool write_png(const std::string &file, const Plx_Image &image)
{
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
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(1));
    if (!compressor) throw ToolError("cannot write '" + file + "': out of memory");
    packed.resize(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
    const size_t n = libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(), packed.data(), packed.size());
    if (n == 0) throw ToolError("cannot write '" + file + "': compression failed");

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

    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
    if (!f || std::fwrite(out.data(), 1, out.size(), f.get()) != out.size() || std::fflush(f.get()) != 0)
        throw ToolError("cannot write '" + file + "': " + std::strerror(errno));
    if (std::fclose(f.release()) != 0) throw ToolError("cannot write '" + file + "': " + std::strerror(errno));
    return true;
}

}  // namespace plano_tool
