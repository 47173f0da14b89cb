// Quadrilaterals: parsing, checks, homographies and filling.
#include "geometry.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace plano_tool {

Quad parse_quad(const std::string &text)
{
    std::string spaced = text;
    // Commas become blanks, so both separators parse alike.
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::istringstream in(spaced);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    // Without eof, a token that is not a number stopped the reading early. For example, "1,2,x"
    // yields two values and is refused.
    if (!in.eof() || v.size() != 8 ||
        !std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); }))
        throw ToolError("quad '" + text + "' is not eight numbers x1,y1,x2,y2,x3,y3,x4,y4");
    Quad q;
    // Values pair in order: corner i is (v[2i], v[2i+1]).
    for (int i = 0; i < 4; ++i) q[i] = {v[2 * i], v[2 * i + 1]};
    return q;
}

void check_quad(const Quad &quad, int32_t width, int32_t height)
{
    for (int i = 0; i < 4; ++i) {
        const Point &p = quad[i];
        // Written as a negation so that a NaN corner fails too. A corner exactly on the far edge
        // (x == width) is allowed, since positions are continuous.
        if (!(p.x >= 0 && p.y >= 0 && p.x <= width && p.y <= height)) {
            std::ostringstream s;
            s << "quad corner " << i + 1 << " (" << p.x << ", " << p.y << ") lies outside the " << width
              << "x" << height << " image";
            throw ToolError(s.str());
        }
    }
    // The library's twist test takes corners in the unit square's order, not around the edge.
    if (bCornerPointsTwisted(float(quad[0].x), float(quad[0].y), float(quad[1].x), float(quad[1].y),
                             float(quad[3].x), float(quad[3].y), float(quad[2].x), float(quad[2].y)))
        throw ToolError("quad corners are twisted or not convex (give them around the edge)");
    // Coverage is counted on the filled mask, so it counts pixel centres inside the quad, not its
    // area.
    ImagePtr mask = fill_quad(quad, width, height);
    if (plx_image_bit_count(mask.get()) < 16) throw ToolError("quad covers fewer than 16 pixels");
}

