// Printed checkerboards found in images by OpenCV's corner detector, whose rows and columns of
// corners are straight lines of the world.
#ifndef PLANO_TOOL_CHECKERBOARD_HPP
#define PLANO_TOOL_CHECKERBOARD_HPP

#include <vector>

#include "geometry.hpp"

namespace plano_tool {

// Throws ToolError when the tool was built without OpenCV.
void require_checkerboard_detector();

// The inner corners of a board of columns x rows inner corners in the image, row by row
// (columns points each), in the tool's image coordinates; empty when the board is not found.
// Throws ToolError without OpenCV.
std::vector<Point> find_checkerboard(const Plx_Image &image, int columns, int rows);

}  // namespace plano_tool

#endif
