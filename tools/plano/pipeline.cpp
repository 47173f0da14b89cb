// Frames read ahead and written behind on threads of their own, and reused image buffers.
#include "pipeline.hpp"

#include <algorithm>

#include "png_exr.hpp"

namespace plano_tool {

namespace {

// Starts `count` threads running `body`; when one cannot be started, `stop` ends those that
// were and the failure is thrown.
void start_threads(std::vector<std::thread> &threads, uint32_t count, const std::function<void()> &body,
                   const std::function<void()> &stop)
{
    // If creating a thread throws (std::system_error), the threads already started are stopped and
    // joined before the exception goes on; otherwise threads_ would be destroyed still holding
    // joinable threads, and the program would call std::terminate.
    try {
        for (uint32_t t = 0; t < count; ++t) threads.emplace_back(body);
    } catch (...) {
        stop();
        throw;
    }
}

void join_all(std::vector<std::thread> &threads)
{
    for (std::thread &t : threads)
        if (t.joinable()) t.join();
    // Left empty, so a later stop finds nothing to join, and take and put then work on the
    // caller's thread.
    threads.clear();
}

}  // namespace

ImagePtr ImagePool::take()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            ImagePtr image = std::move(free_.back());
            free_.pop_back();
            return image;
        }
    }
    // A zero-sized placeholder: the decoder that receives it sets its size and type.
    return make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0);
}

void ImagePool::give(ImagePtr image)
{
    if (!image) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Beyond kMostKept (8) records, the one given back is dropped here, so its pixels are freed
    // instead of kept.
    if (free_.size() < kMostKept) free_.push_back(std::move(image));
}

Frame ImagePool::share(ImagePtr image)
{
    // A weak pointer, so that frames never keep the pool alive; once the pool is gone, the deleter
    // frees the image through ImagePtr.
    std::weak_ptr<ImagePool> pool = weak_from_this();
    return Frame(image.release(), [pool](const Plx_Image *p) {
        ImagePtr back(const_cast<Plx_Image *>(p));
        if (auto alive = pool.lock()) alive->give(std::move(back));
    });
}

FrameReader::FrameReader(std::vector<int> order, Decode decode, uint32_t threads)
    : order_(std::move(order)), decode_(std::move(decode))
{
    // With no threads, or nothing to read, threads_ stays empty and take decodes every frame on
    // the caller's thread.
    if (threads == 0 || order_.empty()) return;
    threads = uint32_t(std::min<size_t>(threads, order_.size()));
    // One frame waiting per thread beside the ones being decoded: the caller never waits
    // while the decoders keep up, and memory stays a few frames.
    ahead_ = 2 * size_t(threads);
    start_threads(threads_, threads, [this] { read_ahead(); }, [this] { stop(); });
}

FrameReader::~FrameReader() { stop(); }

void FrameReader::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    join_all(threads_);
}

void FrameReader::read_ahead()
{
    // The reading threads decode frames side by side: a file split over threads as well
    // would only add threads to contend with them.
    decode_exr_on_this_thread();
    for (;;) {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // For example, 3 threads give ahead_ = 6: a thread claims a frame only while fewer
            // than 6 lie between the caller's place and the last one claimed.
            changed_.wait(lock, [&] { return stop_ || claimed_ >= order_.size() || claimed_ - next_ < ahead_; });
            if (stop_ || claimed_ >= order_.size()) return;
            index = claimed_++;
            // The slot is added under the lock before decoding, so frame `index` sits at
            // slots_[index - next_]. next_ cannot move past it until the slot is done, because
            // take waits for the front slot.
            slots_.emplace_back();
        }
        Decoded d;
        try {
            d.frame = decode_(order_[index]);
        } catch (...) {
            d.failure = std::current_exception();
        }
        d.done = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[index - next_] = std::move(d);
        }
        changed_.notify_all();
    }
}

Frame FrameReader::take(int frame)
{
    // A frame out of order, or past the order, is decoded here directly; the frames read ahead
    // stay queued.
    if (threads_.empty() || next_ >= order_.size() || order_[next_] != frame) return decode_(frame);
    Decoded d;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !slots_.empty() && slots_.front().done; });
        d = std::move(slots_.front());
        slots_.pop_front();
        ++next_;
    }
    // Taking a frame shortens the gap claimed_ - next_, which can wake a reading thread to claim
    // another.
    changed_.notify_all();
    if (d.failure) std::rethrow_exception(d.failure);
    return d.frame;
}

FrameWriter::FrameWriter(uint32_t threads, Write write, std::function<void()> written)
    : write_(std::move(write)), written_(std::move(written))
{
    if (threads == 0) return;
    // At most one frame waits per writing thread.
    capacity_ = threads;
    start_threads(threads_, threads, [this] { write_behind(); }, [this] { stop(); });
}

FrameWriter::~FrameWriter() { stop(); }

void FrameWriter::stop()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Pending frames are written before stop_ is set; a failure among them is kept only in
        // failure_.
        changed_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
        stop_ = true;
    }
    changed_.notify_all();
    join_all(threads_);
}

void FrameWriter::write_behind()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // A thread returns only when the queue is empty, so stop_ never drops queued frames.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        std::exception_ptr failure;
        try {
            write_(job.path, *job.image);
            job.image.reset();  // its buffer may serve the next frame
            written_();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
            // Only the first failure is kept. Queued frames are dropped, so no further frame
            // starts, and finish's wait can still end.
            if (failure && !failure_) {
                failure_ = failure;
                jobs_.clear();
            }
        }
        changed_.notify_all();
    }
}

void FrameWriter::throw_failure()
{
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

void FrameWriter::put(std::string path, Frame image)
{
    // With no threads, the frame is written now, and a failure is thrown straight from write_.
    if (threads_.empty()) {
        write_(path, *image);
        image.reset();
        written_();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A failure also ends the wait. The frame is then dropped, and throw_failure rethrows that
        // failure.
        changed_.wait(lock, [&] { return failure_ || jobs_.size() < capacity_; });
        if (!failure_) jobs_.push_back(Job{std::move(path), std::move(image)});
    }
    changed_.notify_all();
    throw_failure();
}

void FrameWriter::finish()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Ends when the queue is empty and no write is in progress; after a failure the queue was
        // cleared, so only writes already started are awaited.
        changed_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
    }
    throw_failure();
}

}  // namespace plano_tool
