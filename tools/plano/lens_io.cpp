// Lens files and the displacements of `plano lens`.
#include "lens_io.hpp"

#include <algorithm>
#include <cmath>

#include "files.hpp"
#include "track_io.hpp"

namespace plano_tool {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Pairs an engine camera type with the name it has in a lens file and the number of k coefficients
// that type reads and writes.
struct CameraKind {
    Plx_CameraType type;
    const char *name;
    int coefficients;
};
// Both reading and writing go through this table, and the list of names in read_lens's error
// message repeats it, so a kind added here must be added there too.
const CameraKind kCameraKinds[] = {
    {PLX_LINEAR_CAMERA, "linear", 0},         {PLX_RADIAL_CAMERA_1, "radial-1", 1},
    {PLX_RADIAL_CAMERA_2, "radial-2", 2},     {PLX_RADIAL_CAMERA_3, "radial-3", 3},
    {PLX_INV_RADIAL_CAMERA, "inverse-radial", 1}, {PLX_XY_DISTORTION_CAMERA, "xy", 4},
};

// A linear search of the table; a camera type that is not in it throws, so lens_json refuses to
// write it.
const CameraKind &kind_of(int32_t type)
{
    for (const CameraKind &k : kCameraKinds)
        if (k.type == type) return k;
    throw ToolError("camera type " + std::to_string(type) + " cannot be written to a lens file");
}

// Takes exactly two elements, each read through number_from with the same label, so the error
// names the line the point belongs to.
Point point_from(const json &p, const std::string &what)
{
    if (!p.is_array() || p.size() != 2) throw ToolError(what + " is not an [x, y] pair");
    return {number_from(p[0], what), number_from(p[1], what)};
}

// Where the map leaves a pixel's source: far enough outside any plate that the warp samples
// nothing there.
constexpr float kNoSource = -1e7f;

}  // namespace

// Any JSON or ToolError failure is thrown again with the path in front. Width and height come as a
// pair, and their product is checked in 64 bits: 70000 x 70000 is 4.9e9, which is past INT32_MAX
// but still compared correctly against kMaxImagePixels.
LineSet read_lines(const std::string &path)
{
    const std::string text = read_text_file(path, kMaxTextBytes);
    LineSet set;
    try {
        const json j = json::parse(text);
        if (!j.is_object()) throw ToolError("not a JSON object");
        if (j.contains("width") != j.contains("height")) throw ToolError("give both width and height, or neither");
        if (j.contains("width")) {
            set.width = static_cast<int32_t>(integer_from(j["width"], "width", 1, INT32_MAX));
            set.height = static_cast<int32_t>(integer_from(j["height"], "height", 1, INT32_MAX));
            if (int64_t{set.width} * set.height > kMaxImagePixels) throw ToolError("image size is too large");
        }
        if (j.contains("grid")) {
            if (!j["grid"].is_boolean()) throw ToolError("grid is not true or false");
            set.grid = j["grid"].get<bool>();
        }
        // at() throws a json exception when "lines" is missing, and the catch below reports it as
        // "not a lines file".
        const json &lines = j.at("lines");
        if (!lines.is_array()) throw ToolError("lines is not a list");
        // Lines are numbered from 1 in messages. The number of points in a line is not checked
        // here.
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string what = "line " + std::to_string(i + 1);
            if (!lines[i].is_array()) throw ToolError(what + " is not a list of points");
            std::vector<Point> line;
            for (const json &p : lines[i]) line.push_back(point_from(p, what + " point"));
            set.lines.push_back(std::move(line));
        }
    } catch (const json::exception &e) {
        throw ToolError("'" + path + "' is not a lines file: " + one_line(e.what()));
    } catch (const ToolError &e) {
        throw ToolError("'" + path + "' is not a lines file: " + e.what());
    }
    return set;
}

