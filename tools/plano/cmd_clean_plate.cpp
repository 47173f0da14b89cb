// plano clean-plate: warps frames of a tracked plane into one frame's view and takes the
// per-pixel median, which paints out whatever moves across the plane.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "colour_space.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "plano/median_image.h"
#include "plates.hpp"
#include "png_exr.hpp"
#include "sequence.hpp"

namespace plano_tool {

namespace {

struct CleanPlateOptions {
    std::string track, sequence, output, frames, matte, coverage, colour = "linear";
    int reference = INT_MIN;
    int every = 1;
    uint32_t threads = 0;
    bool quiet = false;
};

struct MedianDeleter {
    void operator()(MedianFilterImage *median) const noexcept { vFreeMedianFilterImage(median); }
};
using MedianPtr = std::unique_ptr<MedianFilterImage, MedianDeleter>;

// The track's record of a frame, or null.
const FrameResult *find_frame(const TrackResult &track, int frame)
{
    for (const FrameResult &f : track.frames)
        if (f.frame == frame) return &f;
    return nullptr;
}

// Warps image into the reference view: output positions map to image positions by to_image.
// Pixels whose 2x2 neighbourhood leaves the image are not sampled; valid (when given) has
// their bits cleared, so no edge is smeared into the plate.
ImagePtr warp_into_view(const Plx_Image &image, const Plx_Matrix33 &to_image, int32_t width, int32_t height,
                        Plx_Image *valid, const ThreadHostInterface *host)
{
    ImagePtr out = make_image(image.format, image.type, height, width);
    check(plx_image_fill_zero(out.get()), "warp");
    ProjectiveWarpParams params;
    vInitProjectiveWarpParams(&params);
    check(bImageProjectiveWarpThreaded(out.get(), nullptr, nullptr, &image, nullptr, nullptr, &to_image, &params,
                                       out.get(), valid, host, nullptr, 0),
          "warp");
    return out;
}

// Leaves out of the valid bits the pixels where the matte (warped into the view, float grey)
// is above 0, and counts the frame in coverage where a bit remains.
void apply_matte_and_count(Plx_Image &valid, const Plx_Image *matte, std::vector<uint32_t> &coverage)
{
    for (int32_t r = 0; r < valid.height; ++r) {
        auto *words = static_cast<uint32_t *>(plx_image_row(&valid, r));
        const float *m = matte ? static_cast<const float *>(plx_image_row(matte, r)) : nullptr;
        uint32_t *count = coverage.data() + size_t(r) * size_t(valid.width);
        for (int32_t c = 0; c < valid.width; ++c) {
            const uint32_t bit = 1u << (c & 31);
            if (!(words[c >> 5] & bit)) continue;
            if (m != nullptr && m[c] > 0) words[c >> 5] &= ~bit;
            else ++count[c];
        }
    }
}

// Counts need a file that holds them as they are: 16-bit PNG or TIFF, or float EXR.
void check_coverage_path(const std::string &path)
{
    const std::string ext = lowercase_extension(path);
    if (ext != ".png" && ext != ".tif" && ext != ".tiff" && ext != ".exr")
        throw ToolError("--coverage '" + path + "' holds counts: write it as PNG, TIFF or EXR");
}

// The coverage as a grey image of counts: float for EXR, else 16-bit (counts held at 65535).
ImagePtr coverage_image(const std::vector<uint32_t> &coverage, int32_t width, int32_t height, const std::string &path)
{
    const bool exr = lowercase_extension(path) == ".exr";
    ImagePtr image = make_image(PLX_FORMAT_GREY, exr ? PLX_TYPE_FLOAT : PLX_TYPE_USHORT, height, width);
    for (int32_t r = 0; r < height; ++r) {
        const uint32_t *n = coverage.data() + size_t(r) * size_t(width);
        void *row = plx_image_row(image.get(), r);
        for (int32_t c = 0; c < width; ++c) {
            if (exr) static_cast<float *>(row)[c] = float(n[c]);
            else static_cast<uint16_t *>(row)[c] = uint16_t(std::min<uint32_t>(n[c], 65535));
        }
    }
    return image;
}

int run_clean_plate(const CleanPlateOptions &o)
{
    const TrackResult track = read_json(o.track);
    const ColourSpace colour(o.colour);
    if (o.every < 1 || o.every > 1000000) throw ToolError("every must be 1 to 1000000 frames");
    const FramePattern plates(o.sequence.empty() ? track.sequence : o.sequence);
    std::optional<FramePattern> mattes;
    if (!o.matte.empty()) mattes.emplace(o.matte);

    // The view: a tracked frame of the track (not only of the range) whose homography is known.
    const int reference = o.reference != INT_MIN ? o.reference : track.reference_frame;
    const FrameResult *view = find_frame(track, reference);
    if (view == nullptr) throw ToolError("reference frame " + std::to_string(reference) + " is not in the track");
    if (view->status != TRACK_REGION_OK)
        throw ToolError("reference frame " + std::to_string(reference) + " was not tracked (" +
                        status_name(view->status) + ")");
    const Plx_Matrix33 from_view = inverse(view->homography);

    // Every n-th frame of the range; frames the track did not follow are left out.
    std::vector<const FrameResult *> frames;
    int untracked = 0;
    const std::vector<const FrameResult *> range = frames_to_render(track, o.frames);
    for (size_t i = 0; i < range.size(); i += size_t(o.every)) {
        if (range[i]->status == TRACK_REGION_OK) frames.push_back(range[i]);
        else ++untracked;
    }
    if (frames.empty()) throw ToolError("none of the chosen frames was tracked");

    PathCheck paths;
    paths.input(o.track);
    for (const FrameResult *f : frames) {
        paths.input(plates.path(f->frame));
        if (mattes) paths.input(mattes->path(f->frame));
    }
    paths.output(o.output, "--output");
    if (!o.coverage.empty()) {
        check_coverage_path(o.coverage);
        paths.output(o.coverage, "--coverage");
    }
    paths.check();

    const int32_t width = track.width, height = track.height;
    HostPtr host = make_host(o.threads);
    const ThreadHostInterface *threads = plano_host_interface(host.get());
    ProgressBar progress("clean-plate", static_cast<int>(frames.size()), !o.quiet);
    plano_host_set_progress_callback(host.get(), forward_progress, &progress);
    MedianPtr median;
    std::vector<uint32_t> coverage(size_t(width) * size_t(height), 0);
    Plx_ImageFormat plate_format = PLX_FORMAT_RGB;
    Plx_PixelType plate_type = PLX_TYPE_UCHAR, work_type = PLX_TYPE_FLOAT;
    ImagePtr valid = make_image(PLX_FORMAT_GREY, PLX_TYPE_BIT, height, width);
    int used = 0;
    for (const FrameResult *f : frames) {
        if (interrupted()) break;
        const std::string plate_path = plates.path(f->frame);
        ImagePtr plate = read_image(plate_path);
        check_plate(*plate, track, plate_path);
        if (!median) {
            // Linear plates are worked on in their own depth; coded ones in linear float.
            plate_format = plate->format;
            plate_type = plate->type;
            work_type = colour.linear() ? plate_type : PLX_TYPE_FLOAT;
            median.reset(pCreateMedianFilterImage(height, width, work_type, uint32_t(frames.size())));
            if (!median) throw ToolError("cannot hold " + counted(frames.size(), "frame") + ": " + library_reason());
        }
        ImagePtr work = colour.linear() ? std::move(plate) : colour.to_linear(*plate);
        if (work->format != PLX_FORMAT_RGB || work->type != work_type) work = convert_image(*work, PLX_FORMAT_RGB, work_type);
        // Output pixels of the view go to the tracked plane, then into this frame.
        const Plx_Matrix33 to_frame = multiply(f->homography, from_view);
        ImagePtr warped = warp_into_view(*work, to_frame, width, height, valid.get(), threads);
        ImagePtr matte;
        if (mattes) {
            const std::string matte_path = mattes->path(f->frame);
            ImagePtr m = read_image(matte_path);
            check_plate(*m, track, matte_path);
            matte = warp_into_view(*convert_image(*m, PLX_FORMAT_GREY, PLX_TYPE_FLOAT), to_frame, width, height,
                                   nullptr, threads);
        }
        // A frame the interrupt cut short inside the warp is not used.
        if (interrupted()) break;
        apply_matte_and_count(*valid, matte.get(), coverage);
        check(bAccumulateMedianFilterImage(median.get(), warped.get(), valid.get(), nullptr, nullptr, 0), "median");
        ++used;
        progress.frame_done();
    }
    plano_host_set_progress_callback(host.get(), nullptr, nullptr);
    const double fps = progress.finish();
    const bool stopped = used < static_cast<int>(frames.size());
    if (used == 0) throw ToolError("interrupted; nothing written", kExitInterrupted);

    // Pixels no frame reached stay 0 (and transparent, for plates with alpha).
    ImagePtr plate = make_image(PLX_FORMAT_RGB, work_type, height, width);
    check(plx_image_fill_zero(plate.get()), "clean plate");
    check(bExtractMedianImage(median.get(), nullptr, plate.get(), nullptr), "median");
    median.reset();
    if (!colour.linear()) plate = colour.from_linear(*plate, plate_type);
    if (plate_format != PLX_FORMAT_RGB) plate = convert_image(*plate, plate_format, plate_type);
    if (plate_format == PLX_FORMAT_RGBA || plate_format == PLX_FORMAT_GREY_ALPHA) {
        const double clear[4] = {0, 0, 0, 0};
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c)
                if (coverage[size_t(r) * size_t(width) + size_t(c)] == 0) plx_image_set_pixel(plate.get(), r, c, clear);
    }

