// plano track: follows a planar region through an image sequence, forwards and backwards from
// a reference frame, one engine Track per frame pair.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "colour_space.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "pipeline.hpp"
#include "sequence.hpp"

namespace plano_tool {

namespace {

// Coarse-search and optimiser settings the command line does not expose: values that suit
// plates converted to grey levels in 0..1.
constexpr double kSmoothingSigma = 1.0;
constexpr uint32_t kCorrelationSize = 32;
constexpr double kRotationStep = 1.0;
constexpr double kMinOverlap = 0.5;
constexpr double kMinCorrScore = 0.2;
constexpr uint32_t kMinPixelCount = 16;
constexpr uint32_t kSmoothingPasses = 1;
constexpr uint32_t kBlockSize = 8;
constexpr double kIntensitySigma = 0.02;
// Lambda shrinks after an accepted step and grows after a rejected one.
constexpr double kLambda = 0.001, kLambdaFactor = 0.1;
// Robust blocks: a block whose mean squared difference, in units of the pixel noise, passes
// the cutoff (an occluder, a reflection) weighs 1 / kRobustScale^2 and is left out of the
// residual. The cutoff follows the region's own recent residual: kOutlierCutoffPerResidual
// times its square, within [kOutlierCutoffLeast, kOutlierCutoff]; kOutlierCutoff serves until
// the region has a history. Clean plates get a tight cutoff, noisy ones a loose one.
constexpr double kRobustScale = 10.0;
constexpr double kOutlierCutoff = 9.0, kOutlierCutoffLeast = 2.0, kOutlierCutoffPerResidual = 9.0;
// When more than kRefitAbove of the region was set aside, the fit is made again without those
// pixels and kRefitMargin pixels around them, from the first fit, on its kRefitLevels finest
// levels.
constexpr double kRefitAbove = 0.01;
constexpr int32_t kRefitMargin = 8;
constexpr uint32_t kRefitLevels = 2;
// Pyramid levels chosen from the region's size (see levels_for).
constexpr double kCoarsestSide = 20;
constexpr uint32_t kMostLevels = 4;

// A frame is suspect, whatever the engine's status, when the optimiser set aside more than
// this share of the region, when its residual over the blocks it kept passes both the
// factor and the margin above the region's recent residuals, or when the quad's area changed
// by more than the factor since the last good frame, or the quad folded.
constexpr double kSuspectRejected = 0.5;
constexpr double kSuspectResidualFactor = 2.5, kSuspectResidualMargin = 1.0;
constexpr double kSuspectAreaFactor = 1.25;
constexpr size_t kResidualHistory = 8;
// After frames that were not tracked, the region is searched for this much farther per
// frame missed, up to the widest factor.
constexpr uint32_t kRecoveryWidestFactor = 4;

struct TrackDeleter {
    void operator()(Track *track) const noexcept { vTrackFree(track); }
};

Plx_Matrix33 identity()
{
    Plx_Matrix33 I;
    plx_mat33_ident_s(&I);
    return I;
}

// A search reaching past the plate finds nothing there but costs memory and time with the
// square of the range: along each axis the range is cut to the farthest plate edge from the
// region.
uint32_t clipped_search_range(uint32_t range, const Quad &quad, double Point::*axis, int32_t size)
{
    double lo = INFINITY, hi = -INFINITY;
    for (const Point &p : quad) {
        lo = std::min(lo, p.*axis);
        hi = std::max(hi, p.*axis);
    }
    lo = std::clamp(lo, 0.0, double(size));
    hi = std::clamp(hi, 0.0, double(size));
    double reach = std::ceil(std::max(lo, size - hi)) + 1;
    return static_cast<uint32_t>(std::min(double(range), reach));
}

double quad_area(const Quad &q)
{
    double a = 0;
    for (int i = 0; i < 4; ++i) a += q[i].x * q[(i + 1) % 4].y - q[(i + 1) % 4].x * q[i].y;
    return std::fabs(a) / 2;
}

bool twisted(const Quad &q)
{
    // The library's twist test takes corners in the unit square's order, not around the edge.
    return bCornerPointsTwisted(float(q[0].x), float(q[0].y), float(q[1].x), float(q[1].y), float(q[3].x),
                                float(q[3].y), float(q[2].x), float(q[2].y));
}

bool bit(const Plx_Image &mask, int32_t r, int32_t c)
{
    return (static_cast<const uint32_t *>(plx_image_row(const_cast<Plx_Image *>(&mask), r))[c >> 5] >> (c & 31)) & 1u;
}

// The pixels of the reference region the optimiser set aside as not matching, as a bit image
// of the reference frame: the region's mask less the engine's observation mask (which holds
// the pixels of the blocks it kept, in its window of the reference frame). Null when none.
ImagePtr set_aside_pixels(const Plx_Image &reference_mask, const Plx_Window &box, const Plx_Image *observed)
{
    if (observed == nullptr) return nullptr;
    ImagePtr out = make_image(PLX_FORMAT_GREY, PLX_TYPE_BIT, reference_mask.height, reference_mask.width);
    check(plx_image_fill_zero(out.get()), "mask");
    uint32_t count = 0;
    for (int32_t r = box.y; r < box.y + box.height; ++r) {
        const auto *in = static_cast<const uint32_t *>(plx_image_row(const_cast<Plx_Image *>(&reference_mask), r));
        auto *to = static_cast<uint32_t *>(plx_image_row(out.get(), r));
        const int32_t orow = r - observed->y;
        const auto *seen = orow >= 0 && orow < observed->height
                               ? static_cast<const uint32_t *>(plx_image_row(const_cast<Plx_Image *>(observed), orow))
                               : nullptr;
        for (int32_t w = box.x >> 5; w <= (box.x + box.width - 1) >> 5; ++w) {
            uint32_t bits = in[w] & bits_between(int64_t{w} * 32, box.x, box.x + box.width);
            if (bits != 0 && seen != nullptr) bits &= ~bits_from(seen, observed->width, int64_t{w} * 32 - observed->x);
            to[w] = bits;
            count += uint32_t(__builtin_popcount(bits));
        }
    }
    return count ? std::move(out) : nullptr;
}

// The region's mask in the previous frame, without the pixels that were set aside there: the
// coarse search then looks for the region, not for what covered part of it.
ImagePtr visible_mask(const Quad &corners, const Plx_Matrix33 &H_previous, const Plx_Image *set_aside,
                      int32_t width, int32_t height)
{
    ImagePtr mask = fill_quad(corners, width, height);
    if (set_aside == nullptr) return mask;
    const uint32_t all = plx_image_bit_count(mask.get());
    const Plx_Matrix33 back = inverse(H_previous);
    uint32_t cleared = 0;
    // Only the mask's pixels within the set-aside pixels' box as seen in this frame can map
    // back onto one of them: the box's corners mapped forwards bound it, with a margin for
    // rounding, unless the box reaches the horizon.
    Plx_Window box{}, aside{};
    check(plx_image_get_active_subwindow_b(mask.get(), &box), "mask");
    check(plx_image_get_active_subwindow_b(set_aside, &aside), "mask");
    int32_t r0 = box.y, r1 = box.y + box.height, c0 = box.x, c1 = box.x + box.width;
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    bool bounded = true;
    for (const Point corner : {Point{double(aside.x), double(aside.y)}, Point{double(aside.x + aside.width), double(aside.y)},
                               Point{double(aside.x), double(aside.y + aside.height)},
                               Point{double(aside.x + aside.width), double(aside.y + aside.height)}}) {
        bounded = bounded && H_previous.m[2][0] * corner.x + H_previous.m[2][1] * corner.y + H_previous.m[2][2] > 0;
        const Point p = map_through(H_previous, corner);
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    if (bounded && std::isfinite(x0 + x1 + y0 + y1)) {
        constexpr double kMargin = 2;
        r0 = int32_t(std::clamp(std::floor(y0 - kMargin), double(r0), double(r1)));
        r1 = int32_t(std::clamp(std::ceil(y1 + kMargin), double(r0), double(r1)));
        c0 = int32_t(std::clamp(std::floor(x0 - kMargin), double(c0), double(c1)));
        c1 = int32_t(std::clamp(std::ceil(x1 + kMargin), double(c0), double(c1)));
    }
    // Each pixel centre mapped back as map_through does; a point at or past the set-aside
    // image's edges (or not a number) is not on it, and one within it truncates to its pixel.
    const auto &m = back.m;
    const double aside_w = set_aside->width, aside_h = set_aside->height;
    for (int32_t r = r0; r < r1; ++r) {
        auto *row = static_cast<uint32_t *>(plx_image_row(mask.get(), r));
        const double py = r + 0.5;
        for (int32_t c = c0; c < c1; ++c) {
            if (row[c >> 5] == 0) {  // a whole word of pixels outside the region
                c |= 31;
                continue;
            }
            if (!(row[c >> 5] & (1u << (c & 31)))) continue;
            const double px = c + 0.5;
            const double w = m[2][0] * px + m[2][1] * py + m[2][2];
            const double qx = (m[0][0] * px + m[0][1] * py + m[0][2]) / w;
            const double qy = (m[1][0] * px + m[1][1] * py + m[1][2]) / w;
            if (!(qx >= 0 && qy >= 0 && qx < aside_w && qy < aside_h)) continue;
            if (bit(*set_aside, int32_t(qy), int32_t(qx))) {
                row[c >> 5] &= ~(1u << (c & 31));
                ++cleared;
            }
        }
    }
    // Too little left to search with: the whole quad serves better.
    if (all - cleared < std::max<uint32_t>(kMinPixelCount, all / 4)) return fill_quad(corners, width, height);
    return mask;
}

// Where a frame pair starts from: the last frame tracked well, its position and what was set
// aside there, and the intensity model.
struct PairStart {
    const Plx_Image *previous = nullptr;
    Plx_Matrix33 H = {};
    const Plx_Image *set_aside = nullptr;   // reference-frame pixels, or null
    double intensity[2] = {1.0, 0.0};
    uint32_t search_range = 0;
    double outlier_cutoff = kOutlierCutoff;
};

// The reference mask less the set-aside pixels grown by `radius` (a square): blocks that an
// occluder covers in part match neither it nor the region and would bend the fit. Null when
// too little would be left.
ImagePtr kept_mask(const Plx_Image &reference_mask, const Plx_Image &set_aside, int32_t radius)
{
    // The set-aside pixels lie within the region's box, and nothing outside the box is kept,
    // so growing them over the whole image changes nothing inside it.
    ImagePtr grown = make_image(PLX_FORMAT_GREY, PLX_TYPE_BIT, set_aside.height, set_aside.width);
    ImagePtr kept = make_image(PLX_FORMAT_GREY, PLX_TYPE_BIT, reference_mask.height, reference_mask.width);
    check(plx_image_bit_dilate_x_q(&set_aside, uint32_t(radius), grown.get()) &&
              plx_image_bit_dilate_y_q(grown.get(), uint32_t(radius), grown.get()) &&
              plx_image_bit_andnot_q(&reference_mask, grown.get(), kept.get()),
          "mask");
    const uint32_t all = plx_image_bit_count(&reference_mask), left = plx_image_bit_count(kept.get());
    if (left < std::max<uint32_t>(kMinPixelCount, all / 4)) return nullptr;
    return kept;
}

// Pyramid levels for a region: as many as keep its shorter side at kCoarsestSide pixels or
// more on the coarsest level, up to kMostLevels. Fewer pixels there let an occluder's edge
// outweigh the region's own texture.
uint32_t levels_for(const Quad &quad)
{
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Point &p : quad) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const double side = std::min(x1 - x0, y1 - y0);
    uint32_t levels = 1;
    while (levels < kMostLevels && side / double(1u << levels) >= kCoarsestSide) ++levels;
    return levels;
}

// One run of the engine on a frame pair, kept for its region's results.
struct EngineRun {
    std::unique_ptr<Track, TrackDeleter> track;
    TrackRegion *region = nullptr;
};

// One frame pair: the region of the reference frame, at start.H in the previous frame,
// searched for in the current frame. set_aside receives the pixels the optimiser set aside.
FrameResult track_pair(const TrackJob &job, const Plx_Image &reference, const PairStart &start,
                       const Plx_Image &current, const Plx_Image &reference_mask, double intensity[2],
                       ImagePtr &set_aside, int frame, const ThreadHostInterface *host)
{
    const TrackSettings &s = job.settings;
    const Plx_Image &previous = *start.previous;
    FrameResult out;
    out.frame = frame;
    out.homography = start.H;
    out.corners = map_through(start.H, job.reference_quad);
    out.rms_residual = INFINITY;
    ImagePtr previous_mask = visible_mask(out.corners, start.H, start.set_aside, previous.width, previous.height);
    if (plx_image_bit_count(previous_mask.get()) < kMinPixelCount) {
        out.status = TRACK_REGION_OUT_OF_VIEW;
        return out;
    }
    Plx_Camera camera;
    check(plx_camera_build_linear(&camera, 1.0, 1.0, 1.0, 0.0, 0.0), "camera");
    const uint32_t range_x = clipped_search_range(start.search_range, out.corners, &Point::x, previous.width);
    const uint32_t range_y = clipped_search_range(start.search_range, out.corners, &Point::y, previous.height);
    // The reference image is the previous one itself for the frame next to the reference.
    Plx_Image *reference_image = &reference == &previous ? const_cast<Plx_Image *>(&previous)
                                                         : const_cast<Plx_Image *>(&reference);
    auto fail = [&] { throw ToolError("frame " + std::to_string(frame) + ": " + library_reason()); };
    intensity[0] = start.intensity[0];
    intensity[1] = start.intensity[1];
    // A run from H0 with the pixels of `mask` in the reference frame; without a coarse search
    // when `search` is false. (When the reference frame is the previous one the engine takes
    // the region's pixels from the previous frame's mask.)
    auto run = [&](const Plx_Image &mask, const Plx_Matrix33 &H0, bool search, uint32_t levels) {
        Plx_Image *template_mask = reference_image == &previous ? const_cast<Plx_Image *>(&mask) : previous_mask.get();
        EngineRun e;
        e.track.reset(pTrackNew(const_cast<Plx_Image *>(&previous), &camera, const_cast<Plx_Image *>(&current),
                                &camera, levels, nullptr));
        if (!e.track) fail();
        e.region = pTrackRegion(
            e.track.get(), template_mask, reference_image, &camera, const_cast<Plx_Image *>(&mask), nullptr,
            &H0, nullptr, intensity, kSmoothingSigma, search ? kCorrelationSize : TRACK_NO_CORRELATION,
            s.rotation_range_deg * M_PI / 180.0, s.scale_range, kRotationStep, range_y, range_x, s.model,
            kMinOverlap, 0.0, kMinCorrScore, kMinPixelCount, 0.0, kSmoothingPasses, 0.0, 1, 0.0, kBlockSize,
            kIntensitySigma, s.robust ? kRobustScale : 0.0, start.outlier_cutoff, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, host);
        if (e.region == nullptr) fail();
        if (!bTrackOptimise(e.track.get(), s.iterations, kLambda, kLambdaFactor, host)) fail();
        if (e.region->status == TRACK_REGION_OK && s.illumination) bTrackIntensityModelRead(e.region, intensity);
        return e;
    };
    auto homography = [](const TrackRegion *region) {
        Plx_Matrix33 H;
        bTrackMotionRead(region, &H);
        // The engine scales a projective H to unit norm; files carry it with H22 = 1 as people expect.
        return with_unit_h22(H);
    };
    EngineRun first = run(reference_mask, start.H, true, s.levels);
    out.status = first.region->status;
    if (out.status != TRACK_REGION_OK || interrupted()) return out;
    out.homography = homography(first.region);
    // Judged by the whole region: the share of it that did not match.
    // (The engine marks "not known" with the largest double.)
    if (first.region->rejected_fraction <= 1) out.rejected_fraction = first.region->rejected_fraction;
    // The observation mask is in the reference frame's pixels only at full resolution.
    // (Nothing to do when every block matched, the usual case.)
    Plx_Window box{};
    if (s.robust && first.track->termination_level == 0 && out.rejected_fraction > 0) {
        check(plx_image_get_active_subwindow_b(&reference_mask, &box), "mask");
        set_aside = set_aside_pixels(reference_mask, box, first.region->observation_mask);
    } else {
        set_aside.reset();
    }
    EngineRun *final_run = &first;
    EngineRun second;
    // Part of the region did not match: the fit is made again from there without those
    // pixels and a margin around them.
    if (set_aside && out.rejected_fraction > kRefitAbove && out.rejected_fraction <= kSuspectRejected) {
        if (ImagePtr kept = kept_mask(reference_mask, *set_aside, kRefitMargin)) {
            const double before[2] = {intensity[0], intensity[1]};
            second = run(*kept, out.homography, false, std::min(s.levels, kRefitLevels));
            if (second.region->status == TRACK_REGION_OK) {
                out.homography = homography(second.region);
                final_run = &second;
            } else {
                intensity[0] = before[0];
                intensity[1] = before[1];
            }
        }
    }
    out.corners = map_through(out.homography, job.reference_quad);
    out.rms_residual = final_run->region->rms_residual;
    if (const Plx_SquMatrix *info = psmTrackInfmatRead(final_run->region)) {
        out.information.assign(info->size, std::vector<double>(info->size));
        for (uint32_t i = 0; i < info->size; ++i)
            for (uint32_t k = 0; k < info->size; ++k) out.information[i][k] = plx_squmat_get(info, i, k);
    }
    return out;
}

// Judges each tracked frame against the region's own recent frames: a frame the engine calls
// tracked may still have followed something else.
class FrameJudge {
public:
    explicit FrameJudge(const Quad &start) : last_good_(start) {}
    // The median residual of the recent good frames; infinite before there is one.
    double usual_residual() const
    {
        if (residuals_.empty()) return INFINITY;
        std::vector<double> sorted(residuals_.begin(), residuals_.end());
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        return sorted[sorted.size() / 2];
    }
    double outlier_cutoff() const
    {
        const double usual = usual_residual();
        return std::clamp(kOutlierCutoffPerResidual * usual * usual, kOutlierCutoffLeast, kOutlierCutoff);
    }
    // Why the frame is suspect, or empty.
    std::string verdict(const FrameResult &f) const
    {
        char text[160];
        if (std::isfinite(f.rejected_fraction) && f.rejected_fraction > kSuspectRejected) {
            std::snprintf(text, sizeof text, "%.0f %% of the region did not match", 100 * f.rejected_fraction);
            return text;
        }
        if (const double usual = usual_residual(); std::isfinite(usual)) {
            if (f.rms_residual > usual * kSuspectResidualFactor && f.rms_residual > usual + kSuspectResidualMargin) {
                std::snprintf(text, sizeof text, "residual %.2f against %.2f in recent frames", f.rms_residual, usual);
                return text;
            }
        }
        if (twisted(f.corners)) return "corners twisted or not convex";
        const double ratio = quad_area(f.corners) / quad_area(last_good_);
        if (!(ratio <= kSuspectAreaFactor && ratio >= 1 / kSuspectAreaFactor)) {
            std::snprintf(text, sizeof text, "area changed by %+.0f %% since the last good frame", 100 * (ratio - 1));
            return text;
        }
        return {};
    }
    void good(const FrameResult &f)
    {
        last_good_ = f.corners;
        if (std::isfinite(f.rms_residual)) {
            residuals_.push_back(f.rms_residual);
            if (residuals_.size() > kResidualHistory) residuals_.pop_front();
        }
    }

private:
    Quad last_good_;
    std::deque<double> residuals_;
};

struct TrackOptions {
    std::string sequence, frames, quad, mask, init_from, output = "track.json", csv, script,
        node = "MatchMove1", model = "perspective", illumination = "on", on_lost = "stop",
        colour = "linear", robust = "on", levels = "auto";
    int reference = INT32_MIN;
    uint32_t search_range = TrackSettings().search_range, threads = 0;
    double rotation_range = 0, scale_range = 0;
    int32_t iterations = 10;
    bool quiet = false;
};

// Grey float frames in linear light. With more than one thread they are decoded ahead, on a
// thread of their own, in the order the tracker asks for them (forwards from the reference,
// then backwards); the reference and the last two frames stay in memory, and the buffers of
// frames let go are reused.
class FrameCache {
public:
    FrameCache(const FramePattern &pattern, const TrackJob &job, const ColourSpace &colour)
        : pattern_(pattern), reference_(job.reference), colour_(colour), pool_(ImagePool::make()),
          files_(ImagePool::make())
    {
        frames_[reference_] = checked(reference_, decode(reference_));
        std::vector<int> order;
        for (int f = job.reference + 1; f <= job.last; ++f) order.push_back(f);
        for (int f = job.reference - 1; f >= job.first; --f) order.push_back(f);
        reader_ = std::make_unique<FrameReader>(
            std::move(order), [this](int frame) { return decode(frame); }, pipeline_threads());
    }
    // Stops reading ahead.
    void close() { reader_.reset(); }
    Frame get(int frame)
    {
        auto found = frames_.find(frame);
        if (found != frames_.end()) return found->second;
        Frame grey = checked(frame, reader_ ? reader_->take(frame) : decode(frame));
        recent_.push_back(frame);
        if (recent_.size() > 2) {
            if (recent_.front() != reference_) frames_.erase(recent_.front());
            recent_.erase(recent_.begin());
        }
        frames_[frame] = grey;
        return grey;
    }

private:
    // Called on the reading thread too: touches nothing but the pools, which lock.
    Frame decode(int frame) const
    {
        ImagePtr file = files_->take();
        read_image_into(pattern_.path(frame), *file, true);
        ImagePtr linear;
        if (!colour_.linear()) linear = colour_.to_linear(*file);
        ImagePtr grey = pool_->take();
        if (plx_image_convert_q(linear ? linear.get() : file.get(), PLX_FORMAT_GREY, PLX_TYPE_FLOAT, grey.get()) ==
            nullptr)
            throw ToolError("'" + pattern_.path(frame) + "': " + library_reason());
        files_->give(std::move(file));
        return pool_->share(std::move(grey));
    }
    Frame checked(int frame, Frame grey)
    {
        if (width_ == 0) {
            width_ = grey->width;
            height_ = grey->height;
        } else if (grey->width != width_ || grey->height != height_) {
            throw ToolError("'" + pattern_.path(frame) + "' is " + std::to_string(grey->width) + "x" +
                            std::to_string(grey->height) + ", not " + std::to_string(width_) + "x" +
                            std::to_string(height_) + " like the other frames");
        }
        return grey;
    }

