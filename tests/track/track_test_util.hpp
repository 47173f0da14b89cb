// Helpers shared by the tracking tests: owned images filled from a function, bit masks and
// rectangles, pixel reads, matrices and cameras, one region with plain settings, the code at
// the origin of the error trace, and a fixture with a host.
#ifndef PLANO_TESTS_TRACK_TRACK_TEST_UTIL_HPP
#define PLANO_TESTS_TRACK_TRACK_TEST_UTIL_HPP

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "failure_check.hpp"
#include "test_host.hpp"

#include "pellux/pellux.h"
#include "plano/threads.h"
#include "plano/track.h"
#include "plano_host/host.h"

namespace track_test {

using plano_test::fails_with;

struct ImageFree {
    void operator()(Plx_Image *im) const { plx_image_free(im); }
};
using Image = std::unique_ptr<Plx_Image, ImageFree>;
using TrackPtr = plano_test::Owned<Track, vTrackFree>;
using SquMatrix = plano_test::Owned<Plx_SquMatrix, plx_squmat_free>;

// An image record the library fills, freed at the end of the scope.
struct Scratch : Plx_Image {
    Scratch() : Plx_Image{} {}
    Scratch(const Scratch &) = delete;
    ~Scratch() { plx_image_free(this); }
};

inline Image make(Plx_ImageFormat format, Plx_PixelType type, int32_t h, int32_t w,
                  const std::function<double(int32_t, int32_t, int)> &value)
{
    Image im(plx_image_form_gen(nullptr, format, type, h, w));
    const int channels = int(plx_image_format_channels(format));
    std::vector<double> v(static_cast<size_t>(channels), 0.0);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            for (int k = 0; k < channels; ++k) v[size_t(k)] = value(r, c, k);
            plx_image_set_pixel(im.get(), r, c, v.data());
        }
    return im;
}

inline Image mask_of(int32_t h, int32_t w, const std::function<bool(int32_t, int32_t)> &set)
{
    return make(PLX_FORMAT_GREY, PLX_TYPE_BIT, h, w, [&](int32_t r, int32_t c, int) { return set(r, c) ? 1.0 : 0.0; });
}

// Bit image of size h x w with the rectangle [x, x + rw) x [y, y + rh) set.
inline Image rect_mask(int32_t h, int32_t w, int32_t x, int32_t y, int32_t rw, int32_t rh)
{
    return mask_of(h, w, [=](int32_t r, int32_t c) { return c >= x && c < x + rw && r >= y && r < y + rh; });
}

inline double px(const Plx_Image *im, int32_t r, int32_t c, int k = 0)
{
    double v[4] = {0, 0, 0, 0};
    plx_image_get_pixel(im, r, c, v);
    return v[k];
}

// Where a window or an image lies in the frame, and its size.
template <class T>
std::array<int32_t, 4> place(const T &w)
{
    return {w.x, w.y, w.width, w.height};
}

inline int32_t origin_code()
{
    Plx_ErrorRecord r{};
    plx_err_get_error(0, &r);
    return r.code;
}

inline Plx_Matrix33 mat33(std::initializer_list<double> v)
{
    Plx_Matrix33 h{};
    int i = 0;
    for (double x : v) h.m[i / 3][i % 3] = x, ++i;
    return h;
}
inline const Plx_Matrix33 kIdentity = mat33({1, 0, 0, 0, 1, 0, 0, 0, 1});

// Every entry within tol (0: equal).
inline void expect_near(const Plx_Matrix33 &got, const Plx_Matrix33 &expected, double tol)
{
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got.m[i / 3][i % 3], expected.m[i / 3][i % 3], tol) << "entry " << i;
}

inline Plx_Matrix33 to_plx(const Eigen::Matrix3d &m)
{
    Plx_Matrix33 h;
    Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&h.m[0][0]) = m;
    return h;
}
inline Eigen::Matrix3d to_eigen(const Plx_Matrix33 &h)
{
    return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&h.m[0][0]);
}

// Where H carries the point p.
inline Eigen::Vector2d apply(const Eigen::Matrix3d &H, const Eigen::Vector2d &p)
{
    return (H * p.homogeneous()).hnormalized();
}

inline Plx_Camera linear_camera(double zh = 1, double fx = 1, double fy = 1, double x0 = 0, double y0 = 0)
{
    Plx_Camera camera{};
    EXPECT_TRUE(plx_camera_build_linear(&camera, zh, fx, fy, x0, y0));
    return camera;
}

// pTrackRegion's arguments with plain defaults: the track's previous image and camera as the
// reference, an identity starting motion; a test changes what it exercises.
struct RegionArgs {
    Plx_Image *previous_mask = nullptr, *reference_image = nullptr;
    const Plx_Camera *reference_camera = nullptr;
    Plx_Image *reference_mask = nullptr, *current_valid_mask = nullptr;
    Plx_Matrix33 homography = kIdentity;
    const Plx_SquMatrix *information = nullptr;
    const double *intensity = nullptr;
    TrackRegionSettings set{0.0, 16, 0.0, 0.0, 1.0, 3, 4, TRACK_MODEL_AFFINE, 0.5, 0.0, 0.5, 10, 0.0, 1, 0.0, 1,
                            0.0, 8, 0.01, 0.0, 9.0};
    Plx_Image *correlation_buffer = nullptr, *template_buffer = nullptr, *window_buffer = nullptr;
    Plx_Image *smoothed_window_buffer = nullptr, *smoothed_template_buffer = nullptr, *smoothing_scratch = nullptr;
    Plx_ImagePyramid *search_storage = nullptr, *template_storage = nullptr, *reference_storage = nullptr;
    const ThreadHostInterface *host = nullptr;
};

inline TrackRegion *add_region(Track *track, const RegionArgs &a)
{
    const TrackRegionSettings &s = a.set;
    if (track == nullptr) return nullptr;
    return pTrackRegion(track, a.previous_mask, a.reference_image ? a.reference_image : track->previous_image,
                        a.reference_camera ? a.reference_camera : &track->previous_camera, a.reference_mask,
                        a.current_valid_mask, &a.homography, a.information, a.intensity, s.smoothing_sigma,
                        s.correlation_size, s.rotation_range, s.scale_range, s.rotation_step, s.search_range_y,
                        s.search_range_x, s.motion_model, s.min_overlap, s.texture_threshold, s.min_corr_score,
                        s.min_pixel_count, s.peak_sharpness, s.smoothing_passes, s.max_rejected_fraction,
                        s.pixel_sampling, s.motion_prior_scale, s.block_size, s.intensity_sigma, s.robust_scale,
                        s.outlier_cutoff, a.correlation_buffer, a.template_buffer, a.window_buffer,
                        a.smoothed_window_buffer, a.smoothed_template_buffer, a.smoothing_scratch, a.search_storage,
                        a.template_storage, a.reference_storage, a.host);
}

// A fixture with a three-job host and a fresh worker pool around every test.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vThreadedWorkerPoolFree();
        host_ = plano_host_new(3);
    }
    void TearDown() override
    {
        vThreadedWorkerPoolFree();
        plano_host_free(host_);
    }
    const ThreadHostInterface *table() const { return plano_host_interface(host_); }
    PlanoHost *host_ = nullptr;
};

}  // namespace track_test

#endif
