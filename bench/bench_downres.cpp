// Down-resolution and clean-plate medians of 1920x1080 RGB frames beside their peers, in the
// same run on the same pixels:
//   halve_*   the box filter against cv::resize with INTER_AREA (2:1)
//   third_*   the Gaussian filter at 3:1 with the box's spread (sigma = sqrt(8/12) / 3 output
//             pixels) against cv::resize with INTER_AREA (3:1)
//   gauss_*   the Gaussian filter at 3:1, sigma 0.5 output pixels, against cv::GaussianBlur
//             with the same kernel followed by cv::resize with INTER_LINEAR, which at an odd
//             whole ratio samples the blurred image exactly at each block's centre
//   median15  the median of 15 aligned 8-bit frames (accumulate and extract) against a
//             plain per-pixel, per-channel std::nth_element over the stack
// Our filters run on the calling thread, so OpenCV is held to one thread too.
// Prints the medians of the repetitions and our time over the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plano/plano.h"

#include "opencv_peer.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 15;
enum Kind { kU8 = 0, kF32 = 1 };
enum Case { kHalve = 0, kThird = 1, kGauss = 2 };

const float kThirdSigma = float(std::sqrt(8.0 / 12.0) / 3.0);
constexpr float kGaussSigma = 0.5f;

// A plate-like pattern: smooth shading with fine detail and noise; frame k moves the noise.
float pattern(int x, int y, int c, std::mt19937 &gen)
{
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const float v = 0.5f + 0.3f * std::sin(x * 0.011f + c) * std::cos(y * 0.017f) + 0.1f * std::sin(x * 0.9f + y * 0.7f);
    return std::clamp(v + noise(gen), 0.0f, 1.0f);
}

Plx_Image *make_frame(int kind, unsigned seed)
{
    Plx_Image *im = kind == kU8 ? plx_image_form_gen_rgb_uc(nullptr, kHeight, kWidth)
                                : plx_image_form_gen_rgb_f(nullptr, kHeight, kWidth);
    std::mt19937 gen(seed);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v = pattern(x, y, c, gen);
                if (kind == kU8)
                    static_cast<uint8_t *>(plx_image_row(im, y))[3 * x + c] = uint8_t(std::lround(v * 255.0f));
                else
                    static_cast<float *>(plx_image_row(im, y))[3 * x + c] = v;
            }
    return im;
}

Plx_Image *source(int kind)
{
    static Plx_Image *images[2] = {nullptr, nullptr};
    if (images[kind] == nullptr) images[kind] = make_frame(kind, 1);
    return images[kind];
}

const std::vector<Plx_Image *> &frames()
{
    static std::vector<Plx_Image *> f;
    if (f.empty())
        for (int k = 0; k < kFrames; ++k) f.push_back(make_frame(kU8, 100 + unsigned(k)));
    return f;
}

std::string label(const char *who, int c, int kind)
{
    static const char *names[] = {"halve", "third", "gauss"};
    return std::string(who) + "/" + names[c] + (kind == kU8 ? "_u8_rgb" : "_f32_rgb");
}

void BM_Plano(benchmark::State &state)
{
    const int c = int(state.range(0)), kind = int(state.range(1));
    const Plx_Image *src = source(kind);
    const int ratio = c == kHalve ? 2 : 3;
    Plx_Image dest{};
    for (auto _ : state) {
        const Plx_Image *out =
            c == kHalve ? pgiDownResImage(src, kHeight / 2, kWidth / 2, DOWNRES_FILTER_BOX, 0.0f, 0.0f, &dest)
                        : pgiDownResImage(src, kHeight / ratio, kWidth / ratio, DOWNRES_FILTER_GAUSSIAN,
                                          c == kThird ? kThirdSigma : kGaussSigma, 0.0f, &dest);
        if (out == nullptr) {
            state.SkipWithError("down-resolution failed");
            break;
        }
        benchmark::DoNotOptimize(dest.data);
    }
    plx_image_free(&dest);
    state.SetLabel(label("plano", c, kind));
}

#ifdef PLANO_HAVE_OPENCV
void BM_OpenCV(benchmark::State &state)
{
    const int c = int(state.range(0)), kind = int(state.range(1));
    const Plx_Image *src = source(kind);
    const int type = kind == kU8 ? CV_8UC3 : CV_32FC3, ratio = c == kHalve ? 2 : 3;
    const cv::Mat in(kHeight, kWidth, type, src->data, std::size_t(src->stride));
    cv::Mat out, blurred;
    const cv::Size size(kWidth / ratio, kHeight / ratio);
    const double sigma = kGaussSigma * ratio;
    const int taps = 2 * int(std::trunc(4.0 * sigma + 0.5)) + 1;
    cv::setNumThreads(1);
    for (auto _ : state) {
        if (c == kGauss) {
            cv::GaussianBlur(in, blurred, cv::Size(taps, taps), sigma, sigma, cv::BORDER_REPLICATE);
            cv::resize(blurred, out, size, 0, 0, cv::INTER_LINEAR);
        } else {
            cv::resize(in, out, size, 0, 0, cv::INTER_AREA);
        }
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(label("opencv", c, kind));
}
#endif

void BM_PlanoMedian(benchmark::State &state)
{
    const std::vector<Plx_Image *> &f = frames();
    Plx_Image *out = plx_image_form_gen_rgb_uc(nullptr, kHeight, kWidth);
    for (auto _ : state) {
        MedianFilterImage *median = pCreateMedianFilterImage(kHeight, kWidth, PLX_TYPE_UCHAR, kFrames);
        bool ok = median != nullptr;
        for (const Plx_Image *frame : f)
            ok = ok && bAccumulateMedianFilterImage(median, frame, nullptr, nullptr, nullptr, 0.0f);
        ok = ok && bExtractMedianImage(median, nullptr, out, nullptr);
        vFreeMedianFilterImage(median);
        if (!ok) {
            state.SkipWithError("median failed");
            break;
        }
        benchmark::DoNotOptimize(out->data);
    }
    plx_image_free(out);
    state.SetLabel("plano/median15_u8_rgb");
}

void BM_NthElementMedian(benchmark::State &state)
{
    const std::vector<Plx_Image *> &f = frames();
    std::vector<uint8_t> out(std::size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        uint8_t v[kFrames];
        for (int y = 0; y < kHeight; ++y) {
            uint8_t *o = out.data() + std::size_t(y) * kWidth * 3;
            for (int i = 0; i < kWidth * 3; ++i) {
                for (int k = 0; k < kFrames; ++k) v[k] = static_cast<const uint8_t *>(plx_image_row(f[k], y))[i];
                std::nth_element(v, v + kFrames / 2, v + kFrames);
                o[i] = v[kFrames / 2];
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("nth_element/median15_u8_rgb");
}

void arguments(benchmark::internal::Benchmark *b)
{
    for (int c : {kHalve, kThird, kGauss})
        for (int kind : {kU8, kF32}) b->Args({c, kind});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Plano)->Apply(arguments);
#ifdef PLANO_HAVE_OPENCV
BENCHMARK(BM_OpenCV)->Apply(arguments);
#endif
BENCHMARK(BM_PlanoMedian)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NthElementMedian)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("peer", 22, 2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
