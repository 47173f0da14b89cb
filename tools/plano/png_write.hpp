// PNG frames written by the tool itself: the commands that write PNG plates (stabilise,
// proxies, mattes) then neither load OpenImageIO nor wait on zlib.
#ifndef PLANO_TOOL_PNG_WRITE_HPP
#define PLANO_TOOL_PNG_WRITE_HPP

#include <string>

#include "tool.hpp"

namespace plano_tool {

// Writes the image to `file` as a PNG when it is 8 or 16-bit grey or RGB; false, with nothing
// written, for any other image. Throws ToolError when the file
// cannot be written.
bool write_png(const std::string &file, const Plx_Image &image);

}  // namespace plano_tool

#endif
