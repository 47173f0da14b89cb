// The tool's OpenImageIO module: reading the formats the tool does not read itself, and
// writing every image. Loaded on first use (see oiio_module.hpp); it knows nothing of the
// tool but the table it exports.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "../oiio_module.hpp"

namespace {

using plano_tool::OiioModule;

Plx_ImageFormat format_of_channels(int channels)
{
    switch (channels) {
    case 1: return PLX_FORMAT_GREY;
    case 2: return PLX_FORMAT_GREY_ALPHA;
    case 3: return PLX_FORMAT_RGB;
    default: return PLX_FORMAT_RGBA;
    }
}

OIIO::TypeDesc oiio_type(Plx_PixelType type)
{
    switch (type) {
    case PLX_TYPE_UCHAR: return OIIO::TypeDesc::UINT8;
    case PLX_TYPE_USHORT: return OIIO::TypeDesc::UINT16;
    case PLX_TYPE_FLOAT: return OIIO::TypeDesc::FLOAT;
    default: return OIIO::TypeDesc::UNKNOWN;
    }
}

// Some image libraries print their own errors to stderr besides returning them; the tool's
// one-line message carries the reason, so their text is sent nowhere while a file is read.
// Files may be read on several threads at once: the first reader in silences stderr and the
// last one out restores it. (The tool's progress goes to its message stream, never silenced.)
class QuietStderr {
public:
    QuietStderr()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (readers_++ > 0) return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--readers_ > 0) return;
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    static inline std::mutex mutex_;
    static inline int readers_ = 0;
    static inline int saved_ = -1;
};

// OpenImageIO 2.4 leaks a message string when libpng jumps out of a damaged PNG. What the
// image library allocates while it reads is not ours to free, so under the leak checker it is
// not counted; our own allocations are made outside this scope.
#if defined(__SANITIZE_ADDRESS__)
class LibraryAllocations {
public:
    LibraryAllocations() { __lsan_disable(); }
    ~LibraryAllocations() { __lsan_enable(); }
    LibraryAllocations(const LibraryAllocations &) = delete;
    LibraryAllocations &operator=(const LibraryAllocations &) = delete;
};
#else
struct LibraryAllocations {
    LibraryAllocations() {}  // user-provided, so a scoped instance is not an unused variable
};
#endif

std::string read(const char *path, Plx_Image *image, bool colour_only, int64_t max_pixels)
{
    QuietStderr quiet;
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        std::string reason = OIIO::geterror();
        return reason.empty() ? "unknown format" : reason;
    }
    const OIIO::ImageSpec &spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.nchannels < 1 || spec.depth > 1) return "not a 2D image";
    if (int64_t{spec.width} * spec.height > max_pixels)
        return plano_tool::too_many_pixels(spec.width, spec.height, max_pixels);
    int channels = std::min(spec.nchannels, 4);
    if (colour_only) channels = channels >= 3 ? 3 : 1;
    const Plx_PixelType type = spec.format == OIIO::TypeDesc::UINT8    ? PLX_TYPE_UCHAR
                               : spec.format == OIIO::TypeDesc::UINT16 ? PLX_TYPE_USHORT
                                                                       : PLX_TYPE_FLOAT;
    if (!plx_image_set_gen(image, format_of_channels(channels), type, spec.height, spec.width))
        return "out of memory";
    const auto pixel_bytes = static_cast<OIIO::stride_t>(channels * plx_image_type_size(type));
    bool done;
    {
        LibraryAllocations library;
        done = in->read_image(0, 0, 0, channels, oiio_type(type), image->data, pixel_bytes, image->stride);
    }
    // A reader may fill what it could not decode and still report success (a JPEG cut short
    // does): any error it recorded fails the read.
    std::string reason = in->geterror();
    if (!done || !reason.empty()) return reason.empty() ? "read failed" : reason;
    in->close();
    return {};
}

// A DPX file names itself in its header (100 bytes at offset 36), and the writer put there the
// temporary it was writing: the file is given the name it is written to be.
std::string name_dpx_file(const char *path, const char *temporary)
{
    std::FILE *file = std::fopen(temporary, "r+b");
    if (file == nullptr) return "cannot reopen the written file";
    char magic[4] = {}, name[100] = {};
    std::strncpy(name, path, sizeof name - 1);
    const bool dpx = std::fread(magic, 1, 4, file) == 4 &&
                     (std::memcmp(magic, "SDPX", 4) == 0 || std::memcmp(magic, "XPDS", 4) == 0);
    const bool written = !dpx || (std::fseek(file, 36, SEEK_SET) == 0 && std::fwrite(name, 1, sizeof name, file) == sizeof name);
    return std::fclose(file) == 0 && written ? std::string() : "cannot name the written file";
}

std::string write(const char *path, const char *temporary, const Plx_Image *image)
{
    auto out = OIIO::ImageOutput::create(path);
    if (!out) return OIIO::geterror();
    const int channels = static_cast<int>(plx_image_format_channels(image->format));
    OIIO::ImageSpec spec(image->width, image->height, channels, oiio_type(image->type));
    if (channels == 2) spec.alpha_channel = 1;
    if (channels == 4) spec.alpha_channel = 3;
    // PNG frames are review and proxy output: zlib's fastest level writes them three times
    // faster than the default for files about 15 % larger (OpenCV writes at this level too).
    spec.attribute("png:compressionLevel", 1);
    const auto pixel_bytes = static_cast<OIIO::stride_t>(channels * plx_image_type_size(image->type));
    if (!out->open(temporary, spec) ||
        !out->write_image(oiio_type(image->type), image->data, pixel_bytes, image->stride) || !out->close()) {
        std::string reason = out->geterror();
        return reason.empty() ? "write failed" : reason;
    }
    if (std::strcmp(out->format_name(), "dpx") == 0) return name_dpx_file(path, temporary);
    return {};
}

void set_threads(int threads)
{
    OIIO::attribute("threads", threads);
    OIIO::attribute("exr_threads", threads);
}

const OiioModule kModule = {plano_tool::kOiioModuleVersion, read, write, set_threads};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OiioModule *plano_oiio_module() { return &kModule; }
