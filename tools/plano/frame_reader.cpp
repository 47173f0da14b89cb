// Frames read ahead on their own thread, and reused image buffers.
#include "frame_reader.hpp"

#include <algorithm>

namespace plano_tool {

// Hands back the most recently returned image when one is free; otherwise it makes a new grey
// image with no pixels.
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
    return make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0);
}

void ImagePool::give(ImagePtr image)
{
    if (!image) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Once kMostKept images are held, a further image is not kept, and its ImagePtr frees it here.
    if (free_.size() < kMostKept) free_.push_back(std::move(image));
}

Frame ImagePool::share(ImagePtr image)
{
    // The deleter holds only a weak pointer. A frame that outlives its pool frees its image
    // instead of returning it, and a pool not owned by a shared_ptr has an empty weak pointer, so
    // its frames are always freed.
    std::weak_ptr<ImagePool> pool = weak_from_this();
    return Frame(image.release(), [pool](const Plx_Image *p) {
        ImagePtr back(const_cast<Plx_Image *>(p));
        if (auto alive = pool.lock()) alive->give(std::move(back));
    });
}

FrameReader::FrameReader(std::vector<int> order, Decode decode, uint32_t threads)
    : order_(std::move(order)), decode_(std::move(decode))
{
    // With no threads or no frames, no workers start, and take decodes each frame on the caller's
    // thread.
    if (threads == 0 || order_.empty()) return;
    threads = uint32_t(std::min<size_t>(threads, order_.size()));
    // One frame waiting per thread beside the ones being decoded: the caller never waits
    // while the decoders keep up, and memory stays a few frames.
    ahead_ = 2 * size_t(threads);
    try {
        for (uint32_t t = 0; t < threads; ++t) threads_.emplace_back([this] { read_ahead(); });
    } catch (...) {
        stop();
        throw;
    }
}

FrameReader::~FrameReader() { stop(); }

void FrameReader::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes workers waiting to claim a frame. A worker in the middle of a decode finishes that
    // frame before it sees stop_ and returns.
    changed_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void FrameReader::read_ahead()
{
    for (;;) {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // claimed_ - next_ counts the frames claimed but not yet taken; ahead_ caps it.
            changed_.wait(lock, [&] { return stop_ || claimed_ >= order_.size() || claimed_ - next_ < ahead_; });
            if (stop_ || claimed_ >= order_.size()) return;
            index = claimed_++;
            // Slots are appended in claim order under the lock, and next_ cannot pass a slot until
            // it is done. That keeps index - next_ the position of this frame's slot.
            slots_.emplace_back();
        }
        Decoded d;
        try {
            d.frame = decode_(order_[index]);
        } catch (...) {
            // The exception travels in the slot and is rethrown by take on the caller's thread.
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
    // A frame other than the next one in order is decoded directly and does not advance next_.
    // With order {3,4,5}, take(4) decodes 4 on the spot, and take(3) then gets the read-ahead
    // copy.
    if (threads_.empty() || next_ >= order_.size() || order_[next_] != frame) return decode_(frame);
    Decoded d;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for the oldest slot only, so frames come back in order even when a later one
        // finishes first.
        changed_.wait(lock, [&] { return !slots_.empty() && slots_.front().done; });
        d = std::move(slots_.front());
        slots_.pop_front();
        ++next_;
    }
    // Frees a place under the ahead_ cap for a waiting worker.
    changed_.notify_all();
    if (d.failure) std::rethrow_exception(d.failure);
    return d.frame;
}

}  // namespace plano_tool
