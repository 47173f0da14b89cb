// Roto shapes for `plano matte` and `plano overlay`: the shape file, keyframes, shapes carried
// by a planar track, and shapes rendered into outlines.
//
// A shape is an X-spline or a Bezier curve with a feather width per control point. Its control
// points may be keyed at frames; between keys every number of a point moves linearly, before
// the first key and after the last the nearest key holds. Positions are pixels of the frame
// (of the track's reference frame for shapes that follow a track).
#ifndef PLANO_TOOL_SHAPES_HPP
#define PLANO_TOOL_SHAPES_HPP

#include <memory>
#include <string>
#include <vector>

#include "geometry.hpp"

namespace plano_tool {

enum class CurveType { xspline, bezier };
// How a shape meets the matte of the shapes before it (m) with its own (s):
// add min(1, m + s), subtract m (1 - s), intersect m s.
enum class Combine { add, subtract, intersect };

struct ShapePoint {
    Point at;
    double shape = 0;  // X-splines: 0 passes through the point with a corner, 1 is smoothest
    double width = 0;  // feather: the full width of the soft edge across the outline, pixels
    Point in, out;     // Bezier curves: the handles, relative to the point
};

struct ShapeKey {
    int frame = 0;
    std::vector<ShapePoint> points;
};

struct Shape {
    std::string name;
    std::string label;  // how messages name it: "shape 'door'", or "shape 3" for an unnamed third
    CurveType type = CurveType::xspline;
    bool closed = true;
    Combine mode = Combine::add;
    bool tracked = true;         // moved by the track when one is given
    std::vector<ShapeKey> keys;  // ascending frames; an unkeyed shape has one key
};

// The shapes of a shape file, in file order. Anything a writer of the documented format would
// not write (a wrong type, a missing or unknown field, a number that is not finite or out of
// range, keys at one frame twice or with different numbers of points, too few points for the
// curve) is refused with a message naming the shape and the field.
std::vector<Shape> read_shapes(const std::string &path);

// Every shape's control points at a frame: keys interpolated, and moved by the homography
// (reference-frame pixels to this frame's; null: none) for the shapes that follow the track.
// Throws when the homography sends a point past the horizon or out of reach.
std::vector<std::vector<ShapePoint>> shapes_at(const std::vector<Shape> &shapes, int frame,
                                               const Plx_Matrix33 *homography);

// How finely curves are rendered: the step factor a and the maximum step b in pixels of the
// engine's curve renderer (each span is cut into pieces of at most a fifth of it, finer where
// it bends, and never longer than about b pixels).
struct CurveSteps {
    double factor = 1, maximum = 2;
};

struct PolygonDeleter {
    void operator()(Polygon2D *polygon) const noexcept { vPolygon2DDelete(polygon); }
};
using PolygonPtr = std::unique_ptr<Polygon2D, PolygonDeleter>;

// The shape's curve through the points as a polygon in pixels, ready for the feathered fill:
// its feather centred on the outline (edge sense 1), each point's width half the feather,
// which is first raised to 1 pixel so that every edge is anti-aliased. Open curves stay open.
PolygonPtr render_outline(const Shape &shape, const std::vector<ShapePoint> &points, const CurveSteps &steps);

// Closes an open outline by the straight edge from its last point back to its first, which is
// how an open shape bounds an area; the closing edge is feathered like the others.
void close_outline(Polygon2D &outline);

}  // namespace plano_tool

#endif
