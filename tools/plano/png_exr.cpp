// PNG and OpenEXR plates read without OpenImageIO, bit for bit as it reads them.
#include "png_exr.hpp"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfThreading.h>
#include <libdeflate.h>
#include <png.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"
#include "oiio_module.hpp"
#include "pellux/detail/cpu.hpp"

namespace plano_tool {

// As OpenEXR widens them: denormals scaled into floats' range, infinities and NaNs (signalling
// ones too) kept as they are.
float half_to_float(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16, exponent = h >> 10 & 0x1f, mantissa = h & 0x3ffu;
    uint32_t bits = sign | (exponent + 112) << 23 | mantissa << 13;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | mantissa << 13;
    } else if (exponent == 0) {
        const float magnitude = float(mantissa) * 0x1p-24f;  // exact: at most 10 bits
        std::memcpy(&bits, &magnitude, 4);
        bits |= sign;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t float_to_half(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint16_t sign = uint16_t(bits >> 16 & 0x8000);
    const uint32_t magnitude = bits & 0x7fffffff;
    if (magnitude >= 0x7f800000) {  // infinity, or NaN keeping a payload bit
        const uint32_t payload = (magnitude & 0x7fffff) >> 13;
        return uint16_t(sign | 0x7c00 | (magnitude == 0x7f800000 ? 0 : payload | (payload == 0)));
    }
    if (magnitude >= 0x477ff000) return uint16_t(sign | 0x7c00);  // rounds past the largest half
    if (magnitude < 0x38800000) {                                  // a subnormal half, or zero
        if (magnitude < 0x33000000) return sign;
        const uint32_t shift = 126 - (magnitude >> 23), mantissa = 0x800000 | (magnitude & 0x7fffff);
        const uint32_t rest = mantissa << (32 - shift);
        uint32_t half = mantissa >> shift;
        if (rest > 0x80000000u || (rest == 0x80000000u && (half & 1))) ++half;
        return uint16_t(sign | half);
    }
    const uint32_t rebased = magnitude - 0x38000000;
    return uint16_t(sign | (rebased + 0xfff + (rebased >> 13 & 1)) >> 13);
}

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string &path, const std::string &reason)
{
    throw ToolError("cannot read '" + path + "': " + reason);
}

void check_size(const std::string &path, int64_t width, int64_t height)
{
    if (width < 1 || height < 1) fail(path, "not a 2D image");
    if (width * height > kMaxImagePixels)
        fail(path, too_many_pixels(width, height, kMaxImagePixels));
}

void set_image(const std::string &path, Plx_Image &image, Plx_ImageFormat format, Plx_PixelType type, int64_t height,
               int64_t width)
{
    if (!plx_image_set_gen(&image, format, type, int32_t(height), int32_t(width)))
        fail(path, "out of memory");
}

struct FileCloser {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// ---- PNG ----

// Deflate's largest expansion: 258 bytes from about two bits.
constexpr size_t kMostInflation = 1032;

// libpng reports a damaged file by calling the error function, which must not return: it
// jumps back to read_png_rows with the message.
struct PngFailure {
    std::jmp_buf jump;
    char message[200];
};

void png_failed(png_structp png, png_const_charp message)
{
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void png_warned(png_structp, png_const_charp) {}

enum class PngRead { done, declined, failed };

// The libpng part, with nothing in it that a jump out of libpng would skip: a PNG past its
// signature, read into the image when it is of a kind read here. On failure `message` says why.
PngRead read_png_rows(std::FILE *file, size_t file_bytes, Plx_Image *image, char (&message)[200])
{
    PngFailure failure;
    failure.message[0] = 0;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(png != nullptr ? &png : nullptr, nullptr, nullptr);
        std::snprintf(message, sizeof message, "out of memory");
        return PngRead::failed;
    }
    png_bytep *volatile rows = nullptr;
    if (setjmp(failure.jump)) {
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        std::snprintf(message, sizeof message, "%s", failure.message);
        return PngRead::failed;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    // Palettes, transparency and grey of fewer than 8 bits are left to OpenImageIO, which
    // expands and scales them in its own way.
    const bool ours = (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_RGB) && (depth == 8 || depth == 16) &&
                      !png_get_valid(png, info, PNG_INFO_tRNS);
    // No file holds more pixels than its bytes can inflate to (see kMostInflation).
    const uint64_t bytes = uint64_t{width} * height * uint64_t(colour == PNG_COLOR_TYPE_RGB ? 3 : 1) * (depth / 8u);
    if (ours && bytes / kMostInflation > file_bytes) png_error(png, "not enough image data");
    if (!ours || int64_t{width} * height > kMaxImagePixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngRead::declined;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (depth == 16) png_set_swap(png);
#endif
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const Plx_ImageFormat format = colour == PNG_COLOR_TYPE_RGB ? PLX_FORMAT_RGB : PLX_FORMAT_GREY;
    rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * height));
    if (rows == nullptr ||
        !plx_image_set_gen(image, format, depth == 16 ? PLX_TYPE_USHORT : PLX_TYPE_UCHAR, int32_t(height),
                           int32_t(width)))
        png_error(png, "out of memory");
    for (png_uint_32 r = 0; r < height; ++r) rows[r] = static_cast<png_bytep>(plx_image_row(image, int32_t(r)));
    png_read_image(png, rows);
    // The end of the stream too: its checksum covers the last rows.
    png_read_end(png, nullptr);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return PngRead::done;
}

// The common PNG plates (8 or 16-bit grey or RGB, not interlaced, no transparency) are
// decoded here: the image data inflated in one call through libdeflate, about twice as fast
// as zlib row by row, then unfiltered. Anything else, and anything this decoder would judge
// differently from libpng, is declined to libpng.
enum class FastRead { done, declined };

uint32_t big_endian(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const noexcept { libdeflate_free_decompressor(d); }
};

// The predictor of Paeth's filter: of the left, up and upper-left bytes, the one nearest
// left + up - upper left (ties in that order).
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    const int p = int(a) + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes one row's filter in place; `up` is the row above, unfiltered (zeros for the first).
bool unfilter(uint8_t type, uint8_t *row, const uint8_t *up, size_t bytes, size_t bpp)
{
    switch (type) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(row[i] + up[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bpp; ++i) row[i] = uint8_t(row[i] + (up[i] >> 1));
        for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + ((unsigned(row[i - bpp]) + up[i]) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < bpp; ++i) row[i] = uint8_t(row[i] + up[i]);
        for (size_t i = bpp; i < bytes; ++i) row[i] = uint8_t(row[i] + paeth(row[i - bpp], up[i], up[i - bpp]));
        return true;
    default: return false;
    }
}

// The whole file, in a buffer each reading thread keeps; null for a file of fewer than
// `least` bytes or past 2 GiB.
const std::vector<uint8_t> *read_whole(std::FILE *file, long least)
{
    thread_local std::vector<uint8_t> bytes;
    if (std::fseek(file, 0, SEEK_END) != 0) return nullptr;
    const long size = std::ftell(file);
    if (size < least || size > (long{1} << 31) || std::fseek(file, 0, SEEK_SET) != 0) return nullptr;
    bytes.resize(size_t(size));
    return std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size() ? &bytes : nullptr;
}

FastRead read_png_fast(const std::string &path, std::FILE *file, Plx_Image &image)
{
    constexpr FastRead declined = FastRead::declined;
    thread_local std::vector<uint8_t> idat, raw;
    const std::vector<uint8_t> *bytes = read_whole(file, 8 + 25 + 12);
    if (bytes == nullptr) return declined;
    const uint8_t *data = bytes->data();
    const size_t n = bytes->size();
    // IHDR first: its size and kind.
    if (big_endian(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return declined;
    const uint8_t *ihdr = data + 16;
    const uint32_t width = big_endian(ihdr), height = big_endian(ihdr + 4);
    const uint8_t depth = ihdr[8], colour = ihdr[9];
    if ((depth != 8 && depth != 16) || (colour != 0 && colour != 2) || ihdr[10] != 0 || ihdr[11] != 0 ||
        ihdr[12] != 0 || width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu ||
        uint64_t{width} * height > uint64_t(kMaxImagePixels))
        return declined;
    // The chunks: every critical one's checksum is checked, the image data gathered.
    idat.clear();
    bool ended = false, in_idat = false, after_idat = false;
    for (size_t at = 8; at < n && !ended;) {
        if (n - at < 12) fail(path, "file cut short");
        const uint32_t length = big_endian(data + at);
        if (length > 0x7fffffffu || n - at - 12 < length) fail(path, "file cut short");
        const uint8_t *type = data + at + 4, *body = data + at + 8;
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && libdeflate_crc32(0, type, size_t(length) + 4) != big_endian(body + length))
            fail(path, std::string(reinterpret_cast<const char *>(type), 4) + ": CRC error");
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (after_idat) return declined;  // image data in pieces apart
            in_idat = true;
            idat.insert(idat.end(), body, body + length);
        } else {
            after_idat = after_idat || in_idat;
            if (std::memcmp(type, "IEND", 4) == 0) ended = true;
            else if (std::memcmp(type, "tRNS", 4) == 0) return declined;
            else if (critical && std::memcmp(type, "IHDR", 4) != 0 && std::memcmp(type, "PLTE", 4) != 0)
                return declined;
        }
        at += size_t(length) + 12;
    }
    if (!ended) fail(path, "file cut short");
    if (idat.empty()) fail(path, "no image data");
    const size_t channels = colour == 2 ? 3 : 1, bpp = channels * (depth / 8), row_bytes = width * bpp;
    // Deflate expands at most 1032 to 1: a header claiming more than the data can fill is
    // refused before the rows are allocated.
    const size_t raw_bytes = size_t(height) * (row_bytes + 1);
    if (raw_bytes / kMostInflation > idat.size()) fail(path, "not enough image data");
    raw.resize(raw_bytes);
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) fail(path, "out of memory");
    switch (libdeflate_zlib_decompress(inflater.get(), idat.data(), idat.size(), raw.data(), raw.size(), nullptr)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return declined;  // more data than rows: libpng reads what it needs
    case LIBDEFLATE_SHORT_OUTPUT: fail(path, "not enough image data");
    default: fail(path, "damaged image data");
    }
    set_image(path, image, channels == 3 ? PLX_FORMAT_RGB : PLX_FORMAT_GREY,
              depth == 16 ? PLX_TYPE_USHORT : PLX_TYPE_UCHAR, height, width);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    const uint8_t *up = zeros.data();
    for (uint32_t r = 0; r < height; ++r) {
        uint8_t *row = raw.data() + size_t(r) * (row_bytes + 1);
        if (!unfilter(row[0], row + 1, up, row_bytes, bpp)) fail(path, "bad filter type");
        up = row + 1;
        auto *to = static_cast<uint8_t *>(plx_image_row(&image, int32_t(r)));
        if (depth == 8) {
            std::memcpy(to, row + 1, row_bytes);
        } else {
            for (size_t i = 0; i < row_bytes; i += 2) {  // big-endian samples
                const uint16_t v = uint16_t(row[1 + i] << 8 | row[2 + i]);
                std::memcpy(to + i, &v, 2);
            }
        }
    }
    return FastRead::done;
}

// ---- OpenEXR ----

#if defined(__x86_64__) || defined(__i386__)
bool f16c_available() { return plx::cpu::f16c(); }

// Half floats widened exactly, eight at a time. F16C quiets signalling NaNs, which OpenEXR
// keeps: the rare eight with an infinity or a NaN among them are widened one by one.
__attribute__((target("f16c,avx"))) void widen_halves(const uint16_t *from, float *to, size_t n)
{
    size_t i = 0;
    const __m128i ones = _mm_set1_epi16(0x7c00);  // the exponent of infinities and NaNs
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(h, ones), ones)) == 0)
            _mm256_storeu_ps(to + i, _mm256_cvtph_ps(h));
        else
            for (size_t k = i; k < i + 8; ++k) to[k] = half_to_float(from[k]);
    }
    for (; i < n; ++i) to[i] = half_to_float(from[i]);
}

