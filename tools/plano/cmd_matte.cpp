// plano matte: renders roto shapes into one matte per frame, hard or feathered, the shapes
// optionally carried by a planar track.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "commands.hpp"
#include "files.hpp"
#include "plates.hpp"
#include "sequence.hpp"
#include "shapes.hpp"

namespace plano_tool {

namespace {

// A range this long is a typing mistake, not a shot.
constexpr int kMostFrames = 1000000;

struct MatteOptions {
    std::string shapes, track, sequence, output, frames, size, depth, untracked = "error";
    double step_factor = 1, max_step = 2;
    uint32_t threads = 0;
    bool hard = false, quiet = false;
};

// The pixel type of the written frames: --depth, or by the extension float for EXR, 16 bits
// for TIFF and 8 bits otherwise.
Plx_PixelType output_type(const std::string &depth, const std::string &pattern)
{
    const std::string ext = lowercase_extension(pattern);
    const bool exr = ext == ".exr", tiff = ext == ".tif" || ext == ".tiff";
    const std::string d = !depth.empty() ? depth : exr ? "float" : tiff ? "16" : "8";
    if (d == "float" && !exr && !tiff) throw ToolError("float mattes are written as EXR or TIFF, not '" + ext + "'");
    if (d != "float" && exr) throw ToolError("EXR mattes are float (--depth float)");
    // JPEG holds 8 bits: a 16-bit matte would be cut to 8 without a word.
    if (d == "16" && (ext == ".jpg" || ext == ".jpeg")) throw ToolError("JPEG mattes are 8 bits (--depth 8)");
    return d == "float" ? PLX_TYPE_FLOAT : d == "16" ? PLX_TYPE_USHORT : PLX_TYPE_UCHAR;
}

void combine(Plx_Image &matte, const Plx_Image &layer, Combine mode)
{
    for (int32_t r = 0; r < matte.height; ++r) {
        float *m = static_cast<float *>(plx_image_row(&matte, r));
        const float *s = static_cast<const float *>(plx_image_row(&layer, r));
        const int32_t n = matte.width;
        // Coverage of disjoint areas adds up: two shapes sharing an edge meet without a seam,
        // which the larger of the two would leave at half strength.
        if (mode == Combine::add)
            for (int32_t c = 0; c < n; ++c) m[c] = std::min(1.0f, m[c] + s[c]);
        else if (mode == Combine::subtract)
            for (int32_t c = 0; c < n; ++c) m[c] *= 1.0f - s[c];
        else
            for (int32_t c = 0; c < n; ++c) m[c] *= s[c];
    }
}

// The shapes of one frame combined in order into a float grey matte.
ImagePtr render_matte(const std::vector<Shape> &shapes, const std::vector<std::vector<ShapePoint>> &points,
                      const CurveSteps &steps, int32_t width, int32_t height, bool hard,
                      const ThreadHostInterface *host)
{
    ImagePtr matte = make_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, height, width);
    check(plx_image_fill_zero(matte.get()), "matte");
    ImagePtr layer = make_image(PLX_FORMAT_GREY, PLX_TYPE_FLOAT, height, width);
    for (size_t i = 0; i < shapes.size(); ++i) {
        PolygonPtr outline = render_outline(shapes[i], points[i], steps);
        close_outline(*outline);
        // Without widths the feathered fill leaves its inside as it is: pixels in or out by
        // their centres, where the feather's ramp would sample them. A shape whose edges are
        // no wider than a pixel gets the exact part of each pixel it covers instead of a
        // one-pixel linear ramp, which is off by up to a tenth across slanted edges.
        if (hard)
            for (Polygon2DEdge *e = outline->head; e != nullptr; e = e->next) e->start_width = e->end_width = 0;
        const bool sharp = !hard && std::all_of(points[i].begin(), points[i].end(),
                                                [](const ShapePoint &p) { return p.width <= 1.0; });
        if (sharp)
            check(bImageFillPolygonCoverage(layer.get(), outline.get(), host), shapes[i].label + ": fill");
        else
            check(bImageFillPolygonAlphaThreaded(layer.get(), nullptr, outline.get(), nullptr, nullptr, host),
                  shapes[i].label + ": fill");
        combine(*matte, *layer, shapes[i].mode);
    }
    return matte;
}

int run_matte(const MatteOptions &o)
{
    if (!(o.step_factor >= 0 && o.step_factor <= 100)) throw ToolError("step factor must be 0 to 100");
    if (!(o.max_step > 0 && o.max_step <= 10000)) throw ToolError("maximum step must be above 0 and at most 10000 pixels");
    const CurveSteps steps{o.step_factor, o.max_step};
    const std::vector<Shape> shapes = read_shapes(o.shapes);
    std::optional<TrackResult> track;
    if (!o.track.empty()) track = read_json(o.track);
    std::optional<FramePattern> plates;
    if (!o.sequence.empty()) plates.emplace(o.sequence);
    FramePattern output(o.output);
    const Plx_PixelType type = output_type(o.depth, o.output);

    // The frames: those of the track, or of the range, or of the plates on disk.
    std::vector<int> frames;
    std::map<int, const FrameResult *> tracked;
    if (track) {
        for (const FrameResult *f : frames_to_render(*track, o.frames)) {
            frames.push_back(f->frame);
            tracked[f->frame] = f;
        }
    } else {
        if (o.frames.empty() && !plates)
            throw ToolError("give the frames to render: --frames FIRST-LAST, or --track or --sequence");
        const FrameRange range = plates ? resolve_frame_range(*plates, o.frames) : parse_frame_range(o.frames);
        if (range.count() > kMostFrames || range.count() < 1)
            throw ToolError("frame range '" + o.frames + "' has more than " + std::to_string(kMostFrames) + " frames");
        for (int f = range.first; f <= range.last; ++f) frames.push_back(f);
    }

    int32_t width = 0, height = 0;
    if (!o.size.empty()) std::tie(width, height) = parse_image_size(o.size);
    else if (track) width = track->width, height = track->height;
    else if (plates) {
        ImagePtr first = read_image(plates->path(frames.front()));
        width = first->width, height = first->height;
    } else {
        throw ToolError("give the matte size: --size WIDTHxHEIGHT, or --track or --sequence");
    }

    // Frames the track did not follow: refused unless told to leave them out or to hold the
    // position the track kept for them (plano track keeps the last tracked one).
    int skipped = 0;
    const bool follows = std::any_of(shapes.begin(), shapes.end(), [](const Shape &s) { return s.tracked; });
    if (track && follows) {
        std::vector<int> lost;
        for (int f : frames)
            if (tracked[f]->status != TRACK_REGION_OK) lost.push_back(f);
        if (!lost.empty() && o.untracked == "error")
            throw ToolError(std::to_string(lost.size()) + " of the frames " + (lost.size() == 1 ? "was" : "were") +
                            " not tracked (frame " +
                            std::to_string(lost.front()) + ": " + status_name(tracked[lost.front()]->status) +
                            "); --untracked skip leaves them out, --untracked hold keeps the tracked position");
        if (o.untracked == "skip") {
            std::erase_if(frames, [&](int f) { return tracked[f]->status != TRACK_REGION_OK; });
            skipped = static_cast<int>(lost.size());
            if (frames.empty()) throw ToolError("none of the frames was tracked");
        }
    }
    auto homography = [&](int frame) { return track ? &tracked[frame]->homography : nullptr; };
    // Every frame's shapes are checked before the first frame is written.
    for (int f : frames) shapes_at(shapes, f, homography(f));

    std::vector<std::string> inputs{o.shapes};
    if (track) inputs.push_back(o.track);
    if (plates)
        for (int f : frames) inputs.push_back(plates->path(f));
    HostPtr host = make_host(o.threads);
    ProgressBar progress("matte", static_cast<int>(frames.size()), !o.quiet);
    const double fps = write_frames(output, frames, inputs, progress, [&](int frame) {
        ImagePtr matte = render_matte(shapes, shapes_at(shapes, frame, homography(frame)), steps, width, height,
                                      o.hard, plano_host_interface(host.get()));
        return type == PLX_TYPE_FLOAT ? std::move(matte) : convert_image(*matte, PLX_FORMAT_GREY, type);
    });
    if (!o.quiet)
        std::fprintf(stderr, "plano matte: %s written to %s (%.2f fps)%s\n", counted(frames.size(), "frame").c_str(),
                     output.text().c_str(), fps,
                     skipped ? (", " + counted(size_t(skipped), "untracked frame") + " left out").c_str() : "");
    return 0;
}

}  // namespace

