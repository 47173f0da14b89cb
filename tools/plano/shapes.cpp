// The shape file, keyframes, shapes moved by a track, and curves rendered into polygons.
#include "shapes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "track_io.hpp"

namespace plano_tool {

using nlohmann::json;

namespace {

// No shot has points a million pixels out or feathers wider than this; the renderer's
// single-precision polygons and its step rule are not meant for them either.
constexpr double kFarthest = 1e6;
constexpr double kWidest = 10000;
constexpr size_t kMostPoints = 100000;
// Drops the repeated ends of neighbouring curve pieces, and points closer than a fifth of a
// pixel (position and width together) to the one before.
constexpr float kDistanceThreshold = 0.2f;

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const noexcept
    {
        Free(p);
    }
};

std::string text(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

// Messages read "<where>: <field> <what is wrong>", where names the shape, key and point.
const json &field(const json &j, const char *name, const std::string &where)
{
    auto it = j.find(name);
    if (it == j.end()) throw ToolError(where + ": " + name + " is missing");
    return *it;
}

// A misspelt field would otherwise be passed over in silence, and its default used.
void only_fields(const json &j, std::initializer_list<const char *> known, const std::string &where)
{
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::none_of(known.begin(), known.end(), [&](const char *k) { return it.key() == k; }))
            throw ToolError(where + ": unknown field '" + it.key() + "'");
}

double number_in(const json &j, const std::string &what, double lo, double hi)
{
    const double v = number_from(j, what);
    if (v < lo || v > hi) throw ToolError(what + " " + text(v) + " is outside " + text(lo) + " to " + text(hi));
    return v;
}

bool flag_from(const json &j, const std::string &what)
{
    if (!j.is_boolean()) throw ToolError(what + " is not true or false");
    return j.get<bool>();
}

// The index of the word j holds among the choices.
size_t choice_from(const json &j, const std::string &what, std::initializer_list<const char *> choices)
{
    std::string all;
    for (const char *c : choices) all += std::string(all.empty() ? "" : ", ") + c;
    if (!j.is_string()) throw ToolError(what + " is not one of " + all);
    const std::string word = j.get<std::string>();
    for (size_t i = 0; i < choices.size(); ++i)
        if (word == choices.begin()[i]) return i;
    throw ToolError(what + " '" + word + "' is not one of " + all);
}

Point handle_from(const json &j, const std::string &what)
{
    if (!j.is_array() || j.size() != 2) throw ToolError(what + " is not [dx, dy]");
    return {number_in(j[0], what, -kFarthest, kFarthest), number_in(j[1], what, -kFarthest, kFarthest)};
}

ShapePoint read_point(const json &j, CurveType type, const std::string &where)
{
    if (!j.is_object()) throw ToolError(where + " is not an object");
    if (type == CurveType::xspline) only_fields(j, {"x", "y", "shape", "width"}, where);
    else only_fields(j, {"x", "y", "in", "out", "width"}, where);
    ShapePoint p;
    p.at.x = number_in(field(j, "x", where), where + ": x", -kFarthest, kFarthest);
    p.at.y = number_in(field(j, "y", where), where + ": y", -kFarthest, kFarthest);
    if (j.contains("width")) p.width = number_in(j["width"], where + ": width", 0, kWidest);
    if (type == CurveType::xspline) {
        p.shape = number_in(field(j, "shape", where), where + ": shape", 0, 1);
    } else {
        if (j.contains("in")) p.in = handle_from(j["in"], where + ": in");
        if (j.contains("out")) p.out = handle_from(j["out"], where + ": out");
    }
    return p;
}

std::vector<ShapePoint> read_points(const json &j, const Shape &shape, const std::string &where)
{
    if (!j.is_array()) throw ToolError(where + ": points is not a list");
    // The renderer draws a closed X-spline from three points; any curve needs two to bound
    // anything.
    const size_t least = shape.closed && shape.type == CurveType::xspline ? 3 : 2;
    if (j.size() < least || j.size() > kMostPoints)
        throw ToolError(where + ": points has " + std::to_string(j.size()) + " points, a" +
                        (shape.closed ? " closed " : "n open ") +
                        (shape.type == CurveType::xspline ? "X-spline" : "Bezier curve") + " takes " +
                        std::to_string(least) + " to " + std::to_string(kMostPoints));
    std::vector<ShapePoint> points;
    for (size_t i = 0; i < j.size(); ++i)
        points.push_back(read_point(j[i], shape.type, where + " point " + std::to_string(i + 1)));
    return points;
}

std::vector<ShapeKey> read_keys(const json &j, const Shape &shape, const std::string &where)
{
    if (!j.is_array()) throw ToolError(where + ": keys is not a list of keys");
    if (j.empty()) throw ToolError(where + ": keys is empty");
    std::vector<ShapeKey> keys;
    for (size_t k = 0; k < j.size(); ++k) {
        std::string at = where + " key " + std::to_string(k + 1);
        if (!j[k].is_object()) throw ToolError(at + " is not an object");
        only_fields(j[k], {"frame", "points"}, at);
        ShapeKey key;
        key.frame = static_cast<int>(integer_from(field(j[k], "frame", at), at + ": frame", INT32_MIN, INT32_MAX));
        at = where + " key at frame " + std::to_string(key.frame);
        key.points = read_points(field(j[k], "points", at), shape, at);
        keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const ShapeKey &a, const ShapeKey &b) { return a.frame < b.frame; });
    for (size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].frame == keys[k - 1].frame)
            throw ToolError(where + ": keys: two keys at frame " + std::to_string(keys[k].frame));
        // Points are matched by their place in the list: a key with more or fewer has no
        // partner for some of them.
        if (keys[k].points.size() != keys[0].points.size())
            throw ToolError(where + " key at frame " + std::to_string(keys[k].frame) + ": points has " +
                            std::to_string(keys[k].points.size()) + " points, the key at frame " +
                            std::to_string(keys[0].frame) + " " + std::to_string(keys[0].points.size()));
    }
    return keys;
}