// Eight at a time where none is a NaN, whose payload F16C would change.
__attribute__((target("f16c,avx"))) void narrow_halves_f16c(const float *from, uint16_t *to, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(from + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) == 0)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
        else
            for (size_t k = i; k < i + 8; ++k) to[k] = float_to_half(from[k]);
    }
    for (; i < n; ++i) to[i] = float_to_half(from[i]);
}
#else
bool f16c_available() { return false; }
void widen_halves(const uint16_t *, float *, size_t) {}
void narrow_halves_f16c(const float *, uint16_t *, size_t) {}
#endif

// Where a slice's pixel (0, 0) would be for its pixel (x0, y0) to land at `at`: OpenEXR
// addresses a frame buffer from the origin of the file's coordinates.
char *origin_for(void *at, int x0, int y0, size_t x_stride, size_t y_stride)
{
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(at) - uintptr_t(intptr_t(x0) * intptr_t(x_stride)) -
                                    uintptr_t(intptr_t(y0) * intptr_t(y_stride)));
}

struct ExrChannel {
    std::string name;
    int type, x_sampling, y_sampling;  // type as Imf::PixelType, which is also its code in a file
};

// The channels read, in the order OpenImageIO gives them (R, G, B, A), or none when the file
// holds another set.
std::vector<const char *> exr_channels(const std::vector<ExrChannel> &list, bool colour_only, bool &all_half)
{
    std::vector<std::string> names;
    all_half = true;
    for (const ExrChannel &channel : list) {
        if ((channel.type != Imf::HALF && channel.type != Imf::FLOAT) || channel.x_sampling != 1 ||
            channel.y_sampling != 1)
            return {};
        all_half = all_half && channel.type == Imf::HALF;
        names.push_back(channel.name);
    }
    std::sort(names.begin(), names.end());
    if (names == std::vector<std::string>{"Y"}) return {"Y"};
    if (names == std::vector<std::string>{"B", "G", "R"}) return {"R", "G", "B"};
    if (names == std::vector<std::string>{"A", "B", "G", "R"})
        return colour_only ? std::vector<const char *>{"R", "G", "B"} : std::vector<const char *>{"R", "G", "B", "A"};
    return {};
}

