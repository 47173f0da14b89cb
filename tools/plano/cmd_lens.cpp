// plano lens: solves a lens's distortion from lines that are straight in the world (clicked
// along straight edges of a plate, or the rows and columns of printed checkerboards), and
// carries plates across the lens: undistort removes it, redistort puts it back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "checkerboard.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "lens_io.hpp"
#include "plano/lens.h"
#include "plates.hpp"
#include "sequence.hpp"

namespace plano_tool {

namespace {

// Optimiser settings of the solve: plain iterations, then robust ones in which a point more
// than three sigma off its line (chi-squared 9) weighs 1 / 100^2.
constexpr double kLambda = 1e-3, kLambdaFactor = 0.1, kRobustScale = 100, kRobustCutoff = 9;
// Default accuracy of the points: clicked by hand, and found by the checkerboard detector.
constexpr double kClickedSigma = 1.0, kCornerSigma = 0.25;
// More than this many points say nothing more about a lens and cost memory in the optimiser.
constexpr size_t kMostPoints = 1000000;

// Values for lens solve. lines and checkerboard are each optional, but run_solve needs at least
// one of them. model must name an entry of kModels.
struct SolveOptions {
    std::string lines, checkerboard, board, frames, size, centre, output = "lens.json", model = "k1k2";
    std::optional<double> focal, sigma;  // defaults: half the diagonal; by the kind of points
    int iterations = 20;
    bool grid = false, quiet = false;
    uint32_t threads = 0;
};

// One set is made for undistort and another for redistort. sequence and output must be given
// together.
struct ApplyOptions {
    std::string lens, sequence, output, frames, stmap;
    uint32_t threads = 0;
    bool quiet = false;
};

// What the solve estimates, as users name it, its camera state code and how many numbers that is.
struct SolveModel {
    const char *name;
    uint32_t code;
    size_t parameters;
};
// parameters is how many numbers the model solves for. check_lines compares it with the curvature
// measurements available. For example, centre-k1 adds the two centre coordinates to k1.
const SolveModel kModels[] = {
    {"k1", SUMO_TYPE_CAMERA_K1, 1},
    {"k1k2", SUMO_TYPE_CAMERA_K1K2, 2},
    {"k1k2k3", SUMO_TYPE_CAMERA_K1K2K3, 3},
    {"centre-k1", SUMO_TYPE_CAMERA_CENTRE_K1, 3},
    {"centre-k1k2", SUMO_TYPE_CAMERA_CENTRE_K1K2, 4},
    {"aspect-k1k2", SUMO_TYPE_CAMERA_FY_K1K2, 3},
    {"xy", SUMO_TYPE_CAMERA_XY, 4},
    {"centre-xy", SUMO_TYPE_CAMERA_CENTRE_XY, 6},
};
// This is a plain string used in help and error text, so it has to list the same names as kModels.
constexpr const char *kModelNames = "k1, k1k2, k1k2k3, centre-k1, centre-k1k2, aspect-k1k2, xy, centre-xy";

// Lets unique_ptr free the solver, so it is released on every exit from run_solve, including a
// throw.
struct SolverDeleter {
    void operator()(DistortSolver *s) const noexcept { vDistortFree(s, nullptr); }
};

// "AxB" with whole numbers from lo to hi.
std::pair<int, int> parse_pair(const std::string &text, const char *separator, int lo, int hi, const std::string &what)
{
    int a = 0, b = 0, used = 0;
    // %n records how many characters were consumed, so trailing text is refused. "9x6" gives (9,
    // 6), but "9x6x" stops with used 3 against a length of 4.
    const std::string format = std::string("%d") + separator + "%d%n";
    if (std::sscanf(text.c_str(), format.c_str(), &a, &b, &used) != 2 || size_t(used) != text.size() || a < lo ||
        a > hi || b < lo || b > hi)
        throw ToolError(what + " '" + text + "' is not " + std::string(separator == std::string("x") ? "AxB" : "A,B") +
                        " with numbers from " + std::to_string(lo) + " to " + std::to_string(hi));
    return {a, b};
}

// A frame pattern (every frame on disk, or those of --frames), or a comma-separated list.
std::vector<std::string> image_paths(const std::string &text, const std::string &frames)
{
    std::vector<std::string> paths;
    // A '%' or '#' marks a frame pattern. Anything else is taken as a comma-separated list.
    if (text.find('%') != std::string::npos || text.find('#') != std::string::npos) {
        const FramePattern pattern(text);
        const FrameRange range = resolve_frame_range(pattern, frames);
        for (int f = range.first; f <= range.last; ++f) paths.push_back(pattern.path(f));
        return paths;
    }
    if (!frames.empty()) throw ToolError("--frames goes with a frame pattern, not a list of images");
    // Splits on commas and skips empty pieces. For "a,b", the loop pushes "a" (0 to 1) and then
    // "b" (2 to 3, the end), and stops with begin at 4. The min turns npos into the end of the
    // text, so the last piece is kept.
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        if (end > begin) paths.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    // Only the checkerboard images are given as a list here, so the message names that option.
    if (paths.empty()) throw ToolError("--checkerboard names no images");
    return paths;
}

// Collects lines from the lines file and from the boards, each with its own point sigma. A width
// of 0 means the plate size is still unknown.
struct Lines {
    int32_t width = 0, height = 0;
    std::string size_from;  // what gave the size, for messages
    std::vector<std::vector<Point>> lines;
    std::vector<double> sigma;