    const FramePattern &pattern_;
    int reference_;
    const ColourSpace &colour_;
    // Decoded files and grey frames differ in size: pooled together, a record taken for the
    // other kind was reallocated, and the pages of every frame faulted in again.
    std::shared_ptr<ImagePool> pool_, files_;
    int32_t width_ = 0, height_ = 0;
    std::map<int, Frame> frames_;
    std::vector<int> recent_;
    std::unique_ptr<FrameReader> reader_;
};

int run_track(const TrackOptions &o)
{
    FramePattern pattern(o.sequence);
    const ColourSpace colour(o.colour);
    FrameRange range = resolve_frame_range(pattern, o.frames);
    TrackJob job;
    job.first = range.first;
    job.last = range.last;
    job.reference = o.reference == INT32_MIN ? range.first : o.reference;
    if (job.reference < range.first || job.reference > range.last)
        throw ToolError("reference frame " + std::to_string(job.reference) + " is outside frames " +
                        std::to_string(range.first) + "-" + std::to_string(range.last));
    TrackSettings &s = job.settings;
    s.model = model_from_name(o.model);
    if (o.levels != "auto") {
        char *end = nullptr;
        const unsigned long n = std::strtoul(o.levels.c_str(), &end, 10);
        s.levels = end != o.levels.c_str() && *end == 0 && n <= 8 ? uint32_t(n) : 0;
        if (s.levels < 1) throw ToolError("levels must be 1 to 8 or auto");
    }
    s.search_range = o.search_range;
    s.rotation_range_deg = o.rotation_range;
    s.scale_range = o.scale_range;
    s.iterations = o.iterations;
    s.illumination = o.illumination == "on";
    s.continue_when_lost = o.on_lost == "continue";
    s.robust = o.robust == "on";
    if (!(o.rotation_range >= 0 && o.rotation_range <= 180)) throw ToolError("rotation range must be 0 to 180 degrees");
    if (!(o.scale_range >= 0 && o.scale_range < 1)) throw ToolError("scale range must be 0 to below 1");
    if (o.iterations < 1 || o.iterations > 1000) throw ToolError("iterations must be 1 to 1000");
    int given = !o.quad.empty() + !o.mask.empty() + !o.init_from.empty();
    if (given != 1) throw ToolError("give the region as one of --quad, --mask or --init-from");

    // Nothing is read or written before every output is known to be safe to write.
    PathCheck paths;
    for (int frame = range.first; frame <= range.last; ++frame) paths.input(pattern.path(frame));
    if (!o.mask.empty()) paths.input(o.mask);
    if (!o.init_from.empty()) paths.input(o.init_from);
    paths.output(o.output, "--output");
    if (!o.csv.empty()) paths.output(o.csv, "--csv");
    if (!o.script.empty()) paths.output(o.script, "--script");
    paths.check();
    // A frame missing from the range would stop the run partway, after the frames before it
    // and before the other direction: refused up front (told to go on, the run marks it).
    if (!s.continue_when_lost)
        for (int frame = range.first; frame <= range.last; ++frame)
            if (std::error_code ec; !std::filesystem::exists(pattern.path(frame), ec))
                throw ToolError("cannot read '" + pattern.path(frame) + "': no such file");

    HostPtr host = make_host(o.threads);
    set_codec_threads(tool_threads());
    FrameCache cache(pattern, job, colour);
    std::shared_ptr<const Plx_Image> reference = cache.get(job.reference);
    if (!o.quad.empty()) {
        job.reference_quad = parse_quad(o.quad);
    } else if (!o.mask.empty()) {
        ImagePtr mask_image = read_image(o.mask);
        if (mask_image->width != reference->width || mask_image->height != reference->height)
            throw ToolError("mask '" + o.mask + "' is not the size of the plates");
        ImagePtr bits = convert_image(*mask_image, PLX_FORMAT_GREY, PLX_TYPE_BIT);
        job.reference_quad = quad_of_mask(*bits);
    } else {
        job.known = read_script(o.init_from, reference->width, reference->height);
        auto at = job.known.find(job.reference);
        if (at == job.known.end())
            throw ToolError("'" + o.init_from + "' has no key at the reference frame " + std::to_string(job.reference));
        job.reference_quad = at->second;
    }
    check_quad(job.reference_quad, reference->width, reference->height);

    ProgressBar progress("track", range.count(), !o.quiet);
    plano_host_set_progress_callback(host.get(), forward_progress, &progress);
    TrackResult result;
    result.sequence = o.sequence;
    result.width = reference->width;
    result.height = reference->height;
    std::string failure;
    try {
        run_tracking(job, [&](int frame) { return cache.get(frame); }, plano_host_interface(host.get()), progress,
                     result);
    } catch (const ToolError &e) {
        // Keep what was tracked: the files below are written before the failure is reported.
        result.complete = false;
        result.stopped = e.what();
        failure = e.what();
    }
    cache.close();
    plano_host_set_progress_callback(host.get(), nullptr, nullptr);
    double fps = progress.finish();

    // A run that stopped early never replaces an earlier file: its result goes beside it.
    auto destination = [&](const std::string &path) {
        std::error_code ec;
        return result.complete || !std::filesystem::exists(path, ec) ? path : partial_path(path);
    };
    const std::string json_path = destination(o.output);
    if (!result.frames.empty()) {
        write_json(json_path, result);
        if (!o.csv.empty()) write_csv(destination(o.csv), result);
        if (!o.script.empty()) write_script(destination(o.script), result, o.node);
    }
    int lost = 0, unreadable = 0, suspect = 0;
    for (const FrameResult &f : result.frames) {
        unreadable += f.status == kStatusUnreadable;
        suspect += f.status == kStatusSuspect;
        lost += f.status != TRACK_REGION_OK && f.status != kStatusUnreadable && f.status != kStatusSuspect;
    }
    std::string written = counted(result.frames.size(), "frame") + " written to " + json_path;
    if (json_path != o.output) written += " ('" + o.output + "' kept)";
    if (!failure.empty()) throw ToolError(failure + (result.frames.empty() ? "" : "; " + written));
    if (!result.complete && result.stopped == "interrupted")
        throw ToolError("interrupted; " + written, kExitInterrupted);
    if (!result.complete) throw ToolError("region " + result.stopped + "; " + written, kExitLost);
    auto count = [](int n, const char *what) {
        return n ? ", " + counted(size_t(n), "frame") + " " + what : std::string();
    };
    if (!o.quiet)
        std::fprintf(stderr, "plano track: %s (%.2f fps)%s%s%s\n", written.c_str(), fps, count(lost, "lost").c_str(),
                     count(suspect, "suspect").c_str(), count(unreadable, "unreadable").c_str());
    return 0;
}

// Forwards from the reference frame to the last, then backwards to the first; `done`
// receives every frame pair's result. Returns early (result.complete false) when stopped.
void track_both_ways(const TrackJob &job, const FrameLoader &frames, const ThreadHostInterface *host,
                     ProgressBar &progress, TrackResult &result,
                     const std::shared_ptr<const Plx_Image> &reference, const Plx_Image &reference_mask,
                     std::vector<FrameResult> &done)
{
    for (int step : {+1, -1}) {
        // The last frame tracked well: the next one is searched from there.
        std::shared_ptr<const Plx_Image> previous = reference;
        ImagePtr set_aside;
        PairStart start;
        start.H = identity();
        FrameJudge judge(job.reference_quad);
        int missed = 0;  // frames since the last good one
        for (int frame = job.reference + step; frame >= job.first && frame <= job.last; frame += step) {
            if (interrupted()) {
                result.complete = false;
                result.stopped = "interrupted";
                return;
            }
            start.previous = previous.get();
            start.set_aside = set_aside.get();
            start.outlier_cutoff = judge.outlier_cutoff();
            // Once frames were missed the region may be farther off: the search widens.
            start.search_range =
                job.settings.search_range * std::min<uint32_t>(1 + uint32_t(missed), kRecoveryWidestFactor);
            std::shared_ptr<const Plx_Image> current;
            try {
                current = frames(frame);
            } catch (const ToolError &e) {
                // Told to go on, an unreadable frame is marked, and the next one is searched
                // from the last frame that was tracked.
                if (!job.settings.continue_when_lost) throw;
                FrameResult f;
                f.frame = frame;
                f.status = kStatusUnreadable;
                f.reason = e.what();
                f.homography = start.H;
                f.corners = map_through(start.H, job.reference_quad);
                f.rms_residual = INFINITY;
                done.push_back(f);
                progress.frame_done();
                ++missed;
                continue;
            }
            double intensity[2];
            ImagePtr now_set_aside;
            FrameResult f = track_pair(job, *reference, start, *current, reference_mask, intensity, now_set_aside,
                                       frame, host);
            // An interrupt inside the engine leaves this frame half done: it is not kept.
            if (interrupted()) {
                result.complete = false;
                result.stopped = "interrupted";
                return;
            }
            if (f.status == TRACK_REGION_OK) {
                f.reason = judge.verdict(f);
                if (!f.reason.empty()) {
                    // Like a lost frame it keeps the last good position, which is what the
                    // tools that hold untracked frames expect.
                    f.status = kStatusSuspect;
                    f.homography = start.H;
                    f.corners = map_through(start.H, job.reference_quad);
                }
            }
            done.push_back(f);
            progress.frame_done();
            if (f.status == TRACK_REGION_OK) {
                judge.good(f);
                start.H = f.homography;
                start.intensity[0] = intensity[0];
                start.intensity[1] = intensity[1];
                previous = current;
                set_aside = std::move(now_set_aside);
                missed = 0;
                continue;
            }
            if (!job.settings.continue_when_lost) {
                result.complete = false;
                result.stopped = "lost at frame " + std::to_string(frame) + " (" + status_name(f.status) +
                                 (f.reason.empty() ? "" : ": " + f.reason) + ")";
                return;
            }
            ++missed;
            if (auto known = job.known.find(frame); known != job.known.end()) {
                // An earlier track of this frame restarts the search from the right place.
                start.H = homography_between(job.reference_quad, known->second);
                previous = current;
                set_aside.reset();
                missed = 0;
            }
        }
    }
}

}  // namespace

void run_tracking(const TrackJob &given, const FrameLoader &frames, const ThreadHostInterface *host,
                  ProgressBar &progress, TrackResult &result)
{
    TrackJob job = given;
    if (job.settings.levels == 0) job.settings.levels = levels_for(job.reference_quad);
    result.reference_frame = job.reference;
    result.model = model_name(job.settings.model);
    result.reference_quad = job.reference_quad;
    std::shared_ptr<const Plx_Image> reference = frames(job.reference);
    ImagePtr reference_mask = fill_quad(job.reference_quad, reference->width, reference->height);
    FrameResult start;
    start.frame = job.reference;
    start.homography = identity();
    start.corners = job.reference_quad;
    start.rms_residual = 0;
    std::vector<FrameResult> done{start};
    progress.frame_done();
    auto finish = [&] {
        std::sort(done.begin(), done.end(), [](const FrameResult &a, const FrameResult &b) { return a.frame < b.frame; });
        result.frames = done;
    };
    try {
        track_both_ways(job, frames, host, progress, result, reference, *reference_mask, done);
    } catch (...) {
        // The frames done so far go back with the failure, for the caller to write.
        finish();
        throw;
    }
    finish();
}

void add_track_command(CLI::App &app, int &exit_code)
{
    auto o = std::make_shared<TrackOptions>();
    CLI::App *cmd = app.add_subcommand("track", "Track a planar region through an image sequence");
    cmd->add_option("-s,--sequence", o->sequence, "Plate frame pattern (plate.%04d.exr or plate.####.exr)")
        ->required();
    cmd->add_option("-f,--frames", o->frames, "Frame range FIRST-LAST (default: every frame on disk)");
    cmd->add_option("-r,--reference", o->reference, "Frame the region is drawn on (default: the first)");
    cmd->add_option("--quad", o->quad, "Region corners on the reference frame: x1,y1,x2,y2,x3,y3,x4,y4");
    cmd->add_option("--mask", o->mask, "Region as a mask image (its set pixels' bounding box)");
    cmd->add_option("--init-from", o->init_from, "Start from a four-corner match-move script");
    cmd->add_option("-m,--model", o->model,
                    "Motion model: translation, translation-scale, translation-rotation-scale, affine, "
                    "perspective (default)");
    cmd->add_option("--levels", o->levels,
                    "Image pyramid levels, 1 to 8, or auto (default): up to 4, from the region's size");
    cmd->add_option("--search-range", o->search_range, "Pixels searched around the region (default 16)");
    cmd->add_option("--rotation-range", o->rotation_range, "Rotation searched, +- degrees (default 0)");
    cmd->add_option("--scale-range", o->scale_range, "Scale searched, +- fraction (default 0, e.g. 0.1)");
    cmd->add_option("--iterations", o->iterations, "Optimiser iterations per level (default 10)");
    cmd->add_option("--illumination", o->illumination, "Carry brightness changes from frame to frame: on (default), off")
        ->check(CLI::IsMember({"on", "off"}));
    cmd->add_option("--robust", o->robust,
                    "Set aside pixel blocks that do not match, such as an occluder's: on (default), off")
        ->check(CLI::IsMember({"on", "off"}));
    cmd->add_option("--on-lost", o->on_lost,
                    "When the region is lost or a frame suspect: stop (default) or continue, searching "
                    "wider around the last good position")
        ->check(CLI::IsMember({"stop", "continue"}));
    cmd->add_option("--colour", o->colour, std::string(kColourHelp) + "; tracked in linear light");
    cmd->add_option("-j,--threads", o->threads, "Threads (default: one per core)");
    cmd->add_option("-o,--output", o->output, "JSON result (default track.json)");
    cmd->add_option("--csv", o->csv, "Also write a CSV table");
    cmd->add_option("--script", o->script, "Also write a four-corner match-move script");
    cmd->add_option("--node", o->node, "Node name in the script (default MatchMove1)");
    cmd->add_flag("-q,--quiet", o->quiet, "No progress or summary");
    cmd->callback([o, &exit_code] { exit_code = run_track(*o); });
}

}  // namespace plano_tool
