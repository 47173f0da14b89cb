// PNG and OpenEXR frames written by the tool itself: the commands that write plates
// (stabilise, proxies, mattes, inserts) then neither load OpenImageIO nor wait on zlib, which
// took three quarters of a float EXR render.
#ifndef PLANO_TOOL_IMAGE_WRITE_HPP
#define PLANO_TOOL_IMAGE_WRITE_HPP

#include <string>

#include "tool.hpp"

namespace plano_tool {

// Writes the image to `file` as a PNG when it is 8 or 16-bit grey or RGB; false, with nothing
// written, for any other image. Throws ToolError when the file cannot be written, naming
// `shown` (the output that `file`, a temporary, becomes), or `file` when that is empty.
bool write_png(const std::string &file, const Plx_Image &image, const std::string &shown = {});

// Writes the image to `file` as an OpenEXR file when it is float grey (channel Y), RGB or
// RGBA: a scanline file of 32-bit float channels (half floats when `half`), zip coded in
// blocks of 16 lines, as OpenImageIO writes such images. False, with nothing written, for any
// other image. Throws ToolError as write_png does.
bool write_exr(const std::string &file, const Plx_Image &image, bool half = false, const std::string &shown = {});

}  // namespace plano_tool

#endif