Plx_ImageFormat exr_format(size_t channels)
{
    return channels == 1 ? PLX_FORMAT_GREY : channels == 3 ? PLX_FORMAT_RGB : PLX_FORMAT_RGBA;
}

// The threads set by set_exr_threads; until it is called (0) files are decoded on one thread
// per core, as OpenImageIO decodes them by default.
std::atomic<uint32_t> g_exr_threads{0};
// Set on a thread that decodes its files on itself alone (decode_exr_on_this_thread).
thread_local bool t_exr_one_thread = false;

// Files read by read_png_fast and read_exr_fast, for files_decoded_here.
std::atomic<uint64_t> g_decoded_here{0};

bool read_exr(const std::string &path, Plx_Image &image, bool colour_only)
{
    static std::once_flag threads;
    std::call_once(threads, [] {
        if (g_exr_threads.load() == 0) Imf::setGlobalThreadCount(int(std::max(1u, std::thread::hardware_concurrency())));
    });
    Imf::InputFile file(path.c_str());
    const Imf::Header &header = file.header();
    if (header.hasType() && Imf::isDeepData(header.type())) return false;
    const Imath::Box2i window = header.dataWindow();
    if (window != header.displayWindow()) return false;
    std::vector<ExrChannel> list;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
        list.push_back({c.name(), c.channel().type, c.channel().xSampling, c.channel().ySampling});
    bool all_half = false;
    const std::vector<const char *> channels = exr_channels(list, colour_only, all_half);
    if (channels.empty()) return false;
    const int64_t width = int64_t{window.max.x} - window.min.x + 1, height = int64_t{window.max.y} - window.min.y + 1;
    check_size(path, width, height);
    const size_t n = channels.size();
    set_image(path, image, exr_format(n), PLX_TYPE_FLOAT, height, width);
    if (!all_half || !f16c_available()) {
        Imf::FrameBuffer frame;
        const size_t x_stride = n * sizeof(float), y_stride = size_t(image.stride);
        char *origin = origin_for(image.data, window.min.x, window.min.y, x_stride, y_stride);
        for (size_t c = 0; c < n; ++c)
            frame.insert(channels[c], Imf::Slice(Imf::FLOAT, origin + c * sizeof(float), x_stride, y_stride));
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        return true;
    }
    // Half plates (most EXRs) are read as stored and widened here, a band of rows at a time:
    // the library widens them one value at a time, a fifth of the time of reading a frame.
    constexpr int kRows = 64;
    const size_t row_values = size_t(width) * n;
    thread_local std::vector<uint16_t> halves;
    halves.resize(row_values * kRows);
    const size_t x_stride = n * sizeof(uint16_t), y_stride = row_values * sizeof(uint16_t);
    for (int y0 = window.min.y; y0 <= window.max.y; y0 += kRows) {
        const int y1 = int(std::min<int64_t>(window.max.y, int64_t{y0} + kRows - 1));
        Imf::FrameBuffer frame;
        char *origin = origin_for(halves.data(), window.min.x, y0, x_stride, y_stride);
        for (size_t c = 0; c < n; ++c)
            frame.insert(channels[c], Imf::Slice(Imf::HALF, origin + c * sizeof(uint16_t), x_stride, y_stride));
        file.setFrameBuffer(frame);
        file.readPixels(y0, y1);
        for (int y = y0; y <= y1; ++y)
            widen_halves(halves.data() + size_t(y - y0) * row_values,
                         static_cast<float *>(plx_image_row(&image, y - window.min.y)), row_values);
    }
    return true;
}

