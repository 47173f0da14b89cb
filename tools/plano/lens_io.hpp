// Lens files of `plano lens`: the straight lines a solve starts from, the solved camera, and
// the per-pixel displacements that carry a plate across the lens.
//
// Positions are the tool's continuous image coordinates (pixel (c, r) covers [c, c + 1) x
// [r, r + 1)). The camera's distortion acts on normalised coordinates x = (u - x0) / fx,
// y = (v - y0) / fy of an undistorted position (u, v) and gives the position the lens puts it
// at; removing distortion is the inverse.
#ifndef PLANO_TOOL_LENS_IO_HPP
#define PLANO_TOOL_LENS_IO_HPP

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "geometry.hpp"

namespace plano_tool {

// Image points that lie on straight lines of the world.
struct LineSet {
    int32_t width = 0, height = 0;  // 0 when the file does not say
    std::vector<std::vector<Point>> lines;
    bool grid = false;              // the lines are those of one evenly spaced grid
};

// A lines file: {"width": W, "height": H, "grid": false, "lines": [[[x, y], ...], ...]}; width,
// height and grid are optional. Points must be finite.
LineSet read_lines(const std::string &path);

// A solved lens: the plate size it was solved on, its camera and what the solve reported.
struct Lens {
    int32_t width = 0, height = 0;
    Plx_Camera camera{};
    nlohmann::ordered_json solve;  // written as it is; not needed to apply the lens
};

nlohmann::ordered_json lens_json(const Lens &lens);
// Refuses a camera type the tool does not know, a wrong number of coefficients, fields that
// are not finite or a zero focal length.
Lens read_lens(const std::string &path);
// The camera for plates of another size: scaled when the plates have the lens's proportions
// (a proxy or a full-resolution scan), refused otherwise.
Plx_Camera camera_for_plate(const Lens &lens, int32_t width, int32_t height, const std::string &what);

// The position the lens puts an undistorted position at (remove false), or the undistorted
// position of a distorted one (remove true); false where the camera cannot map it.
bool lens_map(const Plx_Camera &camera, bool remove, Point in, Point &out);

// RMS distance in pixels of the points, with the camera's distortion removed, from the
// total-least-squares line of each line's own points.
double straightness(const std::vector<std::vector<Point>> &lines, const Plx_Camera &camera);

// The displacement that carries each output pixel centre to the position it is sampled from:
// removing distortion from a plate (undistort) samples it where the lens put each undistorted
// position; adding it back (redistort) samples the undistorted plate where the distortion is
// undone. Built through the engine's 16-bit distortion maps (0.01 pixel steps); displacements
// beyond their range are computed directly. Pixels that have no source (past the point where
// the lens folds back) are marked.
struct Displacement {
    int32_t width = 0, height = 0;
    ImagePtr field;  // 2D vector field of floats, in pixels; far outside any plate where there is no source
};
Displacement build_displacement(const Plx_Camera &camera, int32_t width, int32_t height, bool redistort,
                                const ThreadHostInterface *host);

// The plate resampled through the displacement (bilinear; its format and type kept; pixels
// without a source are zero).
ImagePtr remap(const Plx_Image &plate, const Displacement &d, const ThreadHostInterface *host);

// The displacement as an ST map: RGB float, s = X / width, t = 1 - Y / height for the source
// position (X, Y) of each pixel (so s = (x + 0.5) / width for a pixel x that does not move),
// blue 0; pixels without a source hold s = t = -1.
ImagePtr st_map(const Displacement &d);

}  // namespace plano_tool

#endif
