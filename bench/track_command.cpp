// The shot, the peer and the measurements of the whole-command tracking benchmark
// (bench/track_command.sh runs `plano track`, times it and prints the table).
//
//   track_command render DIR PHOTO WIDTH HEIGHT FRAMES EXT
//       plates DIR/plate.%04d.EXT (png: 8-bit RGB; exr: half RGB in linear light), the true
//       homography from frame 1 to every frame in DIR/truth.txt, the region on frame 1 in
//       DIR/quad.txt (x1,y1,...,x4,y4, as `plano track --quad` takes it)
//   track_command peer DIR EXT THREADS
//       OpenCV's ECC tracking the region through the plates, timed
//   track_command decode DIR EXT
//       bare decoding of the plates, by OpenCV and by OpenImageIO (the general readers)
//   track_command accuracy DIR TRACK_JSON
//       corner error of a `plano track` result against the truth
//
// The shot: a photograph on a card over a static background, the card under a smooth camera
// move spread over the shot (a pan, a slight turn, a push-in and a change of perspective:
// 3-5 px per frame at 1280x720 over 60 frames, proportionally more at larger sizes), with a
// little noise on every plate. Corner
// error: the distance of each region corner from where the true homography carries it, over
// the frames after the first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plane_shot.hpp"
#ifdef PLANO_HAVE_OIIO
#include <OpenImageIO/imageio.h>
#endif

namespace {

using plano_bench::C;
using plano_bench::M3;
using plano_bench::mul;
using plano_bench::through;
using plano_bench::translation;

using Quad = std::vector<C>;

// Truth: one line per frame, "frame h00 h01 ... h22", frame 1 positions to frame f positions
// (pixel corners at integers, as plano's files have them).
std::vector<M3> read_truth(const std::string &dir)
{
    std::ifstream in(dir + "/truth.txt");
    std::vector<M3> truth;
    int f;
    M3 h;
    while (in >> f) {
        for (auto &row : h.m)
            for (double &v : row) in >> v;
        if (!in || f != int(truth.size()) + 1) break;
        truth.push_back(h);
    }
    if (truth.empty()) std::fprintf(stderr, "cannot read %s/truth.txt\n", dir.c_str());
    return truth;
}

Quad read_quad(const std::string &dir)
{
    std::ifstream in(dir + "/quad.txt");
    std::string text;
    std::getline(in, text);
    std::istringstream s(text);
    Quad q;
    double x, y;
    char comma;
    while (q.size() < 4 && s >> x >> comma >> y) {
        q.emplace_back(x, y);
        s >> comma;
    }
    if (q.size() != 4) {
        std::fprintf(stderr, "cannot read %s/quad.txt\n", dir.c_str());
        q.clear();
    }
    return q;
}

// Corner errors over the frames after the first.
struct Errors {
    double sum = 0, max = 0;
    int corners = 0;
    void add(const Quad &estimate, const Quad &quad, const M3 &truth)
    {
        for (size_t k = 0; k < 4; ++k) {
            const double e = std::abs(estimate[k] - through(truth, quad[k]));
            sum += e;
            max = std::max(max, e);
            ++corners;
        }
    }
    double mean() const { return corners ? sum / corners : 0.0; }
};

int accuracy(const std::string &dir, const std::string &json_path)
{
    const std::vector<M3> truth = read_truth(dir);
    const Quad quad = read_quad(dir);
    if (truth.empty() || quad.empty()) return 1;
    std::ifstream in(json_path);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &e) {
        std::fprintf(stderr, "%s: %s\n", json_path.c_str(), e.what());
        return 1;
    }
    Errors errors;
    int frames = 0, not_ok = 0;
    for (const auto &jf : j.at("frames")) {
        const int f = jf.at("frame").get<int>();
        if (f < 1 || f > int(truth.size())) {
            std::fprintf(stderr, "%s: frame %d is not in the shot\n", json_path.c_str(), f);
            return 1;
        }
        ++frames;
        if (f == 1) continue;
        not_ok += jf.at("status").get<std::string>() != "ok";
        Quad corners;
        for (const auto &p : jf.at("corners")) corners.emplace_back(p[0].get<double>(), p[1].get<double>());
        errors.add(corners, quad, truth[size_t(f - 1)]);
    }
    if (frames < 2) {
        std::fprintf(stderr, "%s: no frame tracked\n", json_path.c_str());
        return 1;
    }
    // A run that stopped early is measured on the frames it wrote.
    std::printf("mean=%.4f max=%.4f frames=%d/%zu not_ok=%d\n", errors.mean(), errors.max, frames, truth.size(), not_ok);
    return 0;
}