uint32_t little_endian(const uint8_t *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Undoes what OpenEXR does to a chunk before deflating it, from `t` (changed) into `out`: each
// byte was stored as its difference from the one before plus 128, then the even bytes were put
// first and the odd ones after them. Written plainly, a byte at a time, the two passes took about
// as long as inflating the chunk.
void unpredict(uint8_t *t, size_t n, uint8_t *out)
{
    size_t k = 1, half = (n + 1) / 2;
#if defined(__SSE2__)
    // Running sums of 16 bytes at once in four shifted adds, then the sum before them added.
    __m128i before = _mm_set1_epi8(char(t[0]));
    for (; k + 16 <= n; k += 16) {
        __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + k)), _mm_set1_epi8(-128));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(_mm_add_epi8(v, _mm_slli_si128(v, 8)), before);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t + k), v);
        before = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xff), 0xff);  // byte 15 in all
    }
#endif
    for (; k < n; ++k) t[k] = uint8_t(t[k - 1] + t[k] - 128);
    for (k = 0; k < n / 2; ++k) out[2 * k] = t[k], out[2 * k + 1] = t[half + k];
    if (n % 2) out[n - 1] = t[half - 1];
}

// Channel planes of `width` values into a row of pixels.
template <size_t N>
void interleave(const float *planes, size_t width, float *row)
{
    for (size_t x = 0; x < width; ++x)
        for (size_t c = 0; c < N; ++c) row[x * N + c] = planes[c * width + x];
}

