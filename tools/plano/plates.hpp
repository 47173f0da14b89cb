// Plates of a tracked sequence for the rendering commands.
#ifndef PLANO_TOOL_PLATES_HPP
#define PLANO_TOOL_PLATES_HPP

#include <functional>
#include <string>
#include <vector>

#include "progress.hpp"
#include "sequence.hpp"
#include "track_io.hpp"

namespace plano_tool {

// The frames of a result to render: all of them, or those in the given range (FIRST-LAST).
std::vector<const FrameResult *> frames_to_render(const TrackResult &result, const std::string &range_text);
// Refuses a plate of another size than the track's.
void check_plate(const Plx_Image &plate, const TrackResult &track, const std::string &plate_path);
// Renders every frame into the output pattern, a frame at a time, each written behind the work
// on threads of their own (as many as tool_threads). Before anything is written,
// refuses an output frame that is one of the inputs. Ctrl-C ends the run between frames with
// exit code 130, keeping the frames written; a frame the interrupt cut short inside the
// engine is not written. Returns the frames per second. `half` as write_image's: pass
// plates_stored_as_half when the frames are made of plates.
double write_frames(const FramePattern &output, const std::vector<int> &frames, const std::vector<std::string> &inputs,
                    ProgressBar &progress, const std::function<ImagePtr(int frame)> &render, bool half = false);
// Whether frames made of the plates keep them in half floats: their first frame's storage.
bool plates_stored_as_half(const FramePattern &plates, const std::vector<int> &frames);
// write_frames over the plates of a track: each plate is read (ahead, on threads of its own),
// checked and rendered; render returns null to write the plate as it is. The plates count as
// inputs, and their storage sets `half`.
double render_frames(const TrackResult &track, const FramePattern &plates, const FramePattern &output,
                     const std::vector<const FrameResult *> &frames, const std::vector<std::string> &inputs,
                     ProgressBar &progress,
                     const std::function<ImagePtr(const Plx_Image &plate, const FrameResult &frame)> &render);

}  // namespace plano_tool

#endif