#ifdef PLANO_HAVE_OPENCV

using plano_bench::at_level;
using plano_bench::cv_to_ours;
using plano_bench::grey;
using plano_bench::Clock;
using plano_bench::ms_since;

std::string plate_path(const std::string &dir, int f, const std::string &ext)
{
    return plano_bench::frame_path(dir, "plate", f, ext);
}

// Pyramid levels for a region, as `plano track` chooses them by default: as many as keep the
// shorter side of its bounding box at 20 pixels or more on the coarsest level, up to 4.
int levels_for(const Quad &quad)
{
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (C p : quad) {
        x0 = std::min(x0, p.real()), x1 = std::max(x1, p.real());
        y0 = std::min(y0, p.imag()), y1 = std::max(y1, p.imag());
    }
    const double side = std::min(x1 - x0, y1 - y0);
    int levels = 1;
    while (levels < 4 && side / double(1 << levels) >= 20) ++levels;
    return levels;
}

// The move, frame 1's plate positions to frame f's: about the frame's centre, a pan, a turn
// of up to 3 degrees, a push-in of up to 10 % and a growing perspective; `unit` scales the
// pixel amounts with the frame's width.
M3 camera_move(int width, int height, int frames, int f)
{
    const double t = double(f - 1) / (frames - 1), unit = width / 1280.0;
    const double angle = 3.0 * M_PI / 180 * t, zoom = 1 + 0.1 * t;
    const double pan_x = -220 * unit * t, pan_y = (-50 * t + 25 * std::sin(M_PI * t)) * unit;
    const double px = 2.5e-5 * t / unit, py = -1.5e-5 * t / unit;
    const M3 turn{{{zoom * std::cos(angle), -zoom * std::sin(angle), 0}, {zoom * std::sin(angle), zoom * std::cos(angle), 0},
                   {px, py, 1}}};
    return mul(translation(width / 2.0 + pan_x, height / 2.0 + pan_y), mul(turn, translation(-width / 2.0, -height / 2.0)));
}

