// The interface of the tool's OpenImageIO module. OpenImageIO brings some 260 shared
// libraries whose loading costs a fifth of a second: the tool reads the common plate formats
// itself and loads the module, and with it OpenImageIO, only for other files and for writing.
#ifndef PLANO_TOOL_OIIO_MODULE_HPP
#define PLANO_TOOL_OIIO_MODULE_HPP

#include <cstdint>
#include <string>

#include "pellux/image.h"

namespace plano_tool {

// Raised whenever the table below changes, so that a stale module is refused.
constexpr int kOiioModuleVersion = 1;

// What the module offers. Each function returns an empty string on success, else the reason.
struct OiioModule {
    int version;
    // Reads an image as read_image_into does (the pixel block is reused when large enough),
    // refusing more than max_pixels pixels before allocating.
    std::string (*read)(const char *path, Plx_Image *image, bool colour_only, int64_t max_pixels);
    // Writes an unsigned char, unsigned short or float image of 1 to 4 channels (grey to
    // RGBA) to `temporary` in the format `path`'s extension names.
    std::string (*write)(const char *path, const char *temporary, const Plx_Image *image);
    // Threads a decoder or encoder may use for one file; 0 is one per core.
    void (*set_threads)(int threads);
};

// A pixel count in millions, rounded, as people read it (2^27 is 134 million).
inline std::string millions(int64_t pixels) { return std::to_string((pixels + 500000) / 1000000) + " million"; }

// Why an image of width x height is refused, beyond max_pixels pixels.
inline std::string too_many_pixels(int64_t width, int64_t height, int64_t max_pixels)
{
    return std::to_string(width) + "x" + std::to_string(height) + " is more than the " + millions(max_pixels) +
           " pixels an image may have";
}

// The file the module is built as, beside the plano executable.
constexpr const char *kOiioModuleFile = "plano-oiio.so";
// The module's one exported symbol: returns its table.
constexpr const char *kOiioModuleSymbol = "plano_oiio_module";

}  // namespace plano_tool

#endif