Quad quad_of_mask(const Plx_Image &mask)
{
    Plx_Window w;
    check(plx_image_get_active_subwindow_b(&mask, &w), "mask");
    // An empty active window means no bit is set.
    if (w.width == 0 || w.height == 0) throw ToolError("the mask image has no set pixels");
    // The window covers pixels x to x + width - 1, so the right and bottom edges at x + width
    // enclose whole pixels. Corners run top-left, top-right, bottom-right, bottom-left.
    double x0 = w.x, y0 = w.y, x1 = w.x + w.width, y1 = w.y + w.height;
    return Quad{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

Point map_through(const Plx_Matrix33 &H, Point p)
{
    double x = H.m[0][0] * p.x + H.m[0][1] * p.y + H.m[0][2];
    double y = H.m[1][0] * p.x + H.m[1][1] * p.y + H.m[1][2];
    double w = H.m[2][0] * p.x + H.m[2][1] * p.y + H.m[2][2];
    return {x / w, y / w};
}

Quad map_through(const Plx_Matrix33 &H, const Quad &quad)
{
    Quad out;
    for (int i = 0; i < 4; ++i) out[i] = map_through(H, quad[i]);
    return out;
}

Plx_Matrix33 multiply(const Plx_Matrix33 &A, const Plx_Matrix33 &B)
{
    Plx_Matrix33 AB;
    plx_mat33_rmultm33_s(&A, &B, &AB);
    return AB;
}

Plx_Matrix33 inverse(const Plx_Matrix33 &A)
{
    Plx_Matrix33 inverted;
    check(plx_mat33_invert_s(&A, &inverted), "homography inverse");
    return inverted;
}

Plx_Matrix33 with_unit_h22(Plx_Matrix33 H)
{
    // Scaling a homography does not change the mapping. For example, h22 = 2 halves every entry
    // and leaves the points it maps where they were.
    const double h22 = H.m[2][2];
    if (std::fabs(h22) > 1e-12)
        for (auto &row : H.m)
            for (double &v : row) v /= h22;
    return H;
}

Plx_Matrix33 homography_between(const Quad &from, const Quad &to)
{
    // bTex2Scene takes corners in the unit square's order: 1, 2, 4, 3 around the edge.
    static const int order[4] = {0, 1, 3, 2};
    Plx_Vector3 scene[4], texture[4];
    for (int i = 0; i < 4; ++i) {
        // The quad's corners TL, TR, BR, BL are passed as TL, TR, BL, BR, with w = 1. `to` is the
        // scene side and `from` is the texture side.
        scene[i] = {to[order[i]].x, to[order[i]].y, 1.0};
        texture[i] = {from[order[i]].x, from[order[i]].y, 1.0};
    }
    Plx_Matrix33 H;
    check(bTex2Scene(scene, texture, nullptr, nullptr, &H), "corner pin");
    return H;
}

Quad image_corners(double width, double height)
{
    return Quad{Point{0, 0}, Point{width, 0}, Point{width, height}, Point{0, height}};
}

ImagePtr fill_quad(const Quad &quad, int32_t width, int32_t height)
{
    ImagePtr mask = make_image(PLX_FORMAT_GREY, PLX_TYPE_BIT, height, width);
    check(plx_image_fill_zero(mask.get()), "mask");
    // Starts inverted, so the loop narrows the rows to the quad's vertical extent.
    double top = height, bottom = 0;
    for (const Point &p : quad) {
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    // Clamped as doubles first: corners may lie far outside (or be NaN after a bad mapping).
    auto clamp_to = [](double v, double hi) { return v >= 0 ? (v <= hi ? v : hi) : 0.0; };
    // For example, top 10.2 and bottom 20.7 give rows floor(9.7) = 9 through ceil(20.7) = 21. A
    // row whose centre misses the quad finds no crossings.
    int32_t r0 = static_cast<int32_t>(clamp_to(std::floor(top - 0.5), height));
    int32_t r1 = static_cast<int32_t>(clamp_to(std::ceil(bottom), height - 1));
    std::vector<double> xs;
    for (int32_t r = r0; r <= r1; ++r) {
        // Edges crossing the row's centre line, half-open in y so a shared vertex counts once.
        double y = r + 0.5;
        xs.clear();
        for (int i = 0; i < 4; ++i) {
            Point a = quad[i], b = quad[(i + 1) % 4];
            // Skips edges with both ends on the same side of y, horizontal edges included, so the
            // division below never has b.y == a.y.
            if ((a.y <= y) == (b.y <= y)) continue;
            xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
        }
        // Sorted crossings pair into spans. A convex quad gives zero or two per row.
        std::sort(xs.begin(), xs.end());
        auto *row = static_cast<uint32_t *>(plx_image_row(mask.get(), r));
        for (size_t k = 0; k + 1 < xs.size(); k += 2) {
            // Pixels whose centre c + 0.5 lies in [xs[k], xs[k + 1]).
            double from = std::ceil(xs[k] - 0.5), to = std::ceil(xs[k + 1] - 0.5);
            int32_t c0 = static_cast<int32_t>(clamp_to(from, width));
            int32_t c1 = static_cast<int32_t>(clamp_to(to, width));
            set_bit_run(row, c0, c1);
        }
    }
    return mask;
}

void set_bit_run(uint32_t *row, int32_t c0, int32_t c1)
{
    // Visits the words from c0 / 32 to (c1 - 1) / 32 and ORs in each word's share. For c0 = 30 and
    // c1 = 34, word 0 gets bits 30 and 31, and word 1 gets bits 0 and 1. An empty run touches
    // nothing.
    for (int32_t w = c0 >> 5; c0 < c1 && w <= (c1 - 1) >> 5; ++w) row[w] |= bits_between(int64_t{w} * 32, c0, c1);
}

double distance_inside(const Quad &quad, Point p)
{
    // Signed area fixes the orientation, so "inside" is the same side of every edge.
    double area = 0;
    for (int i = 0; i < 4; ++i) {
        const Point &a = quad[i], &b = quad[(i + 1) % 4];
        area += a.x * b.y - b.x * a.y;
    }
    // The shoelace sum is twice the signed area. The natural corner order, with y down, gives a
    // positive sum: for a w x h rectangle it is 2wh. Along its top edge, side = w * (p.y - a.y),
    // which is positive below that edge.
    double orientation = area >= 0 ? 1.0 : -1.0;
    double d = INFINITY;
    for (int i = 0; i < 4; ++i) {
        const Point &a = quad[i], &b = quad[(i + 1) % 4];
        double ex = b.x - a.x, ey = b.y - a.y, len = std::hypot(ex, ey);
        // A repeated corner makes a zero-length edge, which is skipped.
        if (len == 0) continue;
        double side = orientation * (ex * (p.y - a.y) - ey * (p.x - a.x)) / len;
        // The smallest signed distance to any edge's line, negative once p is outside some edge.
        // When every edge has zero length, the result stays infinite.
        d = std::min(d, side);
    }
    return d;
}

}  // namespace plano_tool