// What a scanline file's header says, as far as the fast reader goes: its channels, coding,
// line order and data window (which is its display window too).
struct ExrHeader {
    std::vector<ExrChannel> channels;
    int compression = -1, order = -1;
    int32_t window[4] = {};  // x0, y0, x1, y1
    size_t end = 0;          // where the chunk table starts
};

// Reads the header of the file's bytes: attributes (name, type, size, value) up to an empty
// name. The ones every header has must be of their own types and values OpenEXR takes; of the
// rest only those that would make it another kind of file matter. False for a header this
// parser doubts, or a file of another kind.
bool parse_exr_header(const uint8_t *data, size_t n, ExrHeader &h)
{
    // Version 2, with no flag but long names: tiled, deep and multi-part files go to OpenEXR.
    const uint32_t version = little_endian(data + 4);
    if ((version & ~0x400u) != 2) return false;
    const size_t longest = version & 0x400 ? 255 : 31;
    // A string of at most `most` characters ending in a zero before `end`, `from` moved past
    // it; a view of no data when there is none.
    auto text = [&](size_t &from, size_t end, size_t most) -> std::string_view {
        const void *zero = std::memchr(data + from, 0, std::min(end - from, most + 1));
        if (zero == nullptr) return {};
        const std::string_view s(reinterpret_cast<const char *>(data + from),
                                 size_t(static_cast<const uint8_t *>(zero) - data) - from);
        from += s.size() + 1;
        return s;
    };
    int32_t windows[2][4] = {};
    bool have_window[2] = {};
    size_t at = 8;
    for (;;) {
        if (at >= n) return false;
        if (data[at] == 0) break;
        const std::string_view name = text(at, n, longest), type = name.data() ? text(at, n, longest) : name;
        if (type.data() == nullptr || n - at < 4) return false;
        const size_t size = little_endian(data + at), from = at + 4;
        if (size > n - from) return false;
        at = from + size;
        const auto is = [&](std::string_view want, size_t want_size) { return type == want && size == want_size; };
        float real = 0;
        if (size == 4) std::memcpy(&real, data + from, 4);
        if (name == "channels") {
            if (type != "chlist") return false;
            h.channels.clear();
            for (size_t p = from;;) {  // name, type, linear, 3 reserved, x and y sampling; an empty name
                if (p >= at) return false;
                if (data[p] == 0 && p + 1 == at) break;
                const std::string_view channel = text(p, at, 255);
                if (channel.empty() || at - p < 16 || (!h.channels.empty() && channel <= h.channels.back().name))
                    return false;  // not sorted, each once, as OpenEXR keeps them
                h.channels.push_back({std::string(channel), int(little_endian(data + p)),
                                      int(little_endian(data + p + 8)), int(little_endian(data + p + 12))});
                p += 16;
            }
        } else if (name == "compression" || name == "lineOrder") {
            if (!is(name, 1)) return false;
            (name == "lineOrder" ? h.order : h.compression) = data[from];
        } else if (name == "dataWindow" || name == "displayWindow") {
            if (!is("box2i", 16)) return false;
            const int w = name == "displayWindow";
            for (int k = 0; k < 4; ++k) windows[w][k] = int32_t(little_endian(data + from + 4 * k));
            have_window[w] = true;
        } else if (name == "pixelAspectRatio" || name == "screenWindowWidth") {
            if (!is("float", 4) ||
                (name == "pixelAspectRatio" ? !std::isnormal(real) || real < 1e-6f || real > 1e6f : real < 0))
                return false;
        } else if ((name == "screenWindowCenter" && !is("v2f", 8)) || name == "tiles" || name == "chunkCount" ||
                   (name == "type" && std::string_view(reinterpret_cast<const char *>(data + from), size) !=
                                          "scanlineimage")) {
            return false;
        }
    }
    h.end = at + 1;
    if ((h.compression != 0 && h.compression != 2 && h.compression != 3) || (h.order != 0 && h.order != 1) ||
        !have_window[0] || !have_window[1] || std::memcmp(windows[0], windows[1], sizeof windows[0]) != 0)
        return false;
    for (const int32_t v : windows[0])
        if (v <= -(INT32_MAX / 2) || v >= INT32_MAX / 2) return false;  // OpenEXR refuses these
    std::copy(windows[0], windows[0] + 4, h.window);
    return true;
}

