// Frame patterns and image files.
#include "sequence.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cctype>
#include <mutex>
#include <vector>

#include "files.hpp"
#include "oiio_module.hpp"
#include "png_exr.hpp"
#include "image_write.hpp"

namespace plano_tool {

namespace fs = std::filesystem;

// For "shot.%04d.exr" the prefix is "shot.", the suffix ".exr" and the width 4. For
// "plate_####.png" the prefix is "plate_" and the width is also 4.
FramePattern::FramePattern(const std::string &pattern) : pattern_(pattern)
{
    // printf-style fields: %d, %4d, %04d.
    struct Field {
        size_t begin, end;
        bool zero;
        int width;
    };
    std::vector<Field> fields;
    for (size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i + 1)) {
        size_t k = i + 1;
        bool zero = k < pattern.size() && pattern[k] == '0';
        if (zero) ++k;
        size_t digits = k;
        while (k < pattern.size() && k - digits < 3 && std::isdigit(static_cast<unsigned char>(pattern[k]))) ++k;
        if (k >= pattern.size() || pattern[k] != 'd')
            throw ToolError("frame pattern '" + pattern + "' has a stray '%'");
        int width = k > digits ? std::stoi(pattern.substr(digits, k - digits)) : 0;
        fields.push_back({i, k + 1, zero, width});
        // The scan goes on after the 'd', so a '%' inside this field is not looked at again.
        i = k;
    }
    size_t hashes = pattern.find('#');
    // The pattern must have exactly one '%' field and no '#', or no '%' field and exactly one run
    // of '#'. Mixing the two, or having neither, throws.
    if (fields.size() == 1 && hashes == std::string::npos) {
        const Field &f = fields[0];
        prefix_ = pattern.substr(0, f.begin);
        suffix_ = pattern.substr(f.end);
        width_ = f.width;
        // path always pads with zeros, so an unpadded width such as %4d could never match names
        // padded with spaces.
        if (!f.zero && f.width > 0)
            throw ToolError("frame pattern '" + pattern + "': pad with zeros (%0" + std::to_string(f.width) + "d)");
    } else if (fields.empty() && hashes != std::string::npos) {
        size_t end = pattern.find_first_not_of('#', hashes);
        if (end == std::string::npos) end = pattern.size();
        if (pattern.find('#', end) != std::string::npos)
            throw ToolError("frame pattern '" + pattern + "' has more than one run of '#'");
        prefix_ = pattern.substr(0, hashes);
        suffix_ = pattern.substr(end);
        width_ = static_cast<int>(end - hashes);
    } else {
        throw ToolError("frame pattern '" + pattern +
                        "' needs exactly one frame number field (%04d or ####)");
    }
    // The cap keeps the formatted number well inside the 32-byte buffer in path.
    if (width_ > 12) throw ToolError("frame pattern '" + pattern + "': frame field too wide");
}

std::string FramePattern::path(int frame) const
{
    char digits[32];
    // A width of 0 means no padding, so frame 7 becomes "7".
    std::snprintf(digits, sizeof digits, "%0*d", width_, frame);
    return prefix_ + digits + suffix_;
}