Shape read_shape(const json &j, size_t index)
{
    Shape s;
    s.label = "shape " + std::to_string(index + 1);
    if (!j.is_object()) throw ToolError(s.label + " is not an object");
    if (j.contains("name")) {
        if (!j["name"].is_string()) throw ToolError(s.label + ": name is not a string");
        s.name = j["name"].get<std::string>();
        if (!s.name.empty()) s.label = "shape '" + s.name + "'";
    }
    const std::string &where = s.label;
    only_fields(j, {"name", "type", "closed", "mode", "tracked", "points", "keys"}, where);
    s.type = choice_from(field(j, "type", where), where + ": type", {"xspline", "bezier"}) == 0 ? CurveType::xspline
                                                                                               : CurveType::bezier;
    if (j.contains("closed")) s.closed = flag_from(j["closed"], where + ": closed");
    if (j.contains("mode"))
        s.mode = static_cast<Combine>(choice_from(j["mode"], where + ": mode", {"add", "subtract", "intersect"}));
    if (j.contains("tracked")) s.tracked = flag_from(j["tracked"], where + ": tracked");
    if (j.contains("points") == j.contains("keys"))
        throw ToolError(where + ": give points or keys" + (j.contains("points") ? ", not both" : ""));
    if (j.contains("points")) s.keys = {ShapeKey{0, read_points(j["points"], s, where)}};
    else s.keys = read_keys(j["keys"], s, where);
    return s;
}

