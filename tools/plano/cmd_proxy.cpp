// plano proxy: smaller copies of a sequence, reduced by a ratio or to a size with a named
// filter, in the plates' format and depth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include "colour_space.hpp"
#include "commands.hpp"
#include "plano/downres.h"
#include "plates.hpp"
#include "sequence.hpp"

namespace plano_tool {

namespace {

// ratio_given is set by the --ratio option's callback, because ratio defaults to 2 and could not
// otherwise tell a given 2 from the default.
struct ProxyOptions {
    std::string sequence, output, frames, size, filter = "gauss", colour = "linear";
    double ratio = 2, sigma = 0.5;
    std::optional<double> window;  // Blackman window width; 4 x ratio when not given
    uint32_t threads = 0;
    bool ratio_given = false, quiet = false;
};

constexpr double kMostRatio = 1024;

// Exactly one way of sizing is set: ratio above 0 with width and height left at 0, or a size with
// ratio 0.
struct Reduction {
    DownResFilter filter = DOWNRES_FILTER_GAUSSIAN;
    double ratio = 0;  // 0 when the size is given
    int32_t width = 0, height = 0;
};

Reduction reduction_of(const ProxyOptions &o)
{
    Reduction r;
    // The engine takes any text holding a filter's name; the tool takes only the names
    // themselves, so that a mistyped one is refused rather than read as another.
    if (o.filter != "box" && o.filter != "gauss" && o.filter != "blackman")
        throw ToolError("unknown filter '" + o.filter + "' (box, gauss or blackman)");
    // The name has already been checked above, so the engine's looser parsing only ever sees an
    // exact filter name.
    r.filter = eInterpretFilterTypeString(o.filter.c_str());
    if (!o.size.empty() && o.ratio_given) throw ToolError("give --ratio or --size, not both");
    if (!o.size.empty()) {
        std::tie(r.width, r.height) = parse_image_size(o.size);
    } else {
        r.ratio = o.ratio;
        // The negated form also refuses NaN. A ratio of 1 is accepted and keeps the plate's size.
        if (!(r.ratio >= 1 && r.ratio <= kMostRatio))
            throw ToolError("ratio must be 1 to " + std::to_string(int(kMostRatio)) + " (plate size over proxy size)");
        // These ratio rules hold only on the ratio path; a given --size skips them.
        if (r.filter == DOWNRES_FILTER_BOX && r.ratio != 2) throw ToolError("the box filter halves: --ratio 2");
        if (r.filter == DOWNRES_FILTER_BLACKMAN && r.ratio != std::floor(r.ratio))
            throw ToolError("the blackman filter reduces by whole ratios, not " + std::to_string(r.ratio));
    }
    // Sigma and window are checked whichever filter is chosen, even one that does not use them.
    if (!(o.sigma >= 0 && o.sigma <= 100)) throw ToolError("sigma must be 0 to 100 proxy pixels");
    if (o.window && !(*o.window >= 1 && *o.window <= 65536)) throw ToolError("window must be 1 to 65536 pixels");
    return r;
}

// The proxy of one plate.
ImagePtr reduce(const Plx_Image &plate, const Reduction &r, const ProxyOptions &o, const std::string &path)
{
    int32_t width = r.width, height = r.height;
    if (r.ratio > 0) {
        // Blackman works on whole blocks: the engine cuts the plate's centre to fit them.
        const bool blocks = r.filter != DOWNRES_FILTER_GAUSSIAN;
        width = blocks ? plate.width / int32_t(r.ratio) : int32_t(std::lround(plate.width / r.ratio));
        height = blocks ? plate.height / int32_t(r.ratio) : int32_t(std::lround(plate.height / r.ratio));
        // Very high ratios would round to 0: a 500-pixel plate at ratio 1024 still gets a 1-pixel
        // proxy.
        width = std::max(width, 1), height = std::max(height, 1);
        // An odd plate is refused even though the width above would floor, so halving stays exact.
        if (r.filter == DOWNRES_FILTER_BOX && (plate.width % 2 || plate.height % 2))
            throw ToolError("the box filter halves plates of even sizes; '" + path + "' is " +
                            std::to_string(plate.width) + "x" + std::to_string(plate.height));
    }
    // This mostly catches a --size larger than the plate, and it is checked per plate because
    // plate sizes may differ.
    if (width > plate.width || height > plate.height)
        throw ToolError("'" + path + "' is " + std::to_string(plate.width) + "x" + std::to_string(plate.height) +
                        ", smaller than the proxy size " + std::to_string(width) + "x" + std::to_string(height));
    // With a given size, the ratio comes from the widths: a 3840 plate reduced to 960 gives 4, so
    // blackman's default window is 16.
    const double ratio = r.ratio > 0 ? r.ratio : double(plate.width) / width;
    // Blackman takes the window width; gauss and box are passed sigma.
    const double parameter = r.filter == DOWNRES_FILTER_BLACKMAN ? o.window.value_or(4 * ratio) : o.sigma;
    // The engine takes height before width. A null result is reported with the library's own
    // reason.
    ImagePtr out(pgiDownResImage(&plate, height, width, r.filter, float(parameter), 0, nullptr));
    if (!out) throw ToolError("'" + path + "': " + library_reason());
    return out;
}

int run_proxy(const ProxyOptions &o)
{
    const Reduction reduction = reduction_of(o);
    const ColourSpace colour(o.colour);
    const FramePattern plates(o.sequence), output(o.output);
    // Without --frames, the range is the frames found on disk.
    const FrameRange range = resolve_frame_range(plates, o.frames);
    std::vector<int> frames;
    std::vector<std::string> inputs;
    for (int f = range.first; f <= range.last; ++f) {
        frames.push_back(f);
        inputs.push_back(plates.path(f));
    }
    // The filters run on one thread; the others read and write frames.
    HostPtr host = make_host(o.threads);
    ProgressBar progress("proxy", static_cast<int>(frames.size()), !o.quiet);
    const double fps = write_frames(output, frames, inputs, progress, [&](int frame) {
        const std::string path = plates.path(frame);
        ImagePtr plate = read_image(path);
        // Linear plates are reduced as they are; coded ones are converted to linear, reduced, and
        // coded back to the plate's pixel type.
        if (colour.linear()) return reduce(*plate, reduction, o, path);
        // Filters average light, so coded plates are reduced in linear light.
        ImagePtr linear = reduce(*colour.to_linear(*plate), reduction, o, path);
        return colour.from_linear(*linear, plate->type);
    }, plates_stored_as_half(plates, frames));
    if (!o.quiet)
        std::fprintf(stderr, "plano proxy: %s written to %s (%.2f fps)\n", counted(frames.size(), "frame").c_str(), output.text().c_str(),
                     fps);
    return 0;
}

}  // namespace

void add_proxy_command(CLI::App &app, int &exit_code)
{
    auto o = std::make_shared<ProxyOptions>();
    CLI::App *cmd = app.add_subcommand("proxy", "Reduce a sequence by a ratio or to a size (proxies)");
    cmd->add_option("-s,--sequence", o->sequence, "Plate frame pattern")->required();
    cmd->add_option("-o,--output", o->output, "Proxy frame pattern (format and depth of the plates kept)")->required();
    cmd->add_option("-f,--frames", o->frames, "Frames, FIRST-LAST (default: every frame on disk)");
    cmd->add_option("--ratio", o->ratio, "Plate size over proxy size, 1 to 1024 (default 2)")
        ->each([o](const std::string &) { o->ratio_given = true; });
    cmd->add_option("--size", o->size, "Proxy size WIDTHxHEIGHT instead of a ratio");
    cmd->add_option("--filter", o->filter, "box (exact halving), gauss (any ratio; default) or blackman (whole ratios)");
    cmd->add_option("--sigma", o->sigma, "Gaussian sigma in proxy pixels (default 0.5)");
    // The window stays empty unless given, so reduce can default it to 4 x ratio.
    cmd->add_option("--window", o->window, "Blackman window width in plate pixels (default 4 x ratio)");
    cmd->add_option("--colour", o->colour, std::string(kColourHelp) + "; reduced in linear light, coded back");
    cmd->add_option("-j,--threads", o->threads, "Threads (default: one per core)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    cmd->callback([o, &exit_code] { exit_code = run_proxy(*o); });
}

}  // namespace plano_tool