// Where the picked channels' values lie in a line, which holds each channel's values in turn,
// in the channels' sorted order; and how many lines a chunk holds (zip: 16, the others one).
struct ExrLayout {
    size_t count = 0, width = 0, height = 0, line_bytes = 0, lines = 1, chunks = 0;
    size_t offsets[4] = {};
    bool halves[4] = {};
    size_t raw_bytes(size_t chunk) const { return std::min(lines, height - chunk * lines) * line_bytes; }
};

ExrLayout exr_layout(const ExrHeader &h, const std::vector<const char *> &picked, int64_t width, int64_t height)
{
    ExrLayout l;
    l.count = picked.size(), l.width = size_t(width), l.height = size_t(height);
    for (const ExrChannel &channel : h.channels) {
        for (size_t c = 0; c < l.count; ++c)
            if (channel.name == picked[c]) l.offsets[c] = l.line_bytes, l.halves[c] = channel.type == Imf::HALF;
        l.line_bytes += l.width * (channel.type == Imf::HALF ? 2 : 4);
    }
    l.lines = h.compression == 3 ? 16 : 1;
    l.chunks = (l.height + l.lines - 1) / l.lines;
    return l;
}

// Where each chunk's data starts, all checked before any is decoded; empty to decline (a file
// OpenEXR reads another way). Fails on a file that is cut short or damaged.
std::vector<size_t> exr_chunk_starts(const std::string &path, const uint8_t *data, size_t n, const ExrHeader &h,
                                     const ExrLayout &l)
{
    // No chunk inflates to more than kMostInflation times its size: a header claiming more than
    // the file can hold is refused before anything is allocated.
    if (l.line_bytes * l.height / kMostInflation > n) fail(path, "not enough image data");
    const size_t at = h.end;
    if ((n - at) / 8 < l.chunks) fail(path, "file cut short");
    std::vector<size_t> starts(l.chunks);
    for (size_t i = 0; i < l.chunks; ++i) {  // each chunk: y, size, data
        const uint64_t start = uint64_t{little_endian(data + at + 8 * i + 4)} << 32 | little_endian(data + at + 8 * i);
        // A table with holes is what a writer stopped early leaves; OpenEXR then finds the chunks
        // by walking the file.
        if (int64_t(start) <= 0) return {};
        if (start > n - 8) fail(path, "file cut short");
        const size_t packed = little_endian(data + start + 4), raw = l.raw_bytes(i);
        if (int32_t(little_endian(data + start)) != h.window[1] + int64_t(i * l.lines)) fail(path, "chunk out of place");
        if (packed > raw) return {};  // not written by OpenEXR: left to it
        if (packed > n - start - 8) fail(path, "file cut short");
        if (packed < raw && (h.compression == 0 || raw / kMostInflation > packed)) fail(path, "damaged image data");
        // Past the first chunk, OpenEXR reads each where the one before it in the file ends, not
        // where the table says: a file where the two disagree is left to it.
        if (i > 0) {
            const size_t prior = starts[i - 1], prior_end = prior + little_endian(data + prior - 4);
            if (h.order == 0 ? start != prior_end : start + 8 + packed != prior - 8) return {};
        }
        starts[i] = size_t(start) + 8;
    }
    return starts;
}