std::vector<ShapePoint> keyed_points(const Shape &shape, int frame)
{
    const std::vector<ShapeKey> &keys = shape.keys;
    if (frame <= keys.front().frame) return keys.front().points;
    if (frame >= keys.back().frame) return keys.back().points;
    auto after = std::upper_bound(keys.begin(), keys.end(), frame,
                                  [](int f, const ShapeKey &k) { return f < k.frame; });
    const ShapeKey &a = *(after - 1), &b = *after;
    const double t = (double(frame) - a.frame) / (double(b.frame) - a.frame);
    auto mix = [t](double u, double v) { return u + t * (v - u); };
    auto mix_point = [&](Point u, Point v) { return Point{mix(u.x, v.x), mix(u.y, v.y)}; };
    std::vector<ShapePoint> points(a.points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const ShapePoint &p = a.points[i], &q = b.points[i];
        points[i] = {mix_point(p.at, q.at), mix(p.shape, q.shape), mix(p.width, q.width), mix_point(p.in, q.in),
                     mix_point(p.out, q.out)};
    }
    return points;
}

// The points moved by H; handles move with their tips. A feather keeps its width on the
// tracked plane: it is scaled by the local scale of the map at its point, the square root of
// the Jacobian's determinant, det(H) / w^3.
void move_points(std::vector<ShapePoint> &points, const Plx_Matrix33 &H, const std::string &where)
{
    const double sign = H.m[2][2] < 0 ? -1.0 : 1.0;  // H and -H are one map
    const double det = plx_mat33_det_s(&H);
    auto move = [&](Point p, size_t i, double *w_out) {
        const double w = sign * (H.m[2][0] * p.x + H.m[2][1] * p.y + H.m[2][2]);
        const Point q = map_through(H, p);
        if (!(w > 0) || !(std::fabs(q.x) <= kFarthest && std::fabs(q.y) <= kFarthest))
            throw ToolError(where + ": the track's homography sends point " + std::to_string(i + 1) +
                            (w > 0 ? " out of reach" : " past the horizon"));
        if (w_out != nullptr) *w_out = w;
        return q;
    };
    for (size_t i = 0; i < points.size(); ++i) {
        ShapePoint &p = points[i];
        double w = 1;
        const Point at = move(p.at, i, &w);
        const Point in = move(Point{p.at.x + p.in.x, p.at.y + p.in.y}, i, nullptr);
        const Point out = move(Point{p.at.x + p.out.x, p.at.y + p.out.y}, i, nullptr);
        p.in = {in.x - at.x, in.y - at.y};
        p.out = {out.x - at.x, out.y - at.y};
        p.at = at;
        p.width = std::min(p.width * std::sqrt(std::fabs(det / (w * w * w))), kWidest);
    }
}

double half_feather(double width) { return std::max(width, 1.0) / 2; }

// The Bezier renderer leaves every width 0: each polygon point takes the width between its
// span's two ends at its curve parameter T (span k of n covers T from k/n to (k+1)/n).
void set_bezier_widths(Polygon2D &polygon, const std::vector<ShapePoint> &points, uint32_t spans, bool closed)
{
    float previous = 0;
    for (Polygon2DEdge *e = polygon.head; e != nullptr; e = e->next) {
        double T = e->start_t;
        // T wraps at 1: on an open curve the last point's 1 may come back as 0.
        if (!closed && e != polygon.head && e->start_t < previous) T = 1;
        previous = e->start_t;
        const double s = std::clamp(T, 0.0, 1.0) * spans;
        const uint32_t k = std::min(static_cast<uint32_t>(s), spans - 1);
        const double f = s - k;
        e->start_width = static_cast<float>((1 - f) * half_feather(points[k].width) +
                                            f * half_feather(points[(k + 1) % points.size()].width));
    }
    for (Polygon2DEdge *e = polygon.head; e != nullptr; e = e->next)
        e->end_width = (e->next != nullptr ? e->next : polygon.head)->start_width;
}

}  // namespace

std::vector<Shape> read_shapes(const std::string &path)
{
    const std::string content = read_text_file(path, kMaxTextBytes);
    std::vector<Shape> shapes;
    try {
        const json j = json::parse(content);
        if (!j.is_object()) throw ToolError("not a JSON object");
        only_fields(j, {"shapes"}, "top level");
        const json &list = field(j, "shapes", "top level");
        if (!list.is_array()) throw ToolError("shapes is not a list of shapes");
        if (list.empty()) throw ToolError("shapes is empty");
        for (size_t i = 0; i < list.size(); ++i) shapes.push_back(read_shape(list[i], i));
    } catch (const json::exception &e) {
        throw ToolError("'" + path + "' is not a shape file: " + one_line(e.what()));
    } catch (const ToolError &e) {
        throw ToolError("'" + path + "': " + e.what());
    }
    return shapes;
}

