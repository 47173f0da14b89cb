// The frame pipeline of the commands: frames decoded ahead of use and written behind it on
// threads of their own, so that reading, working on and writing frames overlap; and image
// buffers reused from frame to frame.
#ifndef PLANO_TOOL_PIPELINE_HPP
#define PLANO_TOOL_PIPELINE_HPP

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool.hpp"

namespace plano_tool {

using Frame = std::shared_ptr<const Plx_Image>;

// Threads that read frames ahead or write them behind for the command (tool_threads): none
// when it has one, so that everything then runs on the calling thread.
inline uint32_t pipeline_threads()
{
    const uint32_t threads = tool_threads();
    return threads > 1 ? threads : 0;
}

// Image records whose pixel blocks go back for reuse when the last holder lets go: a sequence
// of same-sized frames then allocates (and faults in) its buffers once.
class ImagePool : public std::enable_shared_from_this<ImagePool> {
public:
    static std::shared_ptr<ImagePool> make() { return std::shared_ptr<ImagePool>(new ImagePool); }
    // A record to form to any size: one given back earlier, or a new empty one.
    ImagePtr take();
    void give(ImagePtr image);
    // The image as a shared frame that goes back to the pool (or is freed, when the pool is
    // gone) with its last holder.
    Frame share(ImagePtr image);

private:
    ImagePool() = default;
    static constexpr size_t kMostKept = 8;
    std::mutex mutex_;
    std::vector<ImagePtr> free_;
};

// Decodes the frames of `order` on `threads` threads of its own, a few frames ahead of the
// caller, and hands them over in order; with no threads each frame is read on the caller's
// thread when it is taken. Frames are independent, so several threads decode several frames
// at once where one frame's decoder cannot be split. decode is called from the reading
// threads and, for frames out of order, from the caller's.
class FrameReader {
public:
    using Decode = std::function<Frame(int frame)>;
    FrameReader(std::vector<int> order, Decode decode, uint32_t threads);
    // Stops reading ahead, after the frames being decoded.
    ~FrameReader();
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;

    // The frame: the next one of the order is handed over from the reading threads (a failure
    // to read it is thrown here); any other is read now.
    Frame take(int frame);

private:
    struct Decoded {
        Frame frame;
        std::exception_ptr failure;
        bool done = false;
    };
    void read_ahead();
    void stop();

    const std::vector<int> order_;
    const Decode decode_;
    size_t ahead_ = 0;    // frames decoded or being decoded beyond the caller's place, at most
    size_t next_ = 0;     // the caller's place in order_
    size_t claimed_ = 0;  // frames of order_ a reading thread has taken on
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Decoded> slots_;  // order_[next_ ...] as far as claimed
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Writes frames on `threads` threads of its own while the caller makes the next ones; with no
// threads, each frame is written when it is handed over. `written` is called after each frame
// was written, on the thread that wrote it. After a failure no further frame is started, and
// the failure is thrown by the next put or by finish.
class FrameWriter {
public:
    using Write = std::function<void(const std::string &path, const Plx_Image &image)>;
    FrameWriter(uint32_t threads, Write write, std::function<void()> written);
    // Waits for the frames handed over; a failure among them is not reported (call finish).
    ~FrameWriter();
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    // Hands a frame over, waiting while every thread has one waiting.
    void put(std::string path, Frame image);
    // Waits until every frame handed over is written.
    void finish();

private:
    struct Job {
        std::string path;
        Frame image;
    };
    void write_behind();
    void stop();
    void throw_failure();

    const Write write_;
    const std::function<void()> written_;
    size_t capacity_ = 0;
    size_t busy_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plano_tool

#endif
