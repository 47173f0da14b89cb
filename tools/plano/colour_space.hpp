// How plates are coded (--colour), and the lookup tables that take them into linear light and
// back.
#ifndef PLANO_TOOL_COLOUR_SPACE_HPP
#define PLANO_TOOL_COLOUR_SPACE_HPP

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plano/colour.h"
#include "tool.hpp"

namespace plano_tool {

// The film curve of `--colour log`: 10-bit printing-density codes, black at 95, white at 685,
// 0.002 density per code and a negative gamma of 0.6 (the Cineon conversion), no soft clip.
constexpr int32_t kLogBlack = 95, kLogWhite = 685;
constexpr float kLogGamma = 0.6f;

// The codings, for the help of the --colour option.
extern const char *const kColourHelp;

class ColourSpace {
public:
    // "linear" (default), "log", "panalog" or "gamma:G" (G finite, above 0, at most 10).
    explicit ColourSpace(const std::string &name = "linear");
    bool linear() const { return coding_ == Coding::linear; }
    const std::string &name() const { return name_; }

    // The image in linear light as float (1.0 full scale), in its own format: log codes from
    // black to white become 0 to 1 (codes outside clipped), Panalog's 0..6 becomes 0..1, and
    // gamma-coded values v become v^G. Linear images are only rescaled to float.
    ImagePtr to_linear(const Plx_Image &image) const;
    // A float image in linear light coded back into this space, with pixel type `type`
    // (unsigned char, unsigned short or float).
    ImagePtr from_linear(const Plx_Image &linear, Plx_PixelType type) const;

private:
    enum class Coding { linear, log, panalog, gamma };
    struct Table {
        std::vector<float> storage;  // entries of the destination's type, 4 bytes each at most
        ColourLookup lookup{};
    };
    const Table &table(bool into_linear, Plx_PixelType type) const;

    Coding coding_ = Coding::linear;
    float gamma_ = 1;
    std::string name_;
    // Built on first use: the tables cost a few milliseconds and are the same for every frame.
    // Made on first use, from any of the threads that read frames.
    mutable std::mutex tables_mutex_;
    mutable std::map<std::pair<bool, Plx_PixelType>, Table> tables_;
};

}  // namespace plano_tool

#endif
