// plano overlay: draws the tracked quads, and the roto shapes they carry, over the plates for
// review.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.hpp"
#include "plates.hpp"
#include "render.hpp"
#include "sequence.hpp"
#include "shapes.hpp"

namespace plano_tool {

namespace {

// Colours stay as text here and are read by parse_colour in run_overlay, so a malformed colour is
// refused before any frame is drawn.
struct OverlayOptions {
    std::string track, sequence, output, frames, colour = "0,1,0", lost_colour = "1,0,0", shapes,
        shape_colour = "1,1,0";
    double thickness = 2;
    bool quiet = false;
};

// Commas become spaces, so "0,1,0" and "0 1 0" read alike. The trailing %c catches anything after
// the third number: "1,0,0,1" makes sscanf return 4 and is refused, as is "2,0,0", which is out of
// range.
std::array<float, 3> parse_colour(const std::string &text)
{
    std::array<float, 3> c{};
    std::string spaced = text;
    for (char &ch : spaced)
        if (ch == ',') ch = ' ';
    double r, g, b;
    char extra;
    auto unit = [](double v) { return v >= 0 && v <= 1; };  // false for NaN too
    if (std::sscanf(spaced.c_str(), "%lf %lf %lf %c", &r, &g, &b, &extra) != 3 || !unit(r) || !unit(g) || !unit(b))
        throw ToolError("colour '" + text + "' is not three numbers 0..1 (r,g,b)");
    c = {float(r), float(g), float(b)};
    return c;
}

// The shapes' outlines drawn into the image (RGB or RGBA of any pixel type).
void draw_shapes(Plx_Image &image, const std::vector<Shape> &shapes, const std::vector<std::vector<ShapePoint>> &points,
                 std::array<float, 3> colour, double thickness)
{
    // Full intensity in the image's own units: 255 for 8 bits, 65535 for 16 bits, and 1 for float
    // or any other type. The fourth entry gives a full value for an alpha channel.
    const double full = image.type == PLX_TYPE_UCHAR ? 255.0 : image.type == PLX_TYPE_USHORT ? 65535.0 : 1.0;
    const double pixel[4] = {colour[0] * full, colour[1] * full, colour[2] * full, full};
    // Lines are whole pixels and there is at least one: a thickness of 2.4 draws 2 lines and 0.3
    // draws 1.
    const auto lines = static_cast<uint32_t>(std::max(1.0, std::round(thickness)));
    for (size_t i = 0; i < shapes.size(); ++i) {
        // Default curve steps, not options from the command line; the outline is only for viewing.
        PolygonPtr outline = render_outline(shapes[i], points[i], CurveSteps{});
        check(bImageDrawPolygon(&image, outline.get(), pixel, lines), shapes[i].label + ": outline");
    }
}

int run_overlay(const OverlayOptions &o)
{
    TrackResult track = read_json(o.track);
    // Without --sequence, the plates are found through the pattern the track recorded.
    FramePattern plates(o.sequence.empty() ? track.sequence : o.sequence);
    FramePattern output(o.output);
    std::vector<const FrameResult *> frames = frames_to_render(track, o.frames);
    std::array<float, 3> ok = parse_colour(o.colour), lost = parse_colour(o.lost_colour);
    const std::array<float, 3> shape_colour = parse_colour(o.shape_colour);
    // The negated test also refuses NaN. It runs after the colours, so a bad colour is reported
    // first.
    if (!(o.thickness > 0 && o.thickness <= 100)) throw ToolError("thickness must be in (0, 100] pixels");
    std::vector<Shape> shapes;
    std::vector<std::string> inputs{o.track};
    if (!o.shapes.empty()) {
        shapes = read_shapes(o.shapes);
        inputs.push_back(o.shapes);
        // Each frame's shapes are placed once here for their checks alone, so a shape failing on a
        // late frame stops the run before anything is written. Without --shapes the list stays
        // empty and draw_shapes draws nothing.
        for (const FrameResult *f : frames) shapes_at(shapes, f->frame, &f->homography);
    }
    HostPtr host = make_host(1);  // for Ctrl-C
    ProgressBar progress("overlay", static_cast<int>(frames.size()), !o.quiet);
    const double fps = render_frames(track, plates, output, frames, inputs, progress,
                                     [&](const Plx_Image &plate, const FrameResult &f) {
                                         // Anything other than TRACK_REGION_OK counts as lost: the
                                         // quad and the shapes are then both drawn in the lost
                                         // colour.
                                         const bool tracked = f.status == TRACK_REGION_OK;
                                         ImagePtr out = overlay_quad(plate, f.corners, tracked ? ok : lost, o.thickness);
                                         // Shapes on untracked frames stand where the track left them.
                                         draw_shapes(*out, shapes, shapes_at(shapes, f.frame, &f.homography),
                                                     tracked ? shape_colour : lost, o.thickness);
                                         return out;
                                     });
    if (!o.quiet)
        std::fprintf(stderr, "plano overlay: %s written to %s (%.2f fps)\n", counted(frames.size(), "frame").c_str(),
                     output.text().c_str(), fps);
    return 0;
}

}  // namespace

void add_overlay_command(CLI::App &app, int &exit_code)
{
    auto o = std::make_shared<OverlayOptions>();
    CLI::App *cmd = app.add_subcommand("overlay", "Draw the tracked quads over the plates for review");
    cmd->add_option("-t,--track", o->track, "Tracking result (JSON from plano track)")->required();
    cmd->add_option("-o,--output", o->output, "Output frame pattern (e.g. review/frame.%04d.jpg)")->required();
    cmd->add_option("-s,--sequence", o->sequence, "Plate frame pattern (default: the one in the track)");
    cmd->add_option("-f,--frames", o->frames, "Frames to render, FIRST-LAST (default: every frame of the track)");
    cmd->add_option("--colour", o->colour, "Colour of tracked quads, r,g,b in 0..1 (default 0,1,0)");
    cmd->add_option("--lost-colour", o->lost_colour, "Colour of lost quads (default 1,0,0)");
    cmd->add_option("--thickness", o->thickness, "Line width in pixels (default 2)");
    cmd->add_option("--shapes", o->shapes, "Also draw the outlines of these roto shapes, carried by the track");
    cmd->add_option("--shape-colour", o->shape_colour, "Colour of shape outlines (default 1,1,0)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    cmd->callback([o, &exit_code] { exit_code = run_overlay(*o); });
}

}  // namespace plano_tool
