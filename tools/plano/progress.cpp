// Progress bar.
#include "progress.hpp"

#include "tool.hpp"

#include <unistd.h>

#include <cstdio>

namespace plano_tool {

// The total is held at 1 or more so that draw never divides by zero. Drawing is on only when asked
// for and the message stream is a terminal, because each redraw rewrites the line with a carriage
// return.
ProgressBar::ProgressBar(std::string label, int total, bool enabled)
    : label_(std::move(label)), total_(total > 0 ? total : 1), enabled_(enabled && isatty(fileno(message_stream()))),
      start_(std::chrono::steady_clock::now()), last_draw_(start_)
{
    if (enabled_) draw();
}

// finish prints the closing newline only once, so calling finish earlier and then destroying the
// bar adds no second line.
ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::frame_done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    // The next frame starts from nothing, so the percentage reached inside the frame just done is
    // not carried into it.
    within_ = 0;
    if (enabled_) draw();
}

void ProgressBar::within_frame(int percentage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The value is capped at 99 so a frame still running never fills the bar as far as a finished
    // one.
    within_ = percentage < 0 ? 0 : percentage > 99 ? 99 : percentage;
    // Redraw at most ten times a second: the engine may report often.
    auto now = std::chrono::steady_clock::now();
    if (enabled_ && now - last_draw_ > std::chrono::milliseconds(100)) draw();
}

double ProgressBar::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (enabled_ && !finished_) {
        draw();
        std::fputc('\n', message_stream());
    }
    finished_ = true;
    // Frames per second over the bar's whole lifetime, from construction to now.
    return seconds > 0 ? done_ / seconds : 0.0;
}

void ProgressBar::draw()
{
    constexpr int kWidth = 30;
    auto now = std::chrono::steady_clock::now();
    last_draw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // For example, with 3 frames done, 50 percent into the fourth and 10 in total, the fraction is
    // 0.35, which fills 10 of the 30 cells.
    double fraction = (done_ + within_ / 100.0) / total_;
    if (fraction > 1) fraction = 1;
    int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    double fps = seconds > 0 ? done_ / seconds : 0.0;
    // The leading carriage return draws over the previous bar on the same line.
    std::fprintf(message_stream(), "\r%s [%s] %d/%d frames  %.2f fps ", label_.c_str(), bar, done_, total_, fps);
}

void forward_progress(void *bar, int32_t percentage)
{
    // bar must point to a live ProgressBar, passed as an untyped pointer to suit a callback
    // signature.
    static_cast<ProgressBar *>(bar)->within_frame(percentage);
}

}  // namespace plano_tool