    // A run cut short never replaces an earlier complete result.
    auto target = [&](const std::string &path) {
        std::error_code ec;
        return !stopped || !std::filesystem::exists(path, ec) ? path : partial_path(path);
    };
    const std::string output = target(o.output);
    write_image(output, *plate, exr_stored_as_half(plates.path(frames.front()->frame)));
    std::string coverage_path;
    if (!o.coverage.empty()) {
        coverage_path = target(o.coverage);
        write_image(coverage_path, *coverage_image(coverage, width, height, o.coverage));
    }
    const std::string what = std::to_string(used) + " of " + counted(frames.size(), "frame");
    if (stopped)
        throw ToolError("interrupted; clean plate of " + what + " written to " + output, kExitInterrupted);
    if (!o.quiet) {
        size_t empty = 0;
        for (uint32_t n : coverage) empty += n == 0;
        std::fprintf(stderr, "plano clean-plate: median of %s in the view of frame %d written to %s (%.2f fps)",
                     counted(size_t(used), "frame").c_str(), reference, output.c_str(), fps);
        if (untracked) std::fprintf(stderr, ", %s left out", counted(size_t(untracked), "untracked frame").c_str());
        if (empty) std::fprintf(stderr, ", %zu pixels no frame covers", empty);
        std::fprintf(stderr, "\n");
    }
    return 0;
}

}  // namespace

