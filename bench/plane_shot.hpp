// Synthetic shots of a photographed plane for the whole-command benchmarks
// (stabilise_vs_vidstab, track_command): plane-to-plate geometry, deterministic draws, and,
// with OpenCV, the photograph made into a textured plane and rendered into plates.
#ifndef PLANO_BENCH_PLANE_SHOT_HPP
#define PLANO_BENCH_PLANE_SHOT_HPP

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "opencv_peer.hpp"

namespace plano_bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// DIR/STEM.NNNN.EXT, frame f of a shot's files.
inline std::string frame_path(const std::string &dir, const char *stem, int f, const std::string &ext)
{
    char name[48];
    std::snprintf(name, sizeof name, "/%s.%04d.", stem, f);
    return dir + name + ext;
}

// Positions as complex numbers.
using C = std::complex<double>;

struct M3 {
    double m[3][3];
};

inline M3 mul(const M3 &a, const M3 &b)
{
    M3 c{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) c.m[i][k] += a.m[i][j] * b.m[j][k];
    return c;
}

inline M3 inv(const M3 &a)
{
    const auto &m = a.m;
    const double d = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    M3 r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
    return r;
}

inline C through(const M3 &h, C p)
{
    const double x = p.real(), y = p.imag();
    const double w = h.m[2][0] * x + h.m[2][1] * y + h.m[2][2];
    return {(h.m[0][0] * x + h.m[0][1] * y + h.m[0][2]) / w, (h.m[1][0] * x + h.m[1][1] * y + h.m[1][2]) / w};
}

inline M3 translation(double x, double y) { return {{{1, 0, x}, {0, 1, y}, {0, 0, 1}}}; }

// A map between positions seen at a pyramid level of 2^-level instead (level < 0: finer).
inline M3 at_level(const M3 &W, int level)
{
    const double s = std::ldexp(1.0, -level);
    const M3 D{{{s, 0, 0}, {0, s, 0}, {0, 0, 1}}}, Dinv{{{1 / s, 0, 0}, {0, 1 / s, 0}, {0, 0, 1}}};
    return mul(D, mul(W, Dinv));
}

// Our positions have pixel corners at integers, OpenCV's pixel centres.
inline M3 ours_to_cv(const M3 &H) { return mul(translation(-0.5, -0.5), mul(H, translation(0.5, 0.5))); }
inline M3 cv_to_ours(const M3 &W) { return mul(translation(0.5, 0.5), mul(W, translation(-0.5, -0.5))); }

// Deterministic draws, the same on every platform: -1..1.
inline double draw(uint64_t &state)
{
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return double(z >> 11) / double(1ull << 53) * 2 - 1;
}

#ifdef PLANO_HAVE_OPENCV

// The photograph (8-bit BGR), upscaled smoothly, with a fine texture on the plane (a
// surface's grain: detail at the plate's own scale, which an upscale lacks). The texture is
// value noise on a 3-pixel lattice, +-12 levels, bilinear between lattice points. Float BGR
// in 0..255.
inline cv::Mat textured_plane(const cv::Mat &photo, double upscale)
{
    cv::Mat plane;
    photo.convertTo(plane, CV_32FC3);
    cv::resize(plane, plane, cv::Size(), upscale, upscale, cv::INTER_CUBIC);
    const int cell = 3, lw = plane.cols / cell + 2, lh = plane.rows / cell + 2;
    std::vector<float> lattice(size_t(lw) * lh);
    uint64_t state = 5;
    for (float &v : lattice) v = float(12 * draw(state));
    for (int y = 0; y < plane.rows; ++y)
        for (int x = 0; x < plane.cols; ++x) {
            const double u = (x + 0.5) / cell, v = (y + 0.5) / cell;
            const int i = int(u), k = int(v);
            const double fu = u - i, fv = v - k;
            const double t = (1 - fv) * ((1 - fu) * lattice[size_t(k) * lw + i] + fu * lattice[size_t(k) * lw + i + 1]) +
                             fv * ((1 - fu) * lattice[size_t(k + 1) * lw + i] + fu * lattice[size_t(k + 1) * lw + i + 1]);
            cv::Vec3f &p = plane.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) p[c] = std::clamp(p[c] + float(t), 0.f, 255.f);
        }
    return plane;
}

// Grey levels of a BGR image as floats, as the ECC measurements take them.
inline cv::Mat grey(const cv::Mat &bgr)
{
    cv::Mat g, f;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    g.convertTo(f, CV_32F);
    return f;
}

// The plane as a plate sees it: `out` (allocated, Pixel = cv::Vec3b or cv::Vec3f) takes at
// each pixel the plane at to_plane(plate position). Pixel (c, r) covers [c, c+1) x [r, r+1):
// its centre goes through to_plane, and the plane is sampled bilinearly about its own pixel
// centres. Where the plate sees past the plane's edge it shows `background` (the plate's size
// and type), or, without one, the view fails with a message naming `what`.
template <class Pixel, class ToPlane>
bool render_view(const cv::Mat &plane, cv::Mat &out, const ToPlane &to_plane, const cv::Mat *background,
                 const std::string &what)
{
    using Value = typename Pixel::value_type;
    for (int r = 0; r < out.rows; ++r)
        for (int c = 0; c < out.cols; ++c) {
            const C p = to_plane(C(c + 0.5, r + 0.5));
            const double x = p.real() - 0.5, y = p.imag() - 0.5;
            const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
            Pixel &o = out.at<Pixel>(r, c);
            if (x0 < 0 || y0 < 0 || x0 + 1 >= plane.cols || y0 + 1 >= plane.rows) {
                if (background == nullptr) {
                    std::fprintf(stderr, "%s leaves the plane at pixel %d,%d\n", what.c_str(), c, r);
                    return false;
                }
                o = background->at<Pixel>(r, c);
                continue;
            }
            const double fx = x - x0, fy = y - y0;
            const cv::Vec3f &a = plane.at<cv::Vec3f>(y0, x0), &b = plane.at<cv::Vec3f>(y0, x0 + 1),
                            &d = plane.at<cv::Vec3f>(y0 + 1, x0), &e = plane.at<cv::Vec3f>(y0 + 1, x0 + 1);
            for (int k = 0; k < 3; ++k)
                o[k] = cv::saturate_cast<Value>((1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * d[k] + fx * e[k]));
        }
    return true;
}

#endif

}  // namespace plano_bench

#endif