// Decodes chunk i (at `in`) into its rows of the image; false for damaged data.
bool decode_exr_chunk(const ExrLayout &l, size_t i, const uint8_t *in, Plx_Image &image)
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    thread_local std::vector<uint8_t> coded, planes;
    thread_local std::vector<float> floats;
    const size_t raw = l.raw_bytes(i), packed = little_endian(in - 4), w = l.width;
    planes.resize(raw);
    if (packed == raw) {
        std::memcpy(planes.data(), in, raw);  // stored as is, and now aligned
    } else {
        coded.resize(raw);
        if (!inflater) throw std::bad_alloc();
        if (libdeflate_zlib_decompress(inflater.get(), in, packed, coded.data(), raw, nullptr) != LIBDEFLATE_SUCCESS)
            return false;
        unpredict(coded.data(), raw, planes.data());
    }
    const bool f16c = f16c_available();
    floats.resize(l.count * w);
    for (size_t r = 0; r * l.line_bytes < raw; ++r) {
        for (size_t c = 0; c < l.count; ++c) {
            const uint8_t *from = planes.data() + r * l.line_bytes + l.offsets[c];
            const auto *half = reinterpret_cast<const uint16_t *>(from);
            float *to = floats.data() + c * w;
            if (!l.halves[c]) std::memcpy(to, from, w * 4);
            else if (f16c) widen_halves(half, to, w);
            else
                for (size_t x = 0; x < w; ++x) to[x] = half_to_float(half[x]);
        }
        auto *row = static_cast<float *>(plx_image_row(&image, int32_t(i * l.lines + r)));
        (l.count == 1 ? interleave<1> : l.count == 3 ? interleave<3> : interleave<4>)(floats.data(), w, row);
    }
    return true;
}