void add_matte_command(CLI::App &app, int &exit_code)
{
    auto o = std::make_shared<MatteOptions>();
    CLI::App *cmd = app.add_subcommand("matte", "Render roto shapes into a matte per frame");
    cmd->add_option("--shapes", o->shapes, "Shape file (JSON)")->required();
    cmd->add_option("-o,--output", o->output, "Output frame pattern (e.g. matte/door.%04d.exr)")->required();
    cmd->add_option("-t,--track", o->track, "Carry the shapes on a tracked plane (JSON from plano track)");
    cmd->add_option("-s,--sequence", o->sequence, "Plates: their size and frames, when no track gives them");
    cmd->add_option("-f,--frames", o->frames, "Frames to render, FIRST-LAST (default: the track's, or the plates')");
    cmd->add_option("--size", o->size, "Matte size WIDTHxHEIGHT (default: the track's, or the plates')");
    cmd->add_flag("--hard", o->hard, "Hard edges: pixels in or out by their centres, no feather");
    cmd->add_option("--depth", o->depth, "8, 16 or float (default: float for EXR, 16 for TIFF, else 8)")
        ->check(CLI::IsMember({"8", "16", "float"}));
    cmd->add_option("--untracked", o->untracked,
                    "Frames the track did not follow: error (default), skip, or hold the tracked position")
        ->check(CLI::IsMember({"error", "skip", "hold"}));
    cmd->add_option("--step-factor", o->step_factor, "Curve step factor a (default 1; 0: fifths of every span)");
    cmd->add_option("--max-step", o->max_step, "Longest step along a curve in pixels (default 2)");
    cmd->add_option("-j,--threads", o->threads, "Threads (default: one per core)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    cmd->callback([o, &exit_code] { exit_code = run_matte(*o); });
}

}  // namespace plano_tool
