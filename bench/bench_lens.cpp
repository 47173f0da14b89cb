// Lens calibration beside OpenCV, in the same run on the same data:
//  - a 1920x1080 forward distortion map on one thread against cv::initUndistortRectifyMap
//    (both give, per output pixel, where the lens puts it);
//  - a solve of a synthetic checkerboard set (13 views, 9x6 corners, strong barrel lens,
//    corner noise 0.1 px) against cv::calibrateCamera with k1, k2. Two rows and two columns
//    of every board are held back from both solvers; the counters report how straight the
//    held-back corners come out after each solver's correction (RMS pixels from their fitted
//    line; "truth" is the noise floor under the true lens). Our solve is given the focal
//    length and centre and estimates K1, K2 from the straightness of the board's rows and
//    columns; OpenCV estimates focal lengths, centre, k1, k2 and every board pose.
// Prints the medians of 5 repetitions and our time over OpenCV's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "plano/plano.h"
#include "ratio_reporter.hpp"

#include "opencv_peer.hpp"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kF = 1000.0, kCx = 960.0, kCy = 540.0, kK1 = -0.3, kK2 = 0.1;

Plx_Camera lens(double k1, double k2, double f = kF, double cx = kCx, double cy = kCy)
{
    Plx_Camera c{};
    plx_camera_build_radial_2(&c, 1.0, f, f, cx, cy, k1, k2);
    return c;
}

// ---- distortion map ----

void plano_map(benchmark::State &state, bool inverse)
{
    const Plx_Camera c = lens(kK1, kK2);
    Plx_Image *map = pgiBuildDistortionMap(&c, kWidth, kHeight, nullptr, inverse, kHeight, kWidth, 0, 0, 0, nullptr);
    for (auto _ : state) {
        pgiBuildDistortionMap(&c, kWidth, kHeight, nullptr, inverse, kHeight, kWidth, 0, 0, 0, map);
        benchmark::DoNotOptimize(map->data);
    }
    plx_image_free(map);
    state.SetLabel(inverse ? "plano/map_inverse" : "plano/map_forward");
}

#ifdef PLANO_HAVE_OPENCV
void opencv_map(benchmark::State &state)
{
    cv::setNumThreads(1);
    const cv::Matx33d K(kF, 0, kCx, 0, kF, kCy, 0, 0, 1);
    const cv::Vec4d dist(kK1, kK2, 0, 0);
    cv::Mat map1(kHeight, kWidth, CV_32FC1), map2(kHeight, kWidth, CV_32FC1);
    for (auto _ : state) {
        cv::initUndistortRectifyMap(K, dist, cv::noArray(), K, cv::Size(kWidth, kHeight), CV_32FC1, map1, map2);
        benchmark::DoNotOptimize(map1.data);
    }
    state.SetLabel("opencv/map_forward");
}
#endif

// ---- checkerboard solve ----

constexpr int kViews = 13, kCols = 9, kRows = 6;
bool held_row(int r) { return r == 1 || r == 4; }
bool held_col(int c) { return c == 2 || c == 6; }

struct Board {
    double x[kRows][kCols], y[kRows][kCols];  // noisy corners in pixels
};

std::vector<Board> make_boards()
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.1);
    const Plx_Camera truth = lens(kK1, kK2);
    std::vector<Board> boards(kViews);
    for (Board &b : boards) {
        const double ax = 0.6 * u(rng), ay = 0.6 * u(rng), az = 0.25 * u(rng), Z = 9.0 + 3.0 * u(rng);
        const double tx = 0.25 * Z * u(rng), ty = 0.15 * Z * u(rng);
        const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
                     sz = std::sin(az);
        // R = Rz Ry Rx.
        const double R[3][3] = {{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                                {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                                {-sy, cy * sx, cy * cx}};
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const double P[3] = {c - (kCols - 1) / 2.0, r - (kRows - 1) / 2.0, 0.0};
                Plx_Vector3 X = {tx, ty, Z}, pix;
                for (int k = 0; k < 3; ++k) (&X.x)[k] += R[k][0] * P[0] + R[k][1] * P[1] + R[k][2] * P[2];
                plx_camera_project_point(&truth, &X, &pix);
                b.x[r][c] = pix.x + noise(rng);
                b.y[r][c] = pix.y + noise(rng);
            }
    }
    return boards;
}

