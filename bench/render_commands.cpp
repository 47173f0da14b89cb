// The peer and the check of the whole-command rendering benchmark (bench/render_commands.sh
// runs `plano proxy`, `plano stabilise` and `plano lens undistort`, times them and prints the
// table).
//
//   render_commands peer-proxy DIR EXT FRAMES THREADS OUT_DIR
//       every plate halved by cv::resize with INTER_AREA (the mean of each 2x2 block)
//   render_commands peer-stabilise DIR EXT FRAMES THREADS STABILISE_JSON OUT_DIR
//       every plate through cv::warpPerspective (INTER_LINEAR, black outside the plate) by the
//       homography `plano stabilise --json` wrote for its frame, into the size it gives
//   render_commands peer-undistort DIR EXT FRAMES THREADS LENS_JSON OUT_DIR
//       the lens file's radial distortion taken out: cv::initUndistortRectifyMap once (the same
//       Brown model, k1 k2 k3, no tangential terms, the output keeping the plate's camera), as
//       OpenCV's 16-bit fixed-point maps, then cv::remap (INTER_LINEAR) of every plate
//   render_commands compare DIR_A DIR_B EXT FRAMES
//       how far two renders of the same job are apart
//
// The plates are DIR/plate.%04d.EXT, frames 1 to FRAMES (png: 8-bit RGB; exr: half RGB, as
// track_command renders them); the peer writes OUT_DIR/frame.%04d.EXT in the plates' format,
// as the commands do: PNG at zlib level 1, EXR zip coded in half floats. It runs in one
// process on cv::setNumThreads(THREADS) and prints its time per frame in reading (cv::imread),
// the job (the map built once counts here, spread over the frames) and writing (cv::imwrite).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plane_shot.hpp"