// sRGB-encoded 0..1 to linear light, for the EXR plates a compositor works in.
float srgb_to_linear(float v)
{
    v = std::clamp(v, 0.f, 1.f);
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

int render(const std::string &dir, const std::string &photo_path, int width, int height, int frames, const std::string &ext)
{
    if (width < 320 || height < 180 || frames < 2 || (ext != "png" && ext != "exr")) {
        std::fprintf(stderr, "render: WIDTH >= 320, HEIGHT >= 180, FRAMES >= 2, EXT png or exr\n");
        return 2;
    }
    const cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", photo_path.c_str());
        return 1;
    }
    // The card: the photograph upscaled to about 1.3 times the frame's width, seen at first
    // over 72 % of the frame's width, in a slight perspective.
    const double unit = width / 1280.0;
    const cv::Mat plane = plano_bench::textured_plane(photo, 1.3 * width / photo.cols);
    const double s0 = 0.72 * width / plane.cols;
    const M3 first_view{{{s0, 0, 0}, {0, s0, 0}, {1.2e-5 / unit, 0.8e-5 / unit, 1}}};
    const M3 card_to_first = mul(translation(width / 2.0, height / 2.0),
                                 mul(first_view, translation(-plane.cols / 2.0, -plane.rows / 2.0)));
    // The background: the photograph turned over, softened and darkened, fixed to the frame.
    cv::Mat background;
    cv::flip(photo, background, -1);
    background.convertTo(background, CV_32FC3, 0.55, 20);
    cv::resize(background, background, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(background, background, cv::Size(), 1.5 * unit);
    // The region: about 30 % of the frame, within the card throughout the move.
    const double x0 = std::round(0.25 * width), x1 = std::round(0.78 * width);
    const double y0 = std::round(0.22 * height), y1 = std::round(0.78 * height);
    const Quad quad{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};

    std::filesystem::create_directories(dir);
    std::ofstream truth(dir + "/truth.txt");
    std::vector<int> params;
    if (ext == "exr") params = {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF};
    cv::Mat out(height, width, CV_32FC3), plate;
    for (int f = 1; f <= frames; ++f) {
        const M3 move = camera_move(width, height, frames, f);
        const M3 plate_to_card = plano_bench::inv(mul(move, card_to_first));
        for (C p : quad) {
            const C in_plate = through(move, p), on_card = through(plate_to_card, in_plate);
            if (in_plate.real() < 2 || in_plate.imag() < 2 || in_plate.real() > width - 2 || in_plate.imag() > height - 2 ||
                on_card.real() < 2 || on_card.imag() < 2 || on_card.real() > plane.cols - 2 || on_card.imag() > plane.rows - 2) {
                std::fprintf(stderr, "the region leaves the frame or the card on frame %d\n", f);
                return 1;
            }
        }
        const std::string path = plate_path(dir, f, ext);
        if (!plano_bench::render_view<cv::Vec3f>(plane, out, [&](C p) { return through(plate_to_card, p); }, &background,
                                                 path))
            return 1;
        // Sensor noise of the frame's own, +-3 levels.
        uint64_t state = 1000 + uint64_t(f);
        for (int r = 0; r < height; ++r) {
            float *row = out.ptr<float>(r);
            for (int i = 0; i < 3 * width; ++i) row[i] += float(3 * plano_bench::draw(state));
        }
        if (ext == "png") {
            out.convertTo(plate, CV_8UC3);
        } else {
            plate.create(height, width, CV_32FC3);
            for (int r = 0; r < height; ++r)
                for (int i = 0; i < 3 * width; ++i) plate.ptr<float>(r)[i] = srgb_to_linear(out.ptr<float>(r)[i] / 255);
        }
        if (!cv::imwrite(path, plate, params)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        truth << f;
        for (const auto &row : move.m)
            for (double v : row) truth << ' ' << std::setprecision(17) << v;
        truth << '\n';
    }
    std::ofstream q(dir + "/quad.txt");
    for (size_t k = 0; k < 4; ++k) q << (k ? "," : "") << quad[k].real() << ',' << quad[k].imag();
    q << '\n';
    if (!truth || !q) {
        std::fprintf(stderr, "cannot write the truth or the region in %s\n", dir.c_str());
        return 1;
    }
    return 0;
}

// How the peer reads a plate: 8-bit BGR, or float as stored.
cv::Mat read_plate(const std::string &path, const std::string &ext)
{
    return cv::imread(path, ext == "exr" ? cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH : cv::IMREAD_COLOR);
}

// The peer: the region's box on frame 1 as ECC's template (the region is that box: OpenCV's
// mask would apply to the frame searched, not to the template), a homography from it into
// every later frame, coarse to fine over plano's default number of
// levels and as many iterations per level as plano's default (10), from the previous frame's
// warp. OpenCV's pixel centres are at integers, ours at halves.
int peer(const std::string &dir, const std::string &ext, int threads)
{
    const std::vector<M3> truth = read_truth(dir);
    const Quad quad = read_quad(dir);
    if (truth.empty() || quad.empty()) return 1;
    cv::setNumThreads(threads);
    const int levels = levels_for(quad), frames = int(truth.size());
    double decode_ms = 0, track_ms = 0;
    Errors errors;
    int failed = 0;

    Clock::time_point t0 = Clock::now();
    const cv::Mat first = read_plate(plate_path(dir, 1, ext), ext);
    decode_ms += ms_since(t0);
    if (first.empty()) {
        std::fprintf(stderr, "cannot read frame 1 in %s\n", dir.c_str());
        return 1;
    }
    t0 = Clock::now();
    double bx0 = INFINITY, bx1 = -INFINITY, by0 = INFINITY, by1 = -INFINITY;
    for (C p : quad) {
        bx0 = std::min(bx0, p.real()), bx1 = std::max(bx1, p.real());
        by0 = std::min(by0, p.imag()), by1 = std::max(by1, p.imag());
    }
    const cv::Rect box(cv::Point(int(std::floor(bx0)), int(std::floor(by0))), cv::Point(int(std::ceil(bx1)), int(std::ceil(by1))));
    for (C p : quad)
        if ((p.real() != box.x && p.real() != box.br().x) || (p.imag() != box.y && p.imag() != box.br().y)) {
            std::fprintf(stderr, "the peer takes a region that is an upright rectangle of whole pixels\n");
            return 1;
        }
    std::vector<cv::Mat> templ{grey(first)(box).clone()};
    for (int l = 1; l < levels; ++l) {
        cv::Mat t;
        cv::pyrDown(templ.back(), t);
        templ.push_back(t);
    }
    M3 W = translation(box.x, box.y);  // template pixels -> frame pixels, at full resolution
    track_ms += ms_since(t0);

    for (int f = 2; f <= frames; ++f) {
        t0 = Clock::now();
        const cv::Mat plate = read_plate(plate_path(dir, f, ext), ext);
        decode_ms += ms_since(t0);
        if (plate.empty()) {
            std::fprintf(stderr, "cannot read frame %d in %s\n", f, dir.c_str());
            return 1;
        }
        t0 = Clock::now();
        std::vector<cv::Mat> input{grey(plate)};
        for (int l = 1; l < levels; ++l) {
            cv::Mat down;
            cv::pyrDown(input.back(), down);
            input.push_back(down);
        }
        M3 next = W;
        try {
            for (int l = levels - 1; l >= 0; --l) {
                const M3 Wl = at_level(next, l);
                cv::Mat warp(3, 3, CV_32F);
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) warp.at<float>(i, k) = float(Wl.m[i][k] / Wl.m[2][2]);
                cv::findTransformECC(templ[size_t(l)], input[size_t(l)], warp, cv::MOTION_HOMOGRAPHY,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-5),
                                     cv::noArray(), 5);
                M3 found;
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) found.m[i][k] = warp.at<float>(i, k);
                next = at_level(found, -l);
            }
            W = next;
        } catch (const cv::Exception &e) {
            if (!failed) std::fprintf(stderr, "frame %d: %s\n", f, e.what());
            ++failed;  // the frame keeps the previous warp, as a tracker holding its last position
        }
        track_ms += ms_since(t0);
        // Frame 1 positions to frame f positions, in our convention.
        const M3 H = cv_to_ours(mul(W, translation(-box.x, -box.y)));
        Quad estimate;
        for (C p : quad) estimate.push_back(through(H, p));
        errors.add(estimate, quad, truth[size_t(f - 1)]);
    }
    std::printf("levels=%d decode_ms=%.3f track_ms=%.3f total_ms=%.3f mean=%.4f max=%.4f failed=%d\n", levels,
                decode_ms / frames, track_ms / frames, (decode_ms + track_ms) / frames, errors.mean(), errors.max, failed);
    return 0;
}

