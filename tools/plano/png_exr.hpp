// PNG and OpenEXR plates read by the tool itself, through libpng and OpenEXR, so that the
// commands that only read plates never load OpenImageIO (see oiio_module.hpp).
#ifndef PLANO_TOOL_PNG_EXR_HPP
#define PLANO_TOOL_PNG_EXR_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool.hpp"

namespace plano_tool {

// Reads the file into the image as read_image_into does when it is a PNG or an OpenEXR file of
// a kind read here: PNG of 8 or 16 bits, grey or RGB, without transparency; OpenEXR of half or
// float R, G, B (and A) or Y channels whose data window is the display window. False, with
// nothing read, for any other file, which OpenImageIO then reads; throws ToolError when a
// file of such a kind is damaged.
bool read_png_or_exr(const std::string &path, Plx_Image &image, bool colour_only);

// True when `path` is an OpenEXR file of channels the tool reads, all of them (alpha too) half
// floats, as most plates are: what is made of it is then written as half floats too.
bool exr_stored_as_half(const std::string &path);

// Floats narrowed to half floats as OpenEXR narrows them: to the nearest, ties to even, too
// large to infinity, a NaN to a NaN with the top bits of its payload.
uint16_t float_to_half(float f);
void narrow_to_halves(const float *from, uint16_t *to, size_t n);

// Threads the OpenEXR decoder may use for one file; 0 is one per core.
void set_exr_threads(uint32_t threads);
// Files read later on the calling thread are decoded on it alone: for the threads that read
// several frames at once, where threads of each file's own would only contend with them.
void decode_exr_on_this_thread();

// For the tests: files read so far by the tool's own decoders rather than libpng or OpenEXR,
// and the widening of half floats they use where the processor has no F16C.
uint64_t files_decoded_here();
float half_to_float(uint16_t bits);

}  // namespace plano_tool

#endif