    // The first caller fixes the size and the source that message text names. Every later size
    // must match it. run_solve calls this for --size first, then for the lines file, then for each
    // image.
    void size(int32_t w, int32_t h, const std::string &from)
    {
        if (width == 0) {
            width = w, height = h, size_from = from;
            return;
        }
        if (w != width || h != height)
            throw ToolError(from + " is " + std::to_string(w) + "x" + std::to_string(h) + ", but " + size_from +
                            " is " + std::to_string(width) + "x" + std::to_string(height));
    }
    void add(std::vector<Point> line, double s)
    {
        lines.push_back(std::move(line));
        sigma.push_back(s);
    }
};

// The rows and columns of the board in every image; the views' outcome for the solve's report.
nlohmann::ordered_json board_lines(const SolveOptions &o, const std::vector<std::string> &paths, Lines &lines,
                                   ProgressBar &progress, int &views)
{
    // Board sizes are inner corners, 3 to 1000 each way.
    const auto [columns, rows] = parse_pair(o.board, "x", 3, 1000, "--board");
    const double sigma = o.sigma.value_or(kCornerSigma);
    nlohmann::ordered_json report = nlohmann::ordered_json::array();
    for (const std::string &path : paths) {
        // Checked before each image, so an interrupt stops the solve between images without
        // writing anything.
        if (interrupted()) throw ToolError("interrupted; nothing written", kExitInterrupted);
        ImagePtr image = read_image(path);
        lines.size(image->width, image->height, "'" + path + "'");
        // The corners are indexed row by row below, so corner (r, c) is at r * columns + c. An
        // empty result means the board was not found.
        const std::vector<Point> corners = find_checkerboard(*image, columns, rows);
        report.push_back({{"image", path}, {"found", !corners.empty()}});
        if (!corners.empty()) {
            ++views;
            for (int r = 0; r < rows; ++r)
                lines.add({corners.begin() + r * columns, corners.begin() + (r + 1) * columns}, sigma);
            for (int c = 0; c < columns; ++c) {
                std::vector<Point> column;
                for (int r = 0; r < rows; ++r) column.push_back(corners[size_t(r * columns + c)]);
                lines.add(std::move(column), sigma);
            }
        }
        // One progress step per image. run_solve adds one more step for the solve itself.
        progress.frame_done();
    }
    if (views == 0)
        throw ToolError("no checkerboard of " + o.board + " inner corners found in " +
                        (paths.size() == 1 ? "'" + paths[0] + "'" : "any of the " + std::to_string(paths.size()) + " images"));
    return report;
}

// Refuses lines that cannot bend, points off the plate, and fewer curvature measurements
// (each point past a line's first two) than the model has numbers.
void check_lines(const Lines &l, const SolveModel &model)
{
    if (l.lines.empty()) throw ToolError("no lines to solve from");
    size_t points = 0, bends = 0;
    for (size_t i = 0; i < l.lines.size(); ++i) {
        const std::string what = "line " + std::to_string(i + 1);
        // Two points always fit a straight line, so only a third point or more can show a bend.
        if (l.lines[i].size() < 3)
            throw ToolError(what + " has " + std::to_string(l.lines[i].size()) +
                            " points; a line shows its bend with 3 or more");
        for (const Point &p : l.lines[i])
            if (!(p.x >= 0 && p.x <= l.width && p.y >= 0 && p.y <= l.height))
                throw ToolError(what + " has the point (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                                ") outside the " + std::to_string(l.width) + "x" + std::to_string(l.height) + " plate");
        points += l.lines[i].size();
        // Every line has at least 3 points by this point, so the unsigned subtraction cannot wrap.
        // For example, k1k2 needs 2, which one 4-point line or two 3-point lines give.
        bends += l.lines[i].size() - 2;
    }
    if (points > kMostPoints) throw ToolError(std::to_string(points) + " points are more than the " +
                                              std::to_string(kMostPoints) + " a solve takes");
    if (bends < model.parameters)
        throw ToolError("too few points for the " + std::string(model.name) + " model: each line's points past its "
                        "first two count, and it needs " + std::to_string(model.parameters));
}

int run_solve(const SolveOptions &o)
{
    // Option checks come before any file is read.
    if (o.lines.empty() && o.checkerboard.empty()) throw ToolError("give --lines, --checkerboard or both");
    const SolveModel *model = nullptr;
    for (const SolveModel &m : kModels)
        if (o.model == m.name) model = &m;
    if (model == nullptr) throw ToolError("unknown model '" + o.model + "' (" + kModelNames + ")");
    if (o.iterations < 1 || o.iterations > 1000) throw ToolError("iterations must be 1 to 1000");
    if (o.sigma && !(*o.sigma > 0 && *o.sigma <= 100)) throw ToolError("sigma must be above 0 and at most 100 pixels");
    if (o.focal && !(*o.focal > 0 && *o.focal < 1e9)) throw ToolError("focal length must be above 0 pixels");
    std::vector<std::string> images;
    if (!o.checkerboard.empty()) {
        // The detector requirement and --board are checked before any image path is resolved.
        require_checkerboard_detector();
        if (o.board.empty()) throw ToolError("--checkerboard needs --board COLUMNSxROWS (inner corners)");
        images = image_paths(o.checkerboard, o.frames);
    }

    // Every input, and the output, is registered before the single check call, ahead of reading
    // any file.
    PathCheck paths;
    if (!o.lines.empty()) paths.input(o.lines);
    for (const std::string &path : images) paths.input(path);
    paths.output(o.output, "--output");
    paths.check();

    Lines lines;
    // The grid mode comes on either from --grid or from a lines file that marks itself as a grid.
    bool grid = o.grid;
    if (!o.size.empty()) {
        const auto [w, h] = parse_image_size(o.size);
        lines.size(w, h, "--size");
    }
    if (!o.lines.empty()) {
        LineSet set = read_lines(o.lines);
        if (set.width > 0) lines.size(set.width, set.height, "'" + o.lines + "'");
        grid = grid || set.grid;
        // Clicked lines get --sigma when given, or 1 pixel otherwise.
        for (std::vector<Point> &line : set.lines) lines.add(std::move(line), o.sigma.value_or(kClickedSigma));
    }
    HostPtr host = make_host(o.threads);
    // One step per checkerboard image plus one for the optimisation.
    ProgressBar progress("lens solve", static_cast<int>(images.size()) + 1, !o.quiet);
    int views = 0;
    nlohmann::ordered_json view_report;
    if (!images.empty()) view_report = board_lines(o, images, lines, progress, views);
    // The size can come only from --size, the lines file or the images. If none gave it, nothing
    // can be checked against the plate.
    if (lines.width == 0) throw ToolError("the plate size is not known: give --size WIDTHxHEIGHT or width and height in the lines file");
    check_lines(lines, *model);
    // One grid homography maps one grid: the lines of other views or files would be forced onto it.
    if (grid && (views > 1 || (views == 1 && !o.lines.empty())))
        throw ToolError("--grid takes the lines of one grid: one checkerboard view or one lines file");

    // Distortion coefficients are in normalised units, so the focal length only sets their
    // scale: half the diagonal puts the plate's corners at radius 1.
    const double focal = o.focal.value_or(std::hypot(lines.width, lines.height) / 2);
    Point centre{lines.width / 2.0, lines.height / 2.0};
    if (!o.centre.empty()) {
        char *end = nullptr;
        // The first number must end at the comma, and the second must use up the rest of the text.
        // "960,540" parses, while "960;540" and "960,540px" are refused.
        centre.x = std::strtod(o.centre.c_str(), &end);
        if (end == nullptr || *end != ',') throw ToolError("--centre '" + o.centre + "' is not X,Y");
        const char *y = end + 1;
        centre.y = std::strtod(y, &end);
        if (end == y || *end != 0 || !std::isfinite(centre.x) || !std::isfinite(centre.y))
            throw ToolError("--centre '" + o.centre + "' is not X,Y");
        // Distortion is about a point of the picture; one off the plate fits nothing.
        if (centre.x < 0 || centre.x > lines.width || centre.y < 0 || centre.y > lines.height)
            throw ToolError("--centre " + o.centre + " is off the " + std::to_string(lines.width) + "x" +
                            std::to_string(lines.height) + " plate");
    }
    Plx_Camera start{};
    check(plx_camera_build_linear(&start, 1.0, focal, focal, centre.x, centre.y), "camera");

    const ThreadHostInterface *interface = plano_host_interface(host.get());
    // The grid mode fits one evenly spaced grid, and the other mode only makes each line straight.
    const int32_t mode = grid ? DISTORT_MODE_ENFORCE_GRID : DISTORT_MODE_STRAIGHTEN_LINES;
    std::unique_ptr<DistortSolver, SolverDeleter> solver(pDistortForm(&start, mode, model->code, nullptr, interface));
    if (!solver) throw ToolError("solver: " + library_reason());
    size_t points = 0;
    for (size_t i = 0; i < lines.lines.size(); ++i) {
        // Each line gets its own state in the solver, numbered by its index in lines.
        SumoStateVector *line = pDistortLineNew(solver.get(), uint32_t(i), interface);
        if (line == nullptr) throw ToolError("solver: " + library_reason());
        for (const Point &p : lines.lines[i])
            if (pDistortLineObsPoint(solver.get(), nullptr, line, p.x, p.y, lines.sigma[i], interface) == nullptr)
                throw ToolError("solver: " + library_reason());
        points += lines.lines[i].size();
    }
    // In grid mode, a failed initialisation is reported as lines that do not form a grid.
    check(bDistortInit(solver.get(), interface), grid ? "the lines do not make a grid" : "solve");
    // The progress callback is set only around the optimisation, and it is cleared before check
    // can throw on a failed solve.
    plano_host_set_progress_callback(host.get(), forward_progress, &progress);
    // o.iterations is given for each of the two stages, the plain one and the robust one.
    const Plx_Bool solved_ok = bDistortOptimise(solver.get(), uint32_t(o.iterations), uint32_t(o.iterations), kLambda,
                                                kLambdaFactor, kRobustScale, kRobustCutoff, nullptr, interface);
    plano_host_set_progress_callback(host.get(), nullptr, nullptr);
    check(solved_ok, "solve");
    if (interrupted()) throw ToolError("interrupted; nothing written", kExitInterrupted);
    Lens lens;
    lens.width = lines.width;
    lens.height = lines.height;
    // The solved camera is read from the solver's state before the solver is freed at the end of
    // the function.
    check(bSumoCameraRead(solver->camera_state, &lens.camera), "solved camera");
    progress.frame_done();
    progress.finish();

    // Both figures use the same lines: before is measured with the starting camera, after with the
    // solved one.
    const double before = straightness(lines.lines, start), after = straightness(lines.lines, lens.camera);
    nlohmann::ordered_json &s = lens.solve;
    s["model"] = model->name;
    s["mode"] = grid ? "grid" : "lines";
    s["lines"] = lines.lines.size();
    s["points"] = points;
    s["straightness_before_px"] = before;
    s["straightness_after_px"] = after;
    if (!o.lines.empty()) s["lines_file"] = o.lines;
    if (!images.empty()) {
        s["board"] = o.board;
        s["views"] = view_report;
    }
    // The lens is written only after every check and the solve have succeeded, so a failure leaves
    // any existing output untouched.
    write_text_atomically(o.output, lens_json(lens).dump(2) + '\n');
    if (!o.quiet) {
        std::string found;
        if (!images.empty())
            found = ", boards found in " + std::to_string(views) + " of " + std::to_string(images.size()) + " images";
        std::fprintf(stderr, "plano lens solve: %zu lines, %zu points%s; straightness %.3f px -> %.3f px; lens written to %s\n",
                     lines.lines.size(), points, found.c_str(), before, after, o.output.c_str());
    }
    return 0;
}

// redistort only chooses the direction of build_displacement, and the name used in messages.
int run_apply(const ApplyOptions &o, bool redistort)
{
    const std::string name = redistort ? "redistort" : "undistort";
    const Lens lens = read_lens(o.lens);
    if (o.output.empty() != o.sequence.empty()) throw ToolError("--sequence and --output go together");
    if (o.output.empty() && o.stmap.empty()) throw ToolError("give --sequence and --output, --stmap or both");
    if (!o.stmap.empty()) {
        // The extension is compared in lower case, so ".EXR" is accepted too.
        if (lowercase_extension(o.stmap) != ".exr")
            throw ToolError("--stmap '" + o.stmap + "' must be an .exr file (the map is float)");
    }
    std::optional<FramePattern> plates, output;
    std::vector<int> frames;
    // The list starts with the lens file, followed by each plate of the range.
    std::vector<std::string> inputs{o.lens};
    PathCheck paths;
    paths.input(o.lens);
    if (!o.sequence.empty()) {
        plates.emplace(o.sequence);
        output.emplace(o.output);
        const FrameRange range = resolve_frame_range(*plates, o.frames);
        for (int f = range.first; f <= range.last; ++f) {
            frames.push_back(f);
            inputs.push_back(plates->path(f));
            paths.input(plates->path(f));
            // Every frame's output path is registered, not only the pattern.
            paths.output(output->path(f), "--output");
        }
    } else if (!o.frames.empty()) {
        throw ToolError("--frames goes with --sequence");
    }
    if (!o.stmap.empty()) paths.output(o.stmap, "--stmap");
    paths.check();

    // Every frame has the first one's size; the map is made for it (and the ST map with it).
    int32_t width = lens.width, height = lens.height;
    ImagePtr first;
    std::string size_of = "the lens";
    // The first frame is read up front to size the map, then kept in first for the frame loop to
    // reuse.
    if (plates) {
        size_of = "'" + plates->path(frames.front()) + "'";
        first = read_image(plates->path(frames.front()));
        width = first->width;
        height = first->height;
    }
    const Plx_Camera camera = camera_for_plate(lens, width, height, size_of);
    HostPtr host = make_host(o.threads);
    const ThreadHostInterface *interface = plano_host_interface(host.get());
    // The displacement field is built once and used for every frame, and for the ST map.
    const Displacement field = build_displacement(camera, width, height, redistort, interface);
    if (!o.stmap.empty()) write_image(o.stmap, *st_map(field));

    double fps = 0;
    if (plates) {
        ProgressBar progress("lens " + name, static_cast<int>(frames.size()), !o.quiet);
        plano_host_set_progress_callback(host.get(), forward_progress, &progress);
        fps = write_frames(*output, frames, inputs, progress, [&](int frame) {
            const std::string path = plates->path(frame);
            // The first call takes the plate already read, moving it out of first, so later calls
            // read their plate from disk.
            ImagePtr plate = first ? std::move(first) : read_image(path);
            if (plate->width != width || plate->height != height)
                throw ToolError("'" + path + "' is " + std::to_string(plate->width) + "x" +
                                std::to_string(plate->height) + ", not " + std::to_string(width) + "x" +
                                std::to_string(height) + " like the first frame");
            return remap(*plate, field, interface);
        }, plates_stored_as_half(*plates, frames));
        plano_host_set_progress_callback(host.get(), nullptr, nullptr);
    }
    if (!o.quiet) {
        // The summary lists frames and the ST map, whichever of the two were written.
        std::string what = plates ? counted(frames.size(), "frame") + " written to " + output->text() : "";
        if (!o.stmap.empty()) what += (what.empty() ? "" : ", ") + std::string("ST map to ") + o.stmap;
        std::fprintf(stderr, "plano lens %s: %s", name.c_str(), what.c_str());
        if (plates) std::fprintf(stderr, " (%.2f fps)", fps);
        std::fprintf(stderr, "\n");
    }
    return 0;
}

}  // namespace

void add_lens_command(CLI::App &app, int &exit_code)
{
    CLI::App *lens = app.add_subcommand("lens", "Solve a lens's distortion from straight lines; undistort and redistort plates");
    // lens does nothing by itself, so exactly one of its subcommands must be given.
    lens->require_subcommand(1);

    auto s = std::make_shared<SolveOptions>();
    CLI::App *solve = lens->add_subcommand("solve", "Solve the distortion from lines that are straight in the world");
    solve->add_option("--lines", s->lines, "Lines file: image points along straight edges (JSON)");
    solve->add_option("--checkerboard", s->checkerboard,
                      "Images of a printed checkerboard: a frame pattern or a comma-separated list");
    solve->add_option("--board", s->board, "Inner corners of the checkerboard, COLUMNSxROWS (e.g. 9x6)");
    solve->add_option("-f,--frames", s->frames, "Frames of the checkerboard pattern, FIRST-LAST (default: all on disk)");
    solve->add_flag("--grid", s->grid, "The lines are the rows and columns of one evenly spaced grid");
    solve->add_option("-m,--model", s->model, std::string("What to solve: ") + kModelNames + " (default k1k2)");
    solve->add_option("--size", s->size, "Plate size WIDTHxHEIGHT (default: from the lines file or the images)");
    solve->add_option("--focal", s->focal, "Focal length in pixels (default: half the plate's diagonal)");
    solve->add_option("--centre", s->centre, "Centre of distortion X,Y in pixels (default: the plate's centre)");
    solve->add_option("--sigma", s->sigma, "Accuracy of the points in pixels (default 1 for lines, 0.25 for corners)");
    solve->add_option("--iterations", s->iterations, "Optimiser iterations per stage (default 20)");
    solve->add_option("-o,--output", s->output, "Lens file (default lens.json)");
    solve->add_option("-j,--threads", s->threads, "Threads (default: one per core)");
    solve->add_flag("-q,--quiet", s->quiet, "No progress or summary");
    solve->callback([s, &exit_code] { exit_code = run_solve(*s); });

    // Makes undistort and redistort from the same options, each with its own ApplyOptions object.
    for (bool redistort : {false, true}) {
        auto a = std::make_shared<ApplyOptions>();
        CLI::App *cmd = lens->add_subcommand(redistort ? "redistort" : "undistort",
                                             redistort ? "Put a lens's distortion back on undistorted plates"
                                                       : "Remove a lens's distortion from plates");
        cmd->add_option("-l,--lens", a->lens, "Lens file (from plano lens solve)")->required();
        cmd->add_option("-s,--sequence", a->sequence, "Plate frame pattern");
        cmd->add_option("-o,--output", a->output, "Output frame pattern (format and depth of the plates kept)");
        cmd->add_option("-f,--frames", a->frames, "Frames, FIRST-LAST (default: every frame on disk)");
        cmd->add_option("--stmap", a->stmap, "Also write the mapping as an ST map (float EXR)");
        cmd->add_option("-j,--threads", a->threads, "Threads (default: one per core)");
        cmd->add_flag("-q,--quiet", a->quiet, "No progress or summary");
        // redistort is captured by value, so each callback keeps its own direction after the loop
        // ends.
        cmd->callback([a, redistort, &exit_code] { exit_code = run_apply(*a, redistort); });
    }
}

}  // namespace plano_tool