void add_clean_plate_command(CLI::App &app, int &exit_code)
{
    auto o = std::make_shared<CleanPlateOptions>();
    CLI::App *cmd =
        app.add_subcommand("clean-plate", "Median of the frames warped into one view: a clean plate of a tracked plane");
    cmd->add_option("-t,--track", o->track, "Tracking result (JSON from plano track)")->required();
    cmd->add_option("-o,--output", o->output, "The clean plate (an image in the reference frame's view)")->required();
    cmd->add_option("-r,--reference", o->reference, "Frame whose view the plate is in (default: the track's reference)");
    cmd->add_option("-s,--sequence", o->sequence, "Plate frame pattern (default: the one in the track)");
    cmd->add_option("-f,--frames", o->frames, "Frames to use, FIRST-LAST (default: every frame of the track)");
    cmd->add_option("--every", o->every, "Use every N-th frame of the range (default 1)");
    cmd->add_option("--matte", o->matte, "Mattes of what to remove, per frame: set pixels are not taken from it");
    cmd->add_option("--coverage", o->coverage, "Also write the number of frames each pixel was taken from");
    cmd->add_option("--colour", o->colour, std::string(kColourHelp) + "; the median is taken in linear light, coded back");
    cmd->add_option("-j,--threads", o->threads, "Threads (default: one per core)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    cmd->callback([o, &exit_code] { exit_code = run_clean_plate(*o); });
}

}  // namespace plano_tool