// The common OpenEXR plates (single-part scanline files, uncompressed or zlib coded, of the
// channel sets read here) are decoded here: zlib through libdeflate, the chunks spread over
// threads, halves widened eight at a time. Through OpenEXR, zlib and the library's own
// reconstruction were a third of a tracking run. Any other file, and any header this parser
// doubts, is declined to OpenEXR.
FastRead read_exr_fast(const std::string &path, std::FILE *file, Plx_Image &image, bool colour_only)
{
    constexpr FastRead declined = FastRead::declined;
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) return declined;  // values are used as stored
    const std::vector<uint8_t> *bytes = read_whole(file, 8);
    if (bytes == nullptr) return declined;
    const uint8_t *data = bytes->data();
    const size_t n = bytes->size();
    ExrHeader header;
    if (!parse_exr_header(data, n, header)) return declined;
    bool all_half = false;
    const std::vector<const char *> picked = exr_channels(header.channels, colour_only, all_half);
    if (picked.empty()) return declined;
    const int32_t *window = header.window;
    const int64_t width = int64_t{window[2]} - window[0] + 1, height = int64_t{window[3]} - window[1] + 1;
    check_size(path, width, height);
    const ExrLayout layout = exr_layout(header, picked, width, height);
    const std::vector<size_t> starts = exr_chunk_starts(path, data, n, header, layout);
    if (starts.empty()) return declined;
    set_image(path, image, exr_format(layout.count), PLX_TYPE_FLOAT, height, width);
    // Chunks are taken in turn by the threads the OpenEXR path may use, this one among them;
    // each writes its own rows, so the image does not depend on how many there are.
    std::atomic<size_t> next{0};
    std::atomic<int> trouble{0};  // 1: damaged data, 2: out of memory
    auto work = [&] {
        for (size_t i; (i = next++) < layout.chunks;) {
            try {
                if (!decode_exr_chunk(layout, i, data + starts[i], image)) trouble |= 1;
            } catch (const std::bad_alloc &) {
                trouble |= 2;
            }
        }
    };
    const uint32_t asked = t_exr_one_thread ? 1 : g_exr_threads.load();
    const size_t threads =
        std::min<size_t>(layout.chunks, asked ? asked : std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() + 1 < threads) helpers.emplace_back(work);
    } catch (const std::system_error &) {  // fewer threads then
    }
    work();
    for (std::thread &helper : helpers) helper.join();
    if (trouble & 1) fail(path, "damaged image data");
    if (trouble & 2) fail(path, "out of memory");
    return FastRead::done;
}

bool starts_with(std::FILE *file, const unsigned char *magic, size_t n)
{
    unsigned char head[8] = {};
    return n <= sizeof head && std::fread(head, 1, n, file) == n && std::memcmp(head, magic, n) == 0;
}

}  // namespace

bool read_png_or_exr(const std::string &path, Plx_Image &image, bool colour_only)
{
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr unsigned char kExr[4] = {0x76, 0x2f, 0x31, 0x01};
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    if (starts_with(file.get(), kPng, sizeof kPng)) {
        if (read_png_fast(path, file.get(), image) == FastRead::done) {
            ++g_decoded_here;
            return true;
        }
        if (std::fseek(file.get(), 8, SEEK_SET) != 0) fail(path, "cannot seek");
        char message[200] = {};
        std::error_code ec;
        const auto file_bytes = size_t(fs::file_size(path, ec));
        switch (read_png_rows(file.get(), ec ? SIZE_MAX : file_bytes, &image, message)) {
        case PngRead::done: return true;
        case PngRead::declined: return false;
        case PngRead::failed: fail(path, message);
        }
    }
    std::rewind(file.get());
    if (!starts_with(file.get(), kExr, sizeof kExr)) return false;
    try {
        if (read_exr_fast(path, file.get(), image, colour_only) == FastRead::done) {
            ++g_decoded_here;
            return true;
        }
        file.reset();
        return read_exr(path, image, colour_only);
    } catch (const ToolError &) {
        throw;
    } catch (const std::exception &e) {
        fail(path, e.what());
    }
}

void narrow_to_halves(const float *from, uint16_t *to, size_t n)
{
    if (f16c_available()) {
        narrow_halves_f16c(from, to, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) to[i] = float_to_half(from[i]);
}

bool exr_stored_as_half(const std::string &path)
{
    try {
        Imf::InputFile file(path.c_str());
        std::vector<ExrChannel> list;
        for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c)
            list.push_back({c.name(), c.channel().type, c.channel().xSampling, c.channel().ySampling});
        bool all_half = false;
        return !exr_channels(list, true, all_half).empty() && all_half;
    } catch (const std::exception &) {
        return false;  // not an OpenEXR file, or one the reader reports on when it reads it
    }
}

void set_exr_threads(uint32_t threads)
{
    const uint32_t n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    g_exr_threads.store(std::min<uint32_t>(n, 1024));
    Imf::setGlobalThreadCount(int(g_exr_threads.load()));
}

void decode_exr_on_this_thread() { t_exr_one_thread = true; }

uint64_t files_decoded_here() { return g_decoded_here.load(); }

}  // namespace plano_tool