// ordered_json keeps the keys in the order they are set, so the file reads type, fx, fy, x0, y0,
// skew, zh, k. Only the kind's own coefficients are written: for radial-2 that is k[0] and k[1].
// "solve" is left out when it is null.
ordered_json lens_json(const Lens &lens)
{
    const Plx_Camera &c = lens.camera;
    const CameraKind &kind = kind_of(c.type);
    ordered_json camera;
    camera["type"] = kind.name;
    camera["fx"] = c.fx;
    camera["fy"] = c.fy;
    camera["x0"] = c.x0;
    camera["y0"] = c.y0;
    camera["skew"] = c.skew;
    camera["zh"] = c.zh;
    camera["k"] = std::vector<double>(c.k, c.k + kind.coefficients);
    ordered_json j;
    j["width"] = lens.width;
    j["height"] = lens.height;
    j["camera"] = camera;
    if (!lens.solve.is_null()) j["solve"] = lens.solve;
    return j;
}

// Skew defaults to 0 and zh to 1 when absent. The k array must have exactly the kind's number of
// coefficients. The zero test comes after every field is read, and plx_camera_internalize runs on
// the assembled camera, with its failure reported through library_reason.
Lens read_lens(const std::string &path)
{
    const std::string text = read_text_file(path, kMaxTextBytes);
    Lens lens;
    try {
        const json j = json::parse(text);
        if (!j.is_object()) throw ToolError("not a JSON object");
        lens.width = static_cast<int32_t>(integer_from(j.at("width"), "width", 1, INT32_MAX));
        lens.height = static_cast<int32_t>(integer_from(j.at("height"), "height", 1, INT32_MAX));
        const json &jc = j.at("camera");
        if (!jc.is_object()) throw ToolError("camera is not an object");
        const std::string name = jc.at("type").get<std::string>();
        const CameraKind *kind = nullptr;
        // No break: names in the table are distinct, so at most one entry matches.
        for (const CameraKind &k : kCameraKinds)
            if (name == k.name) kind = &k;
        if (kind == nullptr)
            throw ToolError("unknown camera type '" + name + "' (linear, radial-1, radial-2, radial-3, inverse-radial, xy)");
        Plx_Camera &c = lens.camera;
        c.type = kind->type;
        c.fx = number_from(jc.at("fx"), "fx");
        c.fy = number_from(jc.at("fy"), "fy");
        c.x0 = number_from(jc.at("x0"), "x0");
        c.y0 = number_from(jc.at("y0"), "y0");
        c.skew = jc.contains("skew") ? number_from(jc["skew"], "skew") : 0.0;
        c.zh = jc.contains("zh") ? number_from(jc["zh"], "zh") : 1.0;
        const json &k = jc.at("k");
        if (!k.is_array() || k.size() != size_t(kind->coefficients))
            throw ToolError("a " + name + " camera has " + std::to_string(kind->coefficients) + " coefficients in k");
        for (int i = 0; i < kind->coefficients; ++i) c.k[i] = number_from(k[size_t(i)], "k");
        if (c.fx == 0 || c.fy == 0 || c.zh == 0) throw ToolError("fx, fy and zh must not be 0");
        if (!plx_camera_internalize(&c)) throw ToolError("camera: " + library_reason());
        if (j.contains("solve")) lens.solve = j["solve"];
    } catch (const json::exception &e) {
        throw ToolError("'" + path + "' is not a lens file: " + one_line(e.what()));
    } catch (const ToolError &e) {
        throw ToolError("'" + path + "' is not a lens file: " + e.what());
    }
    return lens;
}