std::vector<std::vector<ShapePoint>> shapes_at(const std::vector<Shape> &shapes, int frame,
                                               const Plx_Matrix33 *homography)
{
    std::vector<std::vector<ShapePoint>> out;
    out.reserve(shapes.size());
    for (const Shape &shape : shapes) {
        out.push_back(keyed_points(shape, frame));
        if (homography != nullptr && shape.tracked)
            move_points(out.back(), *homography, shape.label + " at frame " + std::to_string(frame));
    }
    return out;
}

PolygonPtr render_outline(const Shape &shape, const std::vector<ShapePoint> &points, const CurveSteps &steps)
{
    const std::string what = shape.label + ": cannot render the curve";
    PolygonPtr polygon(pPolygon2DNew());
    if (!polygon) throw ToolError(what + ": " + library_reason());
    vPolygon2DSetDistanceThreshold(polygon.get(), kDistanceThreshold);
    vPolygon2DSetEdgeSense(polygon.get(), 1);
    const auto n = static_cast<uint32_t>(points.size());
    if (shape.type == CurveType::xspline) {
        std::unique_ptr<XSpline, FreeWith<vXSplineFree>> curve(pXSplineAlloc(n));
        if (!curve) throw ToolError(what + ": " + library_reason());
        curve->open = shape.closed ? 0 : 1;
        for (uint32_t i = 0; i < n; ++i) {
            const double at[2] = {points[i].at.x, points[i].at.y};
            check(bXSplineFillControlPoint(&curve->control_points[i], at, points[i].shape, i,
                                           half_feather(points[i].width), 1.0, nullptr),
                  what);
        }
        check(bXSplineRender(curve.get(), steps.factor, steps.maximum, nullptr, 1u, polygon.get()), what);
        return polygon;
    }
    // Span k runs from point k, leaving along its out handle, to point k + 1, arriving along
    // that point's in handle.
    const uint32_t spans = shape.closed ? n : n - 1;
    std::unique_ptr<BezierCurve, FreeWith<vBezierCurveFree>> curve(pBezierCurveAlloc(spans));
    if (!curve) throw ToolError(what + ": " + library_reason());
    curve->open = shape.closed ? 0 : 1;
    for (uint32_t k = 0; k < spans; ++k) {
        const ShapePoint &a = points[k], &b = points[(k + 1) % n];
        const double start[2] = {a.at.x, a.at.y}, end[2] = {b.at.x, b.at.y};
        const double out[2] = {a.out.x, a.out.y}, in[2] = {b.in.x, b.in.y};
        check(bBezierCurveFillSpan(&curve->spans[k], start, end, out, in, k, (k + 1) % n), what);
    }
    check(bBezierCurveRender(curve.get(), steps.factor, steps.maximum, nullptr, 1u, polygon.get()), what);
    set_bezier_widths(*polygon, points, spans, shape.closed);
    // The renderer closes every Bezier curve; an open one loses that closing edge again.
    if (!shape.closed) check(bPolygon2DFinishOpen(polygon.get()), what);
    return polygon;
}

void close_outline(Polygon2D &outline)
{
    if (outline.head == nullptr) return;
    const Polygon2DEdge &tail = *outline.tail;
    if (tail.end_x == outline.head->x && tail.end_y == outline.head->y) return;
    // The last point is added again to start the closing edge; the threshold would drop it.
    vPolygon2DSetDistanceThreshold(&outline, 0);
    check(bPolygon2DAddWidePointWithT(&outline, tail.end_y, tail.end_x, tail.end_width, tail.end_t), "outline");
    check(bPolygon2DClose(&outline), "outline");
}

}  // namespace plano_tool
