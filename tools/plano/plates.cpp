// Plates of a tracked sequence for the rendering commands.
#include "plates.hpp"

#include <climits>
#include <map>

#include "files.hpp"
#include "pipeline.hpp"
#include "png_exr.hpp"
#include "sequence.hpp"
#include "tool.hpp"

namespace plano_tool {

// The frames of a result to render: all of them, or those in the given range.
std::vector<const FrameResult *> frames_to_render(const TrackResult &result, const std::string &range_text)
{
    FrameRange range{INT32_MIN, INT32_MAX};
    if (!range_text.empty()) range = parse_frame_range(range_text);
    std::vector<const FrameResult *> out;
    for (const FrameResult &f : result.frames)
        if (f.frame >= range.first && f.frame <= range.last) out.push_back(&f);
    if (out.empty()) throw ToolError("no tracked frames to render");
    return out;
}

// Checks the plate against the track.
void check_plate(const Plx_Image &plate, const TrackResult &track, const std::string &plate_path)
{
    if (plate.width != track.width || plate.height != track.height)
        throw ToolError("'" + plate_path + "' is " + std::to_string(plate.width) + "x" +
                        std::to_string(plate.height) + " but the track was made on " +
                        std::to_string(track.width) + "x" + std::to_string(track.height) + " plates");
}

namespace {

// Frames are encoded and written behind the work, on as many threads as the command has: an
// encoder (PNG's, EXR's compression) may cost as much as the work on a frame.
double write_shared_frames(const FramePattern &output, const std::vector<int> &frames,
                           const std::vector<std::string> &inputs, ProgressBar &progress,
                           const std::function<Frame(int frame)> &render, bool half)
{
    PathCheck paths;
    for (const std::string &path : inputs) paths.input(path);
    for (int frame : frames) paths.output(output.path(frame), "--output");
    paths.check();
    FrameWriter writer(pipeline_threads(),
                       [half](const std::string &path, const Plx_Image &image) { write_image(path, image, half); },
                       [&progress] { progress.frame_done(); });
    // Frames handed to the writer are whole: they are written before the run stops.
    auto stop_if_interrupted = [&] {
        if (!interrupted()) return;
        writer.finish();
        throw ToolError("interrupted; " + counted(size_t(progress.done()), "frame") + " written", kExitInterrupted);
    };
    for (int frame : frames) {
        stop_if_interrupted();
        Frame image = render(frame);
        stop_if_interrupted();
        writer.put(output.path(frame), std::move(image));
    }
    writer.finish();
    return progress.finish();
}

}  // namespace

double write_frames(const FramePattern &output, const std::vector<int> &frames, const std::vector<std::string> &inputs,
                    ProgressBar &progress, const std::function<ImagePtr(int frame)> &render, bool half)
{
    return write_shared_frames(output, frames, inputs, progress, [&](int frame) { return Frame(render(frame)); },
                               half);
}

bool plates_stored_as_half(const FramePattern &plates, const std::vector<int> &frames)
{
    return !frames.empty() && exr_stored_as_half(plates.path(frames.front()));
}

double render_frames(const TrackResult &track, const FramePattern &plates, const FramePattern &output,
                     const std::vector<const FrameResult *> &frames, const std::vector<std::string> &inputs,
                     ProgressBar &progress,
                     const std::function<ImagePtr(const Plx_Image &plate, const FrameResult &frame)> &render)
{
    std::vector<std::string> all_inputs = inputs;
    std::vector<int> numbers;
    std::map<int, const FrameResult *> by_number;
    for (const FrameResult *f : frames) {
        all_inputs.push_back(plates.path(f->frame));
        numbers.push_back(f->frame);
        by_number[f->frame] = f;
    }
    // The plates are decoded ahead on threads of their own, into buffers reused from frame to
    // frame: a full-resolution float plate is tens of megabytes to fault in again each frame.
    std::shared_ptr<ImagePool> pool = ImagePool::make();
    FrameReader reader(numbers, [&](int number) {
        const std::string plate_path = plates.path(number);
        ImagePtr image = pool->take();
        read_image_into(plate_path, *image, false);
        Frame plate = pool->share(std::move(image));
        check_plate(*plate, track, plate_path);
        return plate;
    }, pipeline_threads());
    return write_shared_frames(
        output, numbers, all_inputs, progress,
        [&](int number) {
            Frame plate = reader.take(number);
            ImagePtr frame = render(*plate, *by_number[number]);
            return frame ? Frame(std::move(frame)) : plate;
        },
        plates_stored_as_half(plates, numbers));
}

}  // namespace plano_tool
