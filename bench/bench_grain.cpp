// Grain removal of a 1920x1080 plate beside cv::fastNlMeansDenoising on the same channel, in
// the same run on the same pixels. The plate is the coffee photograph (tests/data, grey)
// stretched over the frame into the green channel of an 8-bit RGB image, with film-like grain
// added: Gaussian noise of standard deviation kGrain levels, correlated over about a pixel.
// Both sides run with 1 and 2 threads (ours through the reference host's job count). Prints
// the medians, our time over the peer's, and each side's PSNR against the clean channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plano/plano.h"
#include "plano_host/host.h"

#include "opencv_peer.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kGrain = 10.0;
// fastNlMeansDenoising's filter strength for this grain, its 7x7 patches and 21x21 search.
constexpr float kNlmH = 9.0f;

// The clean green channel and the grainy RGB plate.
struct Plate {
    std::vector<uint8_t> clean;
    Plx_Image *grainy = nullptr;
};

std::vector<uint8_t> read_photo(int &w, int &h)
{
    const std::string path =
        std::string(PLANO_BENCH_DIR) + "/../tests/data/coffee_grey.pgm";
    std::vector<uint8_t> pixels;
    int mx = 0;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        if (std::fscanf(f, "P5 %d %d %d", &w, &h, &mx) == 3 && std::fgetc(f) != EOF) {
            pixels.resize(std::size_t(w) * h);
            if (std::fread(pixels.data(), 1, pixels.size(), f) != pixels.size()) pixels.clear();
        }
        std::fclose(f);
    }
    if (pixels.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return pixels;
}

const Plate &plate()
{
    static Plate p;
    if (p.grainy != nullptr) return p;
    int pw = 0, ph = 0;
    const std::vector<uint8_t> photo = read_photo(pw, ph);
    // Bilinear stretch over the frame, pixel centres mapped onto pixel centres.
    std::vector<double> clean(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double sx = std::clamp((x + 0.5) * pw / kWidth - 0.5, 0.0, pw - 1.0);
            const double sy = std::clamp((y + 0.5) * ph / kHeight - 0.5, 0.0, ph - 1.0);
            const int x0 = std::min(int(sx), pw - 2), y0 = std::min(int(sy), ph - 2);
            const double fx = sx - x0, fy = sy - y0;
            const auto at = [&](int r, int c) { return double(photo[std::size_t(r) * pw + c]); };
            clean[std::size_t(y) * kWidth + x] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                                                 fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
        }
    // White noise smoothed by [1 2 1]/4 each way (its deviation falls by 3/8), scaled back.
    std::mt19937 gen(7);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> n(std::size_t(kWidth + 2) * (kHeight + 2));
    for (double &v : n) v = white(gen);
    const auto noise = [&](int y, int x) {
        static const double k[3] = {0.25, 0.5, 0.25};
        double s = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) s += k[i] * k[j] * n[std::size_t(y + i) * (kWidth + 2) + x + j];
        return s * kGrain / 0.375;
    };
    p.clean.resize(clean.size());
    p.grainy = plx_image_form_gen_rgb_uc(nullptr, kHeight, kWidth);
    for (int y = 0; y < kHeight; ++y) {
        auto *row = static_cast<uint8_t *>(plx_image_row(p.grainy, y));
        for (int x = 0; x < kWidth; ++x) {
            const double c = clean[std::size_t(y) * kWidth + x];
            p.clean[std::size_t(y) * kWidth + x] = uint8_t(std::lround(c));
            row[3 * x] = row[3 * x + 2] = uint8_t(std::lround(c));
            row[3 * x + 1] = uint8_t(std::clamp(std::lround(c + noise(y, x)), 0L, 255L));
        }
    }
    return p;
}

// PSNR of a channel (read with the given pixel step) against the clean channel.
double psnr(const uint8_t *data, std::ptrdiff_t stride, int step)
{
    const Plate &p = plate();
    double se = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double d = double(data[y * stride + x * step]) - p.clean[std::size_t(y) * kWidth + x];
            se += d * d;
        }
    return 10.0 * std::log10(255.0 * 255.0 / (se / (double(kWidth) * kHeight)));
}

std::map<std::string, double> &psnrs()
{
    static std::map<std::string, double> m;
    return m;
}

void BM_Plano(benchmark::State &state)
{
    const int jobs = int(state.range(0));
    const Plate &p = plate();
    PlanoHost *host = plano_host_new(uint32_t(jobs));
    Plx_Image *dest = plx_image_copy_q(p.grainy, nullptr);
    GrainSettings s = grain_settings_default();
    s.window = {0, 0, kWidth, kHeight};
    for (auto _ : state) {
        if (!bRemoveGrainImage(p.grainy, dest, nullptr, &s, nullptr, plano_host_interface(host))) {
            state.SkipWithError("grain removal failed");
            break;
        }
        benchmark::DoNotOptimize(dest->data);
    }
    psnrs()["plano"] = psnr(static_cast<const uint8_t *>(dest->data) + 1, dest->stride, 3);
    vGrainSettingsFreeImages(&s);
    plx_image_free(dest);
    plano_host_free(host);
    state.SetLabel("plano/grain_" + std::to_string(jobs) + "t");
}

#ifdef PLANO_HAVE_OPENCV
void BM_OpenCV(benchmark::State &state)
{
    const int jobs = int(state.range(0));
    const Plate &p = plate();
    const cv::Mat rgb(kHeight, kWidth, CV_8UC3, p.grainy->data, std::size_t(p.grainy->stride));
    cv::Mat green, out;
    cv::extractChannel(rgb, green, 1);
    cv::setNumThreads(jobs);
    for (auto _ : state) {
        cv::fastNlMeansDenoising(green, out, kNlmH, 7, 21);
        benchmark::DoNotOptimize(out.data);
    }
    psnrs()["opencv"] = psnr(out.data, std::ptrdiff_t(out.step), 1);
    state.SetLabel("opencv/grain_" + std::to_string(jobs) + "t");
}
#endif

void arguments(benchmark::internal::Benchmark *b)
{
    for (int jobs : {1, 2}) b->Args({jobs});
    // One frame per repetition: a frame takes about a second.
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);
}

BENCHMARK(BM_Plano)->Apply(arguments);
#ifdef PLANO_HAVE_OPENCV
BENCHMARK(BM_OpenCV)->Apply(arguments);
#endif

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("opencv", 16, 1);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Plate &p = plate();
    std::printf("\nPSNR against the clean channel (dB): grainy %.2f", psnr(static_cast<const uint8_t *>(p.grainy->data) + 1,
                                                                        p.grainy->stride, 3));
    for (const auto &[who, db] : psnrs()) std::printf(", %s %.2f", who.c_str(), db);
    std::printf("\n");
    vThreadedWorkerPoolFree();
    benchmark::Shutdown();
    return 0;
}
