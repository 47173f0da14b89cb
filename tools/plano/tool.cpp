// Failures, images and the host with its Ctrl-C hook.
#include "tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace plano_tool {

// Adds "s" for every count but exactly 1, so counted(0, "frame") gives "0 frames" and counted(1,
// "frame") gives "1 frame".
std::string counted(size_t n, const std::string &noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string one_line(const std::string &text)
{
    constexpr size_t kMostCharacters = 400;
    std::string out;
    size_t begin = 0;
    // The test is <= rather than < so that the text after the last line break is taken as its own
    // line; begin can pass the size only by one, after a break at the very end.
    while (begin <= text.size()) {
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        size_t first = text.find_first_not_of(" \t", begin);
        size_t last = text.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        // Lines that hold only blanks, and the empty line between the "\r" and "\n" of a CRLF
        // pair, fail these tests and add no "; ".
        if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
            if (!out.empty()) out += "; ";
            out.append(text, first, last - first + 1);
        }
        begin = end + 1;
    }
    // Tabs and other control characters inside a kept line become spaces, so the result never
    // spans two terminal lines.
    for (char &c : out)
        if (c == '\t' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    // 397 characters plus "..." make exactly the 400 allowed.
    if (out.size() > kMostCharacters) out = out.substr(0, kMostCharacters - 3) + "...";
    return out;
}

std::FILE *message_stream()
{
    // The duplicate descriptor keeps pointing at the original stderr even if descriptor 2 is
    // redirected later; if dup or fdopen fails, the messages fall back to stderr itself.
    static std::FILE *const stream = [] {
        const int fd = ::dup(STDERR_FILENO);
        std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        if (f == nullptr) {
            if (fd >= 0) ::close(fd);
            return stderr;
        }
        std::setvbuf(f, nullptr, _IONBF, 0);  // unbuffered, as stderr
        return f;
    }();
    return stream;
}

std::string library_reason()
{
    char buffer[512];
    if (plx_err_describe_origin(buffer, sizeof buffer) == 0) return "unknown reason";
    return buffer;
}

void check(Plx_Bool ok, const std::string &what)
{
    if (!ok) throw ToolError(what + ": " + library_reason());
}

ImagePtr make_image(Plx_ImageFormat format, Plx_PixelType type, int32_t height, int32_t width)
{
    ImagePtr image(plx_image_form_gen(nullptr, format, type, height, width));
    if (!image) throw ToolError("cannot make a " + std::to_string(width) + "x" + std::to_string(height) +
                                " image: " + library_reason());
    return image;
}

ImagePtr convert_image(const Plx_Image &image, Plx_ImageFormat format, Plx_PixelType type)
{
    ImagePtr out(plx_image_convert_q(&image, format, type, nullptr));
    if (!out) throw ToolError("cannot convert an image: " + library_reason());
    return out;
}

namespace {

// The host Ctrl-C stops. Its interrupt flag is a lock-free atomic, so raising it from the
// signal handler is safe; the engine polls it between bands of work.
std::atomic<PlanoHost *> g_host{nullptr};
// Kept apart from the host flag so that a Ctrl-C before any host exists is not lost; make_host
// reads it.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
    if (PlanoHost *host = g_host.load()) plano_host_request_interrupt(host, 1);
}

}  // namespace

bool interrupted() { return g_interrupted != 0; }

void catch_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void HostDeleter::operator()(PlanoHost *host) const noexcept
{
    // Clears the Ctrl-C target only if it is still this host, so freeing an older host never
    // unhooks a newer one.
    PlanoHost *expected = host;
    g_host.compare_exchange_strong(expected, nullptr);
    plano_host_free(host);
}

namespace {
std::atomic<uint32_t> g_threads{0};
}  // namespace

uint32_t tool_threads()
{
    const uint32_t given = g_threads.load();
    // hardware_concurrency may report 0; the max keeps the answer at least 1.
    return given ? given : std::max(1u, std::thread::hardware_concurrency());
}

HostPtr make_host(uint32_t threads)
{
    if (threads > kMaxThreads) throw ToolError("threads must be 0 (one per core) to " + std::to_string(kMaxThreads));
    // Stored before the host is made, so tool_threads answers 0 as "one per hardware thread" and
    // any other value as given.
    g_threads.store(threads);
    HostPtr host(plano_host_new(threads));
    if (!host) throw ToolError("cannot make the thread host (out of memory)");
    g_host.store(host.get());
    // A Ctrl-C that came before this host existed still stops its work.
    if (g_interrupted) plano_host_request_interrupt(host.get(), 1);
    return host;
}

}  // namespace plano_tool