// Bare decoding per frame, as each side reads: OpenCV's imread, and OpenImageIO the way
// `plano track` reads (8-bit stays 8-bit, anything else becomes float).
int decode(const std::string &dir, const std::string &ext)
{
    std::vector<std::string> paths;
    for (int f = 1; std::filesystem::exists(plate_path(dir, f, ext)); ++f) paths.push_back(plate_path(dir, f, ext));
    if (paths.empty()) {
        std::fprintf(stderr, "no plates %s\n", plate_path(dir, 1, ext).c_str());
        return 1;
    }
    Clock::time_point t0 = Clock::now();
    for (const std::string &p : paths)
        if (read_plate(p, ext).empty()) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 1;
        }
    std::printf("opencv_ms=%.3f", ms_since(t0) / double(paths.size()));
#ifdef PLANO_HAVE_OIIO
    std::vector<unsigned char> pixels;
    t0 = Clock::now();
    for (const std::string &p : paths) {
        auto in = OIIO::ImageInput::open(p);
        if (!in) {
            std::fprintf(stderr, "\ncannot read %s: %s\n", p.c_str(), OIIO::geterror().c_str());
            return 1;
        }
        const OIIO::ImageSpec &spec = in->spec();
        const OIIO::TypeDesc type = spec.format == OIIO::TypeDesc::UINT8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::FLOAT;
        pixels.resize(spec.image_bytes() / spec.format.size() * type.size());
        if (!in->read_image(0, 0, 0, spec.nchannels, type, pixels.data())) {
            std::fprintf(stderr, "\ncannot read %s: %s\n", p.c_str(), in->geterror().c_str());
            return 1;
        }
    }
    std::printf(" oiio_ms=%.3f", ms_since(t0) / double(paths.size()));
#endif
    std::printf("\n");
    return 0;
}

#endif

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "accuracy" && argc == 4) return accuracy(argv[2], argv[3]);
#ifdef PLANO_HAVE_OPENCV
    // OpenCV reads and writes EXR only when asked to, before its first use.
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
    if (what == "render" && argc == 8) return render(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), argv[7]);
    if (what == "peer" && argc == 5) return peer(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
    if (what == "decode" && argc == 4) return decode(argv[2], argv[3]);
#else
    if (what == "render" || what == "peer" || what == "decode") {
        std::fprintf(stderr, "%s needs OpenCV (libopencv-dev)\n", what.c_str());
        return 1;
    }
#endif
    std::fprintf(stderr,
                 "usage: %s render DIR PHOTO WIDTH HEIGHT FRAMES EXT | peer DIR EXT THREADS | decode DIR EXT |\n"
                 "       accuracy DIR TRACK_JSON\n"
                 "(bench/track_command.sh runs the whole comparison)\n",
                 argv[0]);
    return 2;
}