namespace {

#ifdef PLANO_HAVE_OPENCV

using plano_bench::Clock;
using plano_bench::frame_path;
using plano_bench::M3;
using plano_bench::ms_since;

// Plates as they are stored: 8-bit PNG stays 8-bit, EXR comes as 32-bit float.
cv::Mat read_plate(const std::string &path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

// The writing settings that give the commands' formats: the plates here are 8-bit PNG and
// half-float EXR, which the commands keep.
std::vector<int> write_params(const std::string &ext)
{
    if (ext == "png") return {cv::IMWRITE_PNG_COMPRESSION, 1};
    return {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION, cv::IMWRITE_EXR_COMPRESSION_ZIP};
}

nlohmann::json read_json(const std::string &path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// One job's per-frame work, made by `prepare` from the first plate (timed with the work).
using Work = std::function<void(int frame, const cv::Mat &plate, cv::Mat &out)>;

int run_peer(const std::string &dir, const std::string &ext, int frames, int threads, const std::string &out_dir,
             const std::function<Work(const cv::Mat &first)> &prepare)
{
    if (frames < 1 || (ext != "png" && ext != "exr")) {
        std::fprintf(stderr, "FRAMES >= 1, EXT png or exr\n");
        return 2;
    }
    cv::setNumThreads(threads);
    std::filesystem::create_directories(out_dir);
    const std::vector<int> params = write_params(ext);
    double decode_ms = 0, work_ms = 0, encode_ms = 0;
    Work work;
    cv::Mat out;
    for (int f = 1; f <= frames; ++f) {
        const std::string in_path = frame_path(dir, "plate", f, ext), out_path = frame_path(out_dir, "frame", f, ext);
        Clock::time_point t0 = Clock::now();
        const cv::Mat plate = read_plate(in_path);
        decode_ms += ms_since(t0);
        if (plate.empty()) throw std::runtime_error("cannot read " + in_path);
        t0 = Clock::now();
        if (!work) work = prepare(plate);
        work(f, plate, out);
        work_ms += ms_since(t0);
        t0 = Clock::now();
        const bool written = cv::imwrite(out_path, out, params);
        encode_ms += ms_since(t0);
        if (!written) throw std::runtime_error("cannot write " + out_path);
    }
    std::printf("decode_ms=%.3f work_ms=%.3f encode_ms=%.3f total_ms=%.3f\n", decode_ms / frames, work_ms / frames,
                encode_ms / frames, (decode_ms + work_ms + encode_ms) / frames);
    return 0;
}

Work proxy(const cv::Mat &)
{
    return [](int, const cv::Mat &plate, cv::Mat &out) {
        cv::resize(plate, out, cv::Size(plate.cols / 2, plate.rows / 2), 0, 0, cv::INTER_AREA);
    };
}

// The stabilising homographies (plate pixels to output pixels, pixel corners at integers),
// turned to OpenCV's pixel centres.
Work stabilise(const std::string &json_path)
{
    const nlohmann::json j = read_json(json_path);
    const cv::Size size(j.at("width").get<int>(), j.at("height").get<int>());
    std::vector<cv::Matx33d> by_frame;
    int first = 0;
    for (const auto &jf : j.at("frames")) {
        const int f = jf.at("frame").get<int>();
        if (by_frame.empty()) first = f;
        if (f != first + int(by_frame.size())) throw std::runtime_error(json_path + ": the frames are not consecutive");
        M3 h;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h.m[r][c] = jf.at("stabilise").at(size_t(r)).at(size_t(c)).get<double>();
        const M3 cv_h = plano_bench::ours_to_cv(h);
        cv::Matx33d m;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m(r, c) = cv_h.m[r][c];
        by_frame.push_back(m);
    }
    return [by_frame, first, size, json_path](int f, const cv::Mat &plate, cv::Mat &out) {
        if (f < first || f >= first + int(by_frame.size()))
            throw std::runtime_error(json_path + " has no frame " + std::to_string(f));
        cv::warpPerspective(plate, out, by_frame[size_t(f - first)], size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    };
}

// The lens file's camera as OpenCV's: the same normalised coordinates and radial terms, the
// centre moved by half a pixel (OpenCV's pixel centres are at integers).
Work undistort(const std::string &lens_path, const cv::Mat &first)
{
    const nlohmann::json j = read_json(lens_path);
    const nlohmann::json &c = j.at("camera");
    const std::string type = c.at("type").get<std::string>();
    if (type != "radial-1" && type != "radial-2" && type != "radial-3")
        throw std::runtime_error(lens_path + ": the peer takes radial-1, radial-2 and radial-3 cameras, not " + type);
    if (c.value("skew", 0.0) != 0.0) throw std::runtime_error(lens_path + ": the peer takes no skew");
    if (j.at("width").get<int>() != first.cols || j.at("height").get<int>() != first.rows)
        throw std::runtime_error(lens_path + ": the peer takes plates of the lens file's size");
    const std::vector<double> k = c.at("k").get<std::vector<double>>();
    const double fx = c.at("fx").get<double>(), fy = c.at("fy").get<double>();
    const double cx = c.at("x0").get<double>() - 0.5, cy = c.at("y0").get<double>() - 0.5;
    const cv::Matx33d camera(fx, 0, cx, 0, fy, cy, 0, 0, 1);
    // OpenCV's order: k1, k2, p1, p2, k3.
    const cv::Vec<double, 5> distortion(k.at(0), k.size() > 1 ? k[1] : 0.0, 0, 0, k.size() > 2 ? k[2] : 0.0);
    cv::Mat map_xy, map_fraction;
    cv::initUndistortRectifyMap(camera, distortion, cv::noArray(), camera, first.size(), CV_16SC2, map_xy, map_fraction);
    return [map_xy, map_fraction](int, const cv::Mat &plate, cv::Mat &out) {
        cv::remap(plate, out, map_xy, map_fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    };
}

// Two renders of a job, frame by frame: the mean absolute difference over every value, and
// the share of values more than 2 codes apart, in 8-bit codes (float values x 255).
int compare(const std::string &dir_a, const std::string &dir_b, const std::string &ext, int frames)
{
    double sum = 0, values = 0, far = 0;
    for (int f = 1; f <= frames; ++f) {
        const std::string pa = frame_path(dir_a, "frame", f, ext), pb = frame_path(dir_b, "frame", f, ext);
        cv::Mat a = read_plate(pa), b = read_plate(pb);
        if (a.empty() || b.empty()) throw std::runtime_error("cannot read " + (a.empty() ? pa : pb));
        if (a.size() != b.size() || a.type() != b.type())
            throw std::runtime_error(pa + " and " + pb + " differ in size or type");
        const double scale = a.depth() == CV_8U ? 1.0 : 255.0;
        cv::Mat diff;
        cv::absdiff(a, b, diff);
        diff.convertTo(diff, CV_64F, scale);
        diff = diff.reshape(1);
        sum += cv::sum(diff)[0];
        far += double(cv::countNonZero(diff > 2.0));
        values += double(diff.total());
    }
    std::printf("mean=%.3f over2=%.3f\n", sum / values, 100 * far / values);
    return 0;
}

#endif

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
#ifdef PLANO_HAVE_OPENCV
    // OpenCV reads and writes EXR only when asked to, before its first use.
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
    try {
        const auto peer = [&](int out_arg, const std::function<Work(const cv::Mat &)> &prepare) {
            return run_peer(argv[2], argv[3], std::atoi(argv[4]), std::max(1, std::atoi(argv[5])), argv[out_arg], prepare);
        };
        if (what == "peer-proxy" && argc == 7) return peer(6, proxy);
        if (what == "peer-stabilise" && argc == 8)
            return peer(7, [&](const cv::Mat &) { return stabilise(argv[6]); });
        if (what == "peer-undistort" && argc == 8)
            return peer(7, [&](const cv::Mat &first) { return undistort(argv[6], first); });
        if (what == "compare" && argc == 6) return compare(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), e.what());
        return 1;
    }
#else
    if (!what.empty()) {
        std::fprintf(stderr, "%s needs OpenCV (libopencv-dev)\n", what.c_str());
        return 1;
    }
#endif
    std::fprintf(stderr,
                 "usage: %s peer-proxy DIR EXT FRAMES THREADS OUT_DIR |\n"
                 "       peer-stabilise DIR EXT FRAMES THREADS STABILISE_JSON OUT_DIR |\n"
                 "       peer-undistort DIR EXT FRAMES THREADS LENS_JSON OUT_DIR | compare DIR_A DIR_B EXT FRAMES\n"
                 "(bench/render_commands.sh runs the whole comparison)\n",
                 argv[0]);
    return 2;
}
