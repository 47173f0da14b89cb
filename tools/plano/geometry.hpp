// Quadrilaterals of the tool: parsing, mapping by homographies, filling into bit masks.
//
// Positions are continuous image coordinates: pixel (c, r) covers [c, c + 1) x [r, r + 1), so
// its centre is (c + 0.5, r + 0.5), as in the projective warp. A quad's corners run around
// its boundary; the tool keeps the order the user gave (top-left, top-right, bottom-right,
// bottom-left is the natural one, and the one the insert command maps an image's corners to).
#ifndef PLANO_TOOL_GEOMETRY_HPP
#define PLANO_TOOL_GEOMETRY_HPP

#include <algorithm>
#include <array>
#include <string>

#include "tool.hpp"

namespace plano_tool {

struct Point {
    double x = 0, y = 0;
};
using Quad = std::array<Point, 4>;

// "x1,y1,x2,y2,x3,y3,x4,y4" (commas or blanks).
Quad parse_quad(const std::string &text);
// Refuses a quad with a corner outside a width x height image, a twisted or non-convex quad,
// or one that covers no pixel centre.
void check_quad(const Quad &quad, int32_t width, int32_t height);
// The rectangle around the set pixels of a bit mask; throws when it has none.
Quad quad_of_mask(const Plx_Image &mask);

Point map_through(const Plx_Matrix33 &H, Point p);
Quad map_through(const Plx_Matrix33 &H, const Quad &quad);
// A times B, and the inverse of A (throws when A is singular).
Plx_Matrix33 multiply(const Plx_Matrix33 &A, const Plx_Matrix33 &B);
Plx_Matrix33 inverse(const Plx_Matrix33 &A);
// H scaled so that its last entry is 1, the form files carry (left as it is when that entry
// is within 1e-12 of 0).
Plx_Matrix33 with_unit_h22(Plx_Matrix33 H);
// The homography taking each corner of `from` onto the same corner of `to`.
Plx_Matrix33 homography_between(const Quad &from, const Quad &to);
// The corners of a width x height image, top-left first, clockwise on screen.
Quad image_corners(double width, double height);

// A bit image of width x height with the pixels whose centres lie inside the quad set.
ImagePtr fill_quad(const Quad &quad, int32_t width, int32_t height);

// Rows of bit images, 32 pixels a word (pixel c is bit c % 32 of word c / 32).
// The bits of the word holding pixels [first, first + 32) that lie in [lo, hi).
inline uint32_t bits_between(int64_t first, int64_t lo, int64_t hi)
{
    const int64_t from = std::clamp<int64_t>(lo - first, 0, 32), to = std::clamp<int64_t>(hi - first, 0, 32);
    if (from >= to) return 0;
    const uint64_t run = ((uint64_t{1} << (to - from)) - 1) << from;
    return uint32_t(run);
}

// The 32 pixels of a row of `width` pixels from pixel `first` on, as a word; pixels outside
// the row read as clear.
inline uint32_t bits_from(const uint32_t *row, int32_t width, int64_t first)
{
    if (first >= width || first + 32 <= 0) return 0;
    const int64_t words = (int64_t{width} + 31) / 32;
    const int64_t w = first >= 0 ? first / 32 : -((31 - first) / 32);  // floor(first / 32)
    const uint32_t shift = uint32_t(first - 32 * w);
    const uint64_t lo = w >= 0 && w < words ? row[w] : 0, hi = w + 1 >= 0 && w + 1 < words ? row[w + 1] : 0;
    const uint32_t v = uint32_t(((hi << 32) | lo) >> shift);
    return v & bits_between(first, 0, width);
}

// Sets pixels [c0, c1) of a row.
void set_bit_run(uint32_t *row, int32_t c0, int32_t c1);
// Signed distance from p to the quad's boundary: positive inside.
double distance_inside(const Quad &quad, Point p);

}  // namespace plano_tool

#endif