// Only the intrinsics measured in pixels are scaled. The k coefficients act on normalised
// coordinates and zh is unchanged, so both stay as they are. For a 1920x1080 lens on 960x540
// plates, sx = sy = 0.5 and fx, x0, skew, fy, y0 are halved. 960x541 passes, since 0.5 x 1080 =
// 540 is within 1 of 541. 1000x540 is refused, since 0.5208 x 1080 = 562.5.
Plx_Camera camera_for_plate(const Lens &lens, int32_t width, int32_t height, const std::string &what)
{
    Plx_Camera c = lens.camera;
    if (width == lens.width && height == lens.height) return c;
    const double sx = double(width) / lens.width, sy = double(height) / lens.height;
    // A proxy's sides are rounded to whole pixels: the proportions agree within a pixel.
    if (std::fabs(sx * lens.height - height) > 1.0 || std::fabs(sy * lens.width - width) > 1.0)
        throw ToolError(what + " is " + std::to_string(width) + "x" + std::to_string(height) +
                        ", not in the proportions of the " + std::to_string(lens.width) + "x" +
                        std::to_string(lens.height) + " plates the lens was solved on");
    // The scaled camera is internalised again before it is returned.
    c.fx *= sx;
    c.x0 *= sx;
    c.skew *= sx;
    c.fy *= sy;
    c.y0 *= sy;
    check(plx_camera_internalize(&c), "camera");
    return c;
}

// Lifts the point to (x, y, zh), calls the camera's own distortion function, then projects the
// result back to the plane at zh. Fails when the library fails, when q.z is 0, or when the result
// is not finite.
bool lens_map(const Plx_Camera &camera, bool remove, Point in, Point &out)
{
    const Plx_Vector3 p = {in.x, in.y, camera.zh};
    Plx_Vector3 q;
    int32_t code = 0;
    const Plx_Bool ok = remove ? camera.point_remove_distortion(&camera, &p, &q, nullptr, &code)
                               : camera.point_add_distortion(&camera, &p, &q, nullptr, &code);
    if (!ok || q.z == 0.0) return false;
    out = {q.x * camera.zh / q.z, q.y * camera.zh / q.z};
    return std::isfinite(out.x) && std::isfinite(out.y);
}

// Each line's points are first undistorted; any point that cannot be undistorted throws. The
// squared distances are summed over all lines, divided by the total number of points, and the
// square root is taken. Example: (0,0), (2,0), (1,1) give mean (1, 1/3), sxx = 2, syy = 2/3 and
// sxy = 0, so the smaller eigenvalue is (8/3 - 4/3)/2 = 2/3.
double straightness(const std::vector<std::vector<Point>> &lines, const Plx_Camera &camera)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<Point> p;
        for (const Point &q : lines[i]) {
            Point u;
            if (!lens_map(camera, true, q, u))
                throw ToolError("the lens cannot undo its distortion at (" + std::to_string(q.x) + ", " +
                                std::to_string(q.y) + ") of line " + std::to_string(i + 1));
            p.push_back(u);
        }
        double mx = 0, my = 0;
        for (const Point &q : p) mx += q.x, my += q.y;
        mx /= double(p.size());
        my /= double(p.size());
        double sxx = 0, sxy = 0, syy = 0;
        for (const Point &q : p) {
            sxx += (q.x - mx) * (q.x - mx);
            sxy += (q.x - mx) * (q.y - my);
            syy += (q.y - my) * (q.y - my);
        }
        // The smaller eigenvalue of the scatter: the sum of squared distances from the line.
        sum += std::max(0.0, (sxx + syy - std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy))) / 2);
        n += p.size();
    }
    // With no points at all the result is 0.
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// Every pixel is prefilled with 32768 (zero displacement) and blue 1, so a pixel the engine does
// not write decodes as having no source.
Displacement build_displacement(const Plx_Camera &camera, int32_t width, int32_t height, bool redistort,
                                const ThreadHostInterface *host)
{
    // Blue is 0 in every pixel the engine writes: 1 marks the ones it left (no inverse there).
    ImagePtr map = make_image(PLX_FORMAT_RGB, PLX_TYPE_USHORT, height, width);
    for (int32_t r = 0; r < height; ++r) {
        auto *p = static_cast<uint16_t *>(plx_image_row(map.get(), r));
        for (int32_t c = 0; c < width; ++c, p += 3) p[0] = p[1] = 32768, p[2] = 1;
    }
    // A null return from the engine is its failure; the reason comes from library_reason.
    if (pgiBuildDistortionMapThreaded(&camera, width, height, nullptr, redistort ? 1 : 0, height, width, 0, 0, 0,
                                      map.get(), host) == nullptr)
        throw ToolError("distortion map: " + library_reason());
    Displacement d;
    d.width = width;
    d.height = height;
    d.field = make_image(PLX_FORMAT_VECTOR2D, PLX_TYPE_FLOAT, height, width);
    for (int32_t r = 0; r < height; ++r) {
        const auto *m = static_cast<const uint16_t *>(plx_image_row(map.get(), r));
        auto *f = static_cast<float *>(plx_image_row(d.field.get(), r));
        for (int32_t c = 0; c < width; ++c, m += 3, f += 2) {
            // Each pixel starts with no source and keeps it unless one of the branches below sets
            // it.
            f[0] = f[1] = kNoSource;
            if (m[2] != 0) continue;
            // 32768 + 100 d, truncated; the ends of the range hold anything beyond it.
            if (m[0] != 0 && m[0] != 65535 && m[1] != 0 && m[1] != 65535) {
                // Decoding example: 33018 gives (33018 - 32768) x 0.01 = 2.5 pixels. The encoded
                // range ends near +/-327.68 pixels.
                f[0] = float((int32_t(m[0]) - 32768) * 0.01);
                f[1] = float((int32_t(m[1]) - 32768) * 0.01);
                continue;
            }
            // For saturated codes the displacement is computed directly from the pixel centre
            // through lens_map; for redistort the distortion is removed.
            const Point centre{c + 0.5, r + 0.5};
            Point source, back;
            if (!lens_map(camera, redistort, centre, source)) continue;
            // When redistorting, the source must map back to within 0.5 pixel (L1 distance) of the
            // centre. Where the lens folds back it does not, and the pixel keeps no source.
            if (redistort && !(lens_map(camera, false, source, back) &&
                               std::fabs(back.x - centre.x) + std::fabs(back.y - centre.y) <= 0.5))
                continue;
            f[0] = float(source.x - centre.x);
            f[1] = float(source.y - centre.y);
        }
    }
    return d;
}