std::vector<int> FramePattern::frames_on_disk() const
{
    fs::path prefix_path(prefix_);
    fs::path dir = prefix_path.parent_path();
    std::string name_prefix = prefix_path.filename().string();
    // A prefix that names only a directory leaves no file-name prefix to match.
    if (prefix_.empty() || prefix_.back() == '/') name_prefix.clear();
    if (dir.empty()) dir = ".";
    std::vector<int> frames;
    std::error_code ec;
    // If the directory cannot be listed, the loop ends and the list is empty. resolve_frame_range
    // then reports that no files match.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= name_prefix.size() + suffix_.size() || name.rfind(name_prefix, 0) != 0 ||
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
            continue;
        std::string digits = name.substr(name_prefix.size(), name.size() - name_prefix.size() - suffix_.size());
        // Nine digits at most keep stoi inside the int range. A '-' is not a digit, so negative
        // frames are never found here.
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // With width 4, a file named "12" is too short and is skipped.
        if (width_ > 0 && static_cast<int>(digits.size()) < width_) continue;
        int frame = std::stoi(digits);
        // Formatting the number again rejects names that path would not produce. For example,
        // "0012" does not match a pattern of width 0, because path(12) gives "12". The bare name
        // is compared as well as dir/name, to handle a prefix that has no directory.
        if (path(frame) == (dir / name).string() || path(frame) == name) frames.push_back(frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

FrameRange parse_frame_range(const std::string &text)
{
    // FIRST-LAST, FIRST:LAST or one frame; frames may be negative.
    auto fail = [&]() -> FrameRange { throw ToolError("frame range '" + text + "' is not FIRST-LAST"); };
    size_t i = 0;
    auto number = [&](int &value) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        if (i < text.size() && text[i] == '-') ++i;
        size_t digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // A number needs at least one digit and no more than nine, so stoi cannot overflow.
        if (i == digits || i - digits > 9) return false;
        value = std::stoi(text.substr(start, i - start));
        while (i < text.size() && text[i] == ' ') ++i;
        return true;
    };
    FrameRange r;
    if (!number(r.first)) return fail();
    // A lone number such as "15" gives a range of one frame.
    r.last = r.first;
    if (i < text.size()) {
        if (text[i] != '-' && text[i] != ':') return fail();
        ++i;
        if (!number(r.last) || i != text.size()) return fail();
    }
    // For example, "20-10".
    if (r.empty()) throw ToolError("frame range '" + text + "' ends before it starts");
    return r;
}

FrameRange resolve_frame_range(const FramePattern &pattern, const std::string &text)
{
    if (!text.empty()) return parse_frame_range(text);
    std::vector<int> frames = pattern.frames_on_disk();
    if (frames.empty()) throw ToolError("no files match the frame pattern '" + pattern.text() + "'");
    FrameRange r{frames.front(), frames.back()};
    // If frames 1, 2 and 4 are on disk, the range 1-4 counts 4 frames but there are only 3 files,
    // so this throws.
    if (static_cast<int>(frames.size()) != r.count())
        throw ToolError("frames of '" + pattern.text() + "' are not consecutive (" +
                        std::to_string(frames.size()) + " files between " + std::to_string(r.first) +
                        " and " + std::to_string(r.last) + "); give --frames");
    return r;
}

std::pair<int32_t, int32_t> parse_image_size(const std::string &text)
{
    int width = 0, height = 0;
    char x = 0, extra;
    // Trailing text such as "1920x1080p" fills extra, which makes sscanf return 4, so the size is
    // refused. The pixel product is computed in 64 bits so it cannot overflow int.
    if (std::sscanf(text.c_str(), "%d%c%d %c", &width, &x, &height, &extra) != 3 || (x != 'x' && x != 'X') ||
        width < 1 || height < 1 || int64_t{width} * height > kMaxImagePixels)
        throw ToolError("size '" + text + "' is not WIDTHxHEIGHT of at most " + millions(kMaxImagePixels) + " pixels");
    return {width, height};
}

namespace {

// The OpenImageIO module, loaded from beside the executable on first use.
class OiioLoader {
public:
    static OiioLoader &get()
    {
        static OiioLoader loader;
        return loader;
    }
    const OiioModule &module()
    {
        // call_once loads the module at most once. A failed load keeps its message, and every
        // later call throws that same message again.
        std::call_once(once_, [this] { load(); });
        if (module_ == nullptr) throw ToolError(failure_);
        return *module_;
    }
    void set_threads(uint32_t threads)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is stored so that a module loaded later picks it up in load.
        threads_ = int(std::min<uint32_t>(threads, 1024));
        if (module_ != nullptr) module_->set_threads(threads_);
    }

private:
    void load()
    {
        std::error_code ec;
        // If the link cannot be read, the parent path is empty and only the bare file name is
        // given to dlopen.
        const fs::path path = fs::read_symlink("/proc/self/exe", ec).parent_path() / kOiioModuleFile;
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = ::dlerror();
            failure_ = "cannot load the image library module: ";
            failure_ += why ? why : path.string();
            return;
        }
        using Entry = const OiioModule *(*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kOiioModuleSymbol));
        const OiioModule *module = entry != nullptr ? entry() : nullptr;
        // A library that lacks the entry symbol, or reports a different version, is refused.
        if (module == nullptr || module->version != kOiioModuleVersion) {
            failure_ = path.string();
            failure_ += " is not this tool's image library module";
            return;
        }
        // Both this step and set_threads hold the mutex. A thread count set during loading is
        // therefore either applied here or sent straight to the module once module_ is set.
        std::lock_guard<std::mutex> lock(mutex_);
        module->set_threads(threads_);
        module_ = module;
    }
    std::once_flag once_;
    std::mutex mutex_;
    const OiioModule *module_ = nullptr;
    std::string failure_;
    int threads_ = 0;
};

}  // namespace

void read_image_into(const std::string &path, Plx_Image &image, bool colour_only)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) throw ToolError("cannot read '" + path + "': no such file");
    // The built-in PNG and EXR readers are tried first. OpenImageIO is loaded only when they do
    // not handle the file.
    if (read_png_or_exr(path, image, colour_only)) return;
    // An empty reason means the read succeeded.
    const std::string reason = OiioLoader::get().module().read(path.c_str(), &image, colour_only, kMaxImagePixels);
    if (!reason.empty()) throw ToolError("cannot read '" + path + "': " + reason);
}

void set_codec_threads(uint32_t threads)
{
    set_exr_threads(threads);
    OiioLoader::get().set_threads(threads);
}

ImagePtr read_image(const std::string &path)
{
    // This empty placeholder is filled by read_image_into.
    ImagePtr image = make_image(PLX_FORMAT_GREY, PLX_TYPE_UCHAR, 0, 0);
    read_image_into(path, *image, false);
    return image;
}

void write_image(const std::string &path, const Plx_Image &source, bool half)
{
    const Plx_Image *image = &source;
    ImagePtr converted;
    Plx_ImageFormat format = source.format;
    Plx_PixelType type = source.type;
    // Bit images become 8-bit. Any other type besides 8-bit, 16-bit and float becomes float.
    if (type != PLX_TYPE_UCHAR && type != PLX_TYPE_USHORT && type != PLX_TYPE_FLOAT)
        type = type == PLX_TYPE_BIT ? PLX_TYPE_UCHAR : PLX_TYPE_FLOAT;
    if (format == PLX_FORMAT_BGR) format = PLX_FORMAT_RGB;
    if (format == PLX_FORMAT_BGRA) format = PLX_FORMAT_RGBA;
    // A converted copy is made only when the format or type actually changes.
    if (format != source.format || type != source.type) {
        converted = convert_image(source, format, type);
        image = converted.get();
    }
    write_atomically(path, [&](const std::string &temporary) {
        const std::string extension = lowercase_extension(path);
        // The built-in writers handle .png and .exr when they accept the image. When they return
        // false, the work falls through to OpenImageIO.
        if ((extension == ".png" && write_png(temporary, *image, path)) ||
            (extension == ".exr" && write_exr(temporary, *image, half, path)))
            return;
        // The module is given both the final path and the temporary path it writes to.
        const std::string reason = OiioLoader::get().module().write(path.c_str(), temporary.c_str(), image);
        if (!reason.empty()) throw ToolError("cannot write '" + path + "': " + reason);
    });
}

}  // namespace plano_tool
