// plano degrain: takes film grain out of the colour channels of a sequence, keeping edges and
// texture, each channel through its own pass with its settings and images kept from frame to
// frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "colour_space.hpp"
#include "commands.hpp"
#include "plano/grain.h"
#include "plates.hpp"
#include "sequence.hpp"

namespace plano_tool {

namespace {

// Command-line values bound by add_degrain_command. The numeric fields start from
// grain_settings_default, so an option left unset passes the library value through settings_of,
// provided that value passes the same range checks as one given by the user.
struct DegrainOptions {
    std::string sequence, output, frames, matte, channels = "rgb", colour = "linear";
    uint32_t median_size = grain_settings_default().median_size;
    double fine_sigma = grain_settings_default().fine_sigma;
    double coarse_sigma = grain_settings_default().coarse_sigma;
    double length = grain_settings_default().directional_length;
    double texture_threshold = grain_settings_default().texture_threshold;
    // 0 leaves the thread count to make_host.
    uint32_t threads = 0;
    bool quiet = false;
};

// Upper bounds enforced by settings_of. 1023 is the largest median size allowed, and it must also
// be odd.
constexpr uint32_t kMostMedianSize = 1023;
constexpr double kMostSigma = 100, kMostLength = 100, kMostThreshold = 100;

// One pass's settings (one per channel), their cached images freed with them.
struct ChannelPass {
    // Starts from the library defaults. run_degrain overwrites it with the validated base settings
    // and then sets the channel.
    GrainSettings settings = grain_settings_default();
    ChannelPass() = default;
    // Copying is deleted because the destructor frees the images cached in settings, and two
    // copies would free them twice. The type is therefore also not movable, which is why
    // run_degrain keeps each pass behind a unique_ptr.
    ChannelPass(const ChannelPass &) = delete;
    ChannelPass &operator=(const ChannelPass &) = delete;
    // Runs when run_degrain's passes vector is destroyed, after the last frame. The cached images
    // therefore last for the whole sequence.
    ~ChannelPass() { vGrainSettingsFreeImages(&settings); }
};

// The channels to clean, as 0-based indices, from letters of "rgb".
std::vector<uint32_t> parse_channels(const std::string &text)
{
    // Letters map to indices in the order given, so "gb" gives {1, 2}. The passes later run in
    // that same order.
    std::vector<uint32_t> out;
    for (char c : text) {
        const std::string letters = "rgb";
        const size_t i = letters.find(c);
        // This rejects a letter outside "rgb" and a repeated letter alike, so "rr" and "rx" both
        // fail.
        if (i == std::string::npos || std::find(out.begin(), out.end(), i) != out.end())
            throw ToolError("channels '" + text + "': give each of r, g, b at most once (e.g. rgb, g, rb)");
        out.push_back(uint32_t(i));
    }
    // An empty --channels string reaches here with no letters checked.
    if (out.empty()) throw ToolError("channels '': give at least one of r, g, b");
    return out;
}

GrainSettings settings_of(const DegrainOptions &o)
{
    // median_size is unsigned, so 0 counts as even and is refused. This leaves odd sizes from 1 to
    // 1023.
    if (o.median_size % 2 == 0 || o.median_size > kMostMedianSize)
        throw ToolError("median size must be odd, 1 to " + std::to_string(kMostMedianSize));
    // The negated form also refuses NaN, because every comparison with NaN is false.
    if (!(o.fine_sigma > 0 && o.fine_sigma <= kMostSigma) || !(o.coarse_sigma > 0 && o.coarse_sigma <= kMostSigma))
        throw ToolError("sigmas must be above 0 and at most " + std::to_string(int(kMostSigma)) + " pixels");
    if (!(o.length > 0 && o.length <= kMostLength))
        throw ToolError("length must be above 0 and at most " + std::to_string(int(kMostLength)) + " pixels");
    // A NaN threshold also fails this test, because comparing it with the bound is false.
    if (!(std::abs(o.texture_threshold) <= kMostThreshold))
        throw ToolError("texture threshold must be -100 to 100");
    // The window and channel fields are left at their defaults here. run_degrain sets them for
    // each pass and each frame.
    GrainSettings s = grain_settings_default();
    s.median_size = o.median_size;
    s.fine_sigma = float(o.fine_sigma);
    s.coarse_sigma = float(o.coarse_sigma);
    s.directional_length = float(o.length);
    s.texture_threshold = float(o.texture_threshold);
    return s;
}

// Progress of one channel's pass as a share of the frame.
struct PassProgress {
    // pass is updated by run_degrain before each channel's pass, and passes is the number of
    // channels.
    ProgressBar *bar;
    int pass, passes;
};

void forward_pass_progress(void *context, int32_t percentage)
{
    const auto *p = static_cast<const PassProgress *>(context);
    // Maps one pass's 0-100 onto the whole frame with integer division. For example, with 3
    // passes, pass 1 at 50% gives (100 + 50) / 3 = 50. The clamp keeps an out-of-range report
    // inside its own pass's share.
    p->bar->within_frame((p->pass * 100 + std::clamp(percentage, 0, 100)) / p->passes);
}

// Puts back from `original` every value the passes were not asked to change: the channels not
// cleaned, alpha, and the cleaned channels where the matte is 0. The engine leaves them as they
// are; this undoes what the round trip through linear light may move by a code.
template <class T>
void keep_untouched(const Plx_Image &original, Plx_Image &out, const std::vector<uint32_t> &channels,
                    const Plx_Image *matte)
{
    // Plates are checked to be RGB or RGBA, so C is 3 or 4 and fits the four slots of cleaned.
    const int32_t C = int32_t(plx_image_format_channels(out.format));
    bool cleaned[4] = {false, false, false, false};
    for (uint32_t c : channels) cleaned[c] = true;
    for (int32_t r = 0; r < out.height; ++r) {
        const T *s = static_cast<const T *>(plx_image_row(&original, r));
        T *d = static_cast<T *>(plx_image_row(&out, r));
        // The matte has one byte per pixel, because run_degrain converts every matte to 8-bit grey
        // first.
        const uint8_t *m = matte ? static_cast<const uint8_t *>(plx_image_row(matte, r)) : nullptr;
        for (int32_t x = 0; x < out.width; ++x)
            for (int32_t c = 0; c < C; ++c)
                if (!cleaned[c] || (m != nullptr && m[x] == 0)) d[x * C + c] = s[x * C + c];
    }
}

int run_degrain(const DegrainOptions &o)
{
    // All options are validated before any frame or matte is read.
    const std::vector<uint32_t> channels = parse_channels(o.channels);
    const GrainSettings base = settings_of(o);
    const ColourSpace colour(o.colour);
    const FramePattern plates(o.sequence), output(o.output);
    std::optional<FramePattern> mattes;
    if (!o.matte.empty()) mattes.emplace(o.matte);
    const FrameRange range = resolve_frame_range(plates, o.frames);
    std::vector<int> frames;
    std::vector<std::string> inputs;
    // inputs lists every plate file and, when mattes are given, the matte of each frame right
    // after its plate. It goes to write_frames together with the frame numbers.
    for (int f = range.first; f <= range.last; ++f) {
        frames.push_back(f);
        inputs.push_back(plates.path(f));
        if (mattes) inputs.push_back(mattes->path(f));
    }

    HostPtr host = make_host(o.threads);
    const ThreadHostInterface *threads = plano_host_interface(host.get());
    ProgressBar progress("degrain", static_cast<int>(frames.size()), !o.quiet);
    // pass_progress must outlive the callback registration. It is cleared at the end of this
    // function before pass_progress goes out of scope.
    PassProgress pass_progress{&progress, 0, int(channels.size())};
    plano_host_set_progress_callback(host.get(), forward_pass_progress, &pass_progress);
    // The passes are made once, before any frame, so each channel's settings and cached images
    // carry over from frame to frame. The engine's channel is 1-based, so r is 1, g is 2 and b is
    // 3.
    std::vector<std::unique_ptr<ChannelPass>> passes;
    for (uint32_t c : channels) {
        passes.push_back(std::make_unique<ChannelPass>());
        passes.back()->settings = base;
        passes.back()->settings.channel = c + 1;
    }
    // write_frames calls this lambda with each frame number, writes the image it returns, and
    // gives back the frames per second.
    const double fps = write_frames(output, frames, inputs, progress, [&](int frame) {
        const std::string path = plates.path(frame);
        ImagePtr plate = read_image(path);
        if (plate->format != PLX_FORMAT_RGB && plate->format != PLX_FORMAT_RGBA)
            throw ToolError("'" + path + "' is not an RGB or RGBA plate (grain is removed per colour channel)");
        ImagePtr matte;
        if (mattes) {
            const std::string matte_path = mattes->path(frame);
            matte = read_image(matte_path);
            if (matte->width != plate->width || matte->height != plate->height)
                throw ToolError("matte '" + matte_path + "' is " + std::to_string(matte->width) + "x" +
                                std::to_string(matte->height) + " but the plate is " + std::to_string(plate->width) +
                                "x" + std::to_string(plate->height));
            // The matte must match the plate's size. Any other format or depth is converted to
            // 8-bit grey, which keep_untouched and the engine are given.
            if (matte->format != PLX_FORMAT_GREY || matte->type != PLX_TYPE_UCHAR)
                matte = convert_image(*matte, PLX_FORMAT_GREY, PLX_TYPE_UCHAR);
        }
        // Coded plates are cleaned in linear light, the others in place in their own depth.
        ImagePtr work = colour.linear() ? std::move(plate) : colour.to_linear(*plate);
        for (size_t i = 0; i < passes.size(); ++i) {
            GrainSettings &s = passes[i]->settings;
            // The window is reset on every frame to cover the whole image of that frame.
            s.window = Plx_Window{0, 0, work->width, work->height};
            pass_progress.pass = int(i);
            // Input and output are the same image, so each channel's pass works on the result of
            // the passes before it.
            check(bRemoveGrainImage(work.get(), work.get(), nullptr, &s, matte.get(), threads),
                  "'" + path + "': grain removal");
        }
        if (colour.linear()) return work;
        // The image is converted back to the plate's own type, so the output keeps the plates'
        // depth.
        ImagePtr coded = colour.from_linear(*work, plate->type);
        switch (plate->type) {
        case PLX_TYPE_UCHAR: keep_untouched<uint8_t>(*plate, *coded, channels, matte.get()); break;
        case PLX_TYPE_USHORT: keep_untouched<uint16_t>(*plate, *coded, channels, matte.get()); break;
        // Every type other than 8- and 16-bit unsigned integers takes the float path.
        default: keep_untouched<float>(*plate, *coded, channels, matte.get()); break;
        }
        return coded;
    }, plates_stored_as_half(plates, frames));
    // Unregisters the callback before pass_progress, which it points to, is destroyed.
    plano_host_set_progress_callback(host.get(), nullptr, nullptr);
    if (!o.quiet)
        std::fprintf(stderr, "plano degrain: %s written to %s (%.2f fps)\n", counted(frames.size(), "frame").c_str(),
                     output.text().c_str(), fps);
    return 0;
}

}  // namespace

void add_degrain_command(CLI::App &app, int &exit_code)
{
    // The options sit in a shared_ptr captured by the callback, so they outlive this function.
    // CLI11 fills them in before the callback runs.
    auto o = std::make_shared<DegrainOptions>();
    CLI::App *cmd = app.add_subcommand("degrain", "Remove film grain from a sequence, keeping edges and texture");
    cmd->add_option("-s,--sequence", o->sequence, "Plate frame pattern (RGB or RGBA)")->required();
    cmd->add_option("-o,--output", o->output, "Output frame pattern (format and depth of the plates kept)")->required();
    cmd->add_option("-f,--frames", o->frames, "Frames, FIRST-LAST (default: every frame on disk)");
    cmd->add_option("--channels", o->channels, "Channels to clean, letters of rgb (default rgb)");
    cmd->add_option("--median-size", o->median_size, "Odd side of the first median filter (default 5)");
    cmd->add_option("--fine-sigma", o->fine_sigma, "Sigma of the fine smoothing, pixels (default 1)");
    cmd->add_option("--coarse-sigma", o->coarse_sigma, "Sigma of the coarse smoothing of flat areas, pixels (default 3)");
    cmd->add_option("--length", o->length, "Reach of the median along edges, pixels (default 3)");
    cmd->add_option("--texture-threshold", o->texture_threshold,
                    "Texture score below which an area counts as flat and is smoothed (default 0.5)");
    cmd->add_option("--matte", o->matte, "Mattes per frame: cleaned where white, blended where grey, kept where black");
    cmd->add_option("--colour", o->colour, std::string(kColourHelp) + "; cleaned in linear light, coded back");
    cmd->add_option("-j,--threads", o->threads, "Threads (default: one per core)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    // exit_code is captured by reference, so the caller's int must outlive parsing.
    cmd->callback([o, &exit_code] { exit_code = run_degrain(*o); });
}

}  // namespace plano_tool
