// Down-resolution and clean-plate medians of 1920x1080 RGB frames beside their peers, in the
// same run on the same pixels:
//   halve_*   the box filter against cv::resize with INTER_AREA (2:1)
//   third_*   the Gaussian filter at 3:1 with the box's spread (sigma = sqrt(8/12) / 3 output
//             pixels) against cv::resize with INTER_AREA (3:1)
//   gauss_*   the Gaussian filter at 3:1, sigma 0.5 output pixels, against cv::GaussianBlur
//             with the same kernel followed by cv::resize with INTER_LINEAR, which at an odd
//             whole ratio samples the blurred image exactly at each block's centre
//   median15  the median of 15 aligned 8-bit frames (accumulate and extract) against
//             NumPy's np.median(stack, axis=0) on the same frames (bench/median_vs_numpy.py;
//             NumPy's is per channel, ours the sample of middle RGB magnitude, so the
//             results differ: this times the work of a clean plate, not one answer)
// Our filters run on the calling thread, so OpenCV is held to one thread too.
// Prints the medians of the repetitions and our time over the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

// CPU milliseconds of each median15 run, ours and NumPy's (the benchmark library's CPU column
// counts only the calling thread, which for NumPy just waits for the script).
std::map<std::string, std::vector<double>> g_cpu_ms;

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

void BM_PlanoMedian(benchmark::State &state)
{
    const std::vector<Plx_Image *> &f = frames();
    Plx_Image *out = plx_image_form_gen_rgb_uc(nullptr, kHeight, kWidth);
    for (auto _ : state) {
        const double cpu = thread_cpu_ms();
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
        g_cpu_ms["plano"].push_back(thread_cpu_ms() - cpu);
    }
    plx_image_free(out);
    state.SetLabel("plano/median15_u8_rgb");
}

// The stack of frames as NumPy reads it (frames x height x width x 3 bytes), written once to a
// temporary file; empty when it cannot be written.
std::string g_stack;

const std::string &stack_file()
{
    std::string &path = g_stack;
    if (!path.empty()) return path;
    char name[] = "/tmp/plano_median15_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return path;
    FILE *f = fdopen(fd, "wb");
    bool ok = f != nullptr;
    for (const Plx_Image *frame : frames())
        for (int y = 0; ok && y < kHeight; ++y)
            ok = std::fwrite(plx_image_row(frame, y), 1, std::size_t(kWidth) * 3, f) == std::size_t(kWidth) * 3;
    ok = f != nullptr && std::fclose(f) == 0 && ok;
    if (ok) path = name;
    else std::remove(name);
    return path;
}

// np.median(stack, axis=0) over the same frames, by bench/median_vs_numpy.py under Debian's
// Python (where python3-numpy installs NumPy). The script times the median alone and prints
// its seconds, which become the iteration's time.
void BM_NumpyMedian(benchmark::State &state)
{
    const std::string &stack = stack_file();
    if (stack.empty()) {
        state.SkipWithError("cannot write the frames for NumPy");
        return;
    }
    const std::string script = std::string(PLANO_BENCH_DIR) + "/median_vs_numpy.py";
    const std::string command = "/usr/bin/python3 '" + script + "' '" + stack + "' " + std::to_string(kFrames) + " " +
                                std::to_string(kHeight) + " " + std::to_string(kWidth) + " 1 2>&1";
    for (auto _ : state) {
        FILE *p = popen(command.c_str(), "r");
        char line[512] = "";
        const bool read = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
        const int status = p != nullptr ? pclose(p) : -1;
        char *end = line, *end_cpu = line;
        const double seconds = std::strtod(line, &end), cpu = std::strtod(end, &end_cpu);
        if (!read || status != 0 || end == line || end_cpu == end || !(seconds > 0)) {
            state.SkipWithError(("NumPy median failed (is python3-numpy installed?): " + std::string(line)).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        g_cpu_ms["numpy"].push_back(cpu * 1e3);
    }
    state.SetLabel("numpy/median15_u8_rgb");
}

void arguments(benchmark::internal::Benchmark *b)
{
    for (int c : {kHalve, kThird, kGauss})
        for (int kind : {kU8, kF32}) b->Args({c, kind});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Plano)->Apply(arguments);
#ifdef PLANO_HAVE_OPENCV
BENCHMARK(BM_OpenCV)->Apply(arguments);
#endif
BENCHMARK(BM_PlanoMedian)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NumpyMedian)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("peer", 22, 2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!g_stack.empty()) std::remove(g_stack.c_str());
    if (!g_cpu_ms["plano"].empty() && !g_cpu_ms["numpy"].empty()) {
        const double ours = median_of(g_cpu_ms["plano"]), numpy = median_of(g_cpu_ms["numpy"]);
        std::printf("median15_u8_rgb CPU ms (medians; both single-threaded): plano %.1f, numpy %.1f, ratio %.3f\n",
                    ours, numpy, ours / numpy);
    }
    benchmark::Shutdown();
    return 0;
}