// Output has the displacement's size and the plate's format and type. It is zeroed first, so
// pixels the warp does not write, such as those at kNoSource, stay zero.
ImagePtr remap(const Plx_Image &plate, const Displacement &d, const ThreadHostInterface *host)
{
    ImagePtr out = make_image(plate.format, plate.type, d.height, d.width);
    check(plx_image_fill_zero(out.get()), "output");
    ProjectiveWarpParams params;
    vInitProjectiveWarpParams(&params);
    params.displacement = d.field.get();
    params.border_fill = 1;  // no dark seam along the plate's edge
    check(bImageProjectiveWarpThreaded(out.get(), nullptr, nullptr, &plate, nullptr, nullptr, nullptr, &params,
                                       out.get(), nullptr, host, nullptr, 0),
          "warp");
    return out;
}

// Example: with width 100, a pixel at c = 10 that does not move gets s = 10.5 / 100 = 0.105. With
// height 100, row 0 gets t = 1 - 0.5 / 100 = 0.995, because t counts from the bottom.
ImagePtr st_map(const Displacement &d)
{
    ImagePtr st = make_image(PLX_FORMAT_RGB, PLX_TYPE_FLOAT, d.height, d.width);
    for (int32_t r = 0; r < d.height; ++r) {
        const auto *f = static_cast<const float *>(plx_image_row(d.field.get(), r));
        auto *p = static_cast<float *>(plx_image_row(st.get(), r));
        for (int32_t c = 0; c < d.width; ++c, f += 2, p += 3) {
            p[2] = 0;
            // Only the x component is tested, since build_displacement sets both components to
            // kNoSource together.
            if (f[0] == kNoSource) {
                p[0] = p[1] = -1;
                continue;
            }
            p[0] = float((c + 0.5 + f[0]) / d.width);
            p[1] = float(1.0 - (r + 0.5 + f[1]) / d.height);
        }
    }
    return st;
}

}  // namespace plano_tool