// RMS distance in pixels of the held-back rows' and columns' corners, undistorted by the
// camera, from their own fitted lines.
double held_back_straightness(const std::vector<Board> &boards, const Plx_Camera &camera)
{
    double sum = 0.0;
    int n = 0;
    const auto line_rms = [&](const std::vector<Plx_Vector3> &p) {
        double mx = 0, my = 0;
        for (const Plx_Vector3 &q : p) mx += q.x / p.size(), my += q.y / p.size();
        double sxx = 0, sxy = 0, syy = 0;
        for (const Plx_Vector3 &q : p) {
            sxx += (q.x - mx) * (q.x - mx);
            sxy += (q.x - mx) * (q.y - my);
            syy += (q.y - my) * (q.y - my);
        }
        // The smaller eigenvalue of the scatter is the sum of squared distances.
        const double small = (sxx + syy - std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy))) / 2;
        sum += small * camera.fx * camera.fx;
        n += int(p.size());
    };
    for (const Board &b : boards) {
        const auto ray = [&](int r, int c) {
            const Plx_Vector3 pix = {b.x[r][c], b.y[r][c], 1.0};
            Plx_Vector3 out{};
            plx_camera_backproject_point(&camera, &pix, &out);
            return out;
        };
        for (int r = 0; r < kRows; ++r)
            if (held_row(r)) {
                std::vector<Plx_Vector3> p;
                for (int c = 0; c < kCols; ++c) p.push_back(ray(r, c));
                line_rms(p);
            }
        for (int c = 0; c < kCols; ++c)
            if (held_col(c)) {
                std::vector<Plx_Vector3> p;
                for (int r = 0; r < kRows; ++r) p.push_back(ray(r, c));
                line_rms(p);
            }
    }
    return std::sqrt(sum / n);
}

Plx_Camera plano_solve(const std::vector<Board> &boards)
{
    const Plx_Camera start = lens(0.0, 0.0);
    DistortSolver *s = pDistortForm(&start, DISTORT_MODE_STRAIGHTEN_LINES, SUMO_TYPE_CAMERA_K1K2, nullptr, nullptr);
    for (const Board &b : boards) {
        for (int r = 0; r < kRows; ++r) {
            if (held_row(r)) continue;
            SumoStateVector *line = pDistortLineNew(s, 0, nullptr);
            for (int c = 0; c < kCols; ++c)
                if (!held_col(c)) pDistortLineObsPoint(s, nullptr, line, b.x[r][c], b.y[r][c], 0.1, nullptr);
        }
        for (int c = 0; c < kCols; ++c) {
            if (held_col(c)) continue;
            SumoStateVector *line = pDistortLineNew(s, 0, nullptr);
            for (int r = 0; r < kRows; ++r)
                if (!held_row(r)) pDistortLineObsPoint(s, nullptr, line, b.x[r][c], b.y[r][c], 0.1, nullptr);
        }
    }
    Plx_Camera solved = start;
    if (!bDistortInit(s, nullptr) || !bDistortOptimise(s, 20, 20, 1e-3, 0.1, 100.0, 9.0, nullptr, nullptr) ||
        !bSumoCameraRead(s->camera_state, &solved))
        plx_err_print_trace(stderr);
    vDistortFree(s, nullptr);
    return solved;
}

void plano_calibrate(benchmark::State &state)
{
    const std::vector<Board> boards = make_boards();
    Plx_Camera solved{};
    for (auto _ : state) solved = plano_solve(boards);
    state.counters["straightness_px"] = held_back_straightness(boards, solved);
    state.counters["truth_px"] = held_back_straightness(boards, lens(kK1, kK2));
    state.counters["k1"] = solved.k[0];
    state.counters["k2"] = solved.k[1];
    state.SetLabel("plano/checkerboard_solve");
}

#ifdef PLANO_HAVE_OPENCV
void opencv_calibrate(benchmark::State &state)
{
    cv::setNumThreads(1);
    const std::vector<Board> boards = make_boards();
    std::vector<std::vector<cv::Point3f>> object(kViews);
    std::vector<std::vector<cv::Point2f>> image(kViews);
    for (int v = 0; v < kViews; ++v)
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c)
                if (!held_row(r) && !held_col(c)) {
                    object[v].emplace_back(float(c), float(r), 0.0f);
                    image[v].emplace_back(float(boards[v].x[r][c]), float(boards[v].y[r][c]));
                }
    cv::Mat K, dist;
    for (auto _ : state) {
        std::vector<cv::Mat> rvecs, tvecs;
        K = cv::Mat();
        dist = cv::Mat();
        cv::calibrateCamera(object, image, cv::Size(kWidth, kHeight), K, dist, rvecs, tvecs,
                            cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3);
    }
    const Plx_Camera solved = lens(dist.at<double>(0), dist.at<double>(1), K.at<double>(0, 0), K.at<double>(0, 2),
                                   K.at<double>(1, 2));
    Plx_Camera fy = solved;
    fy.fy = K.at<double>(1, 1);
    plx_camera_internalize(&fy);
    state.counters["straightness_px"] = held_back_straightness(boards, fy);
    state.counters["truth_px"] = held_back_straightness(boards, lens(kK1, kK2));
    state.counters["k1"] = dist.at<double>(0);
    state.counters["k2"] = dist.at<double>(1);
    state.SetLabel("opencv/checkerboard_solve");
}
#endif

void configure(benchmark::internal::Benchmark *b)
{
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char **argv)
{
    configure(benchmark::RegisterBenchmark("map_forward/plano", plano_map, false));
    configure(benchmark::RegisterBenchmark("map_inverse/plano", plano_map, true));
    configure(benchmark::RegisterBenchmark("checkerboard_solve/plano", plano_calibrate));
#ifdef PLANO_HAVE_OPENCV
    configure(benchmark::RegisterBenchmark("map_forward/opencv", opencv_map));
    configure(benchmark::RegisterBenchmark("checkerboard_solve/opencv", opencv_calibrate));
#endif
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("opencv", 22, 2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
