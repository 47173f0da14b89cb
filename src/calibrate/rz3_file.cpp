// RZ3 camera files: a strict reader of the per-frame cameras of a match-moving export. The
// file is read one character at a time, every text and number has a bounded length, and the
// camera array grows only as cameras are actually read, so that a hostile header (a frame
// range of two billion) cannot make the reader allocate more than the file holds.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibrate/calibrate_internal.hpp"
#include "pellux/detail/util.hpp"

using namespace plano::lens;

namespace {

// Bounds the stack buffer in quoted(); a longer text fails the read instead of being cut short.
constexpr std::size_t kMaxText = 1023;   // characters of a quoted text
// A longer run of number characters fails the read instead of being cut short.
constexpr std::size_t kMaxNumber = 63;   // characters of one number

// Closes the stream on every return from pRZ3FileRead, failures included.
struct File {
    std::FILE *f = nullptr;
    ~File()
    {
        if (f != nullptr) std::fclose(f);
    }
};

class Reader {
public:
    explicit Reader(std::FILE *f) : f_(f) {}

    int peek()
    {
        const int c = std::getc(f_);
        if (c != EOF) std::ungetc(c, f_);
        return c;
    }
    static bool space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    void skip_space()
    {
        int c;
        while ((c = std::getc(f_)) != EOF && space(c)) {
        }
        if (c != EOF) std::ungetc(c, f_);
    }
    // Compares byte by byte, consuming each byte it reads, the mismatching one included, so a
    // false return leaves the stream past the point of failure and the caller gives up the parse.
    bool literal(const char *text)
    {
        for (; *text != '\0'; ++text)
            if (std::getc(f_) != (unsigned char)*text) return false;
        return true;
    }
    // A double-quoted text of at most kMaxText characters; the opening quote is read here.
    char *quoted()
    {
        if (std::getc(f_) != '"') return nullptr;
        char buffer[kMaxText + 1];
        std::size_t n = 0;
        for (;;) {
            const int c = std::getc(f_);
            if (c == EOF) return nullptr;
            if (c == '"') break;
            // Reached only for a character after a full buffer, so a text of exactly kMaxText
            // characters still passes when its closing quote follows.
            if (n == kMaxText) return nullptr;
            buffer[n++] = char(c);
        }
        buffer[n] = '\0';
        char *text = static_cast<char *>(std::malloc(n + 1));
        if (text == nullptr) {
            // Records the requested size so parse can tell a failed allocation from a malformed
            // text, both of which return null.
            no_memory_ = n + 1;
            return nullptr;
        }
        std::memcpy(text, buffer, n + 1);
        return text;
    }
    // A number as scanf reads one: leading whitespace, then its characters.
    bool token(char *buffer, bool floating)
    {
        skip_space();
        std::size_t n = 0;
        for (;;) {
            const int c = peek();
            const bool part = (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                              (floating && (c == '.' || c == 'e' || c == 'E'));
            if (!part) break;
            if (n == kMaxNumber) return false;
            buffer[n++] = char(std::getc(f_));
        }
        buffer[n] = '\0';
        return n > 0;
    }
    bool integer(int32_t *value)
    {
        char buffer[kMaxNumber + 1];
        if (!token(buffer, false)) return false;
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(buffer, &end, 10);
        // errno catches overflow of long itself; the range check keeps the value inside int32_t
        // where long is wider.
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
        *value = int32_t(v);
        return true;
    }
    bool real(double *value)
    {
        char buffer[kMaxNumber + 1];
        if (!token(buffer, true)) return false;
        char *end = nullptr;
        const double v = std::strtod(buffer, &end);
        // Rejects NaN and infinity, including overflow: "1e999" converts to HUGE_VAL and fails
        // here.
        if (*end != '\0' || !std::isfinite(v)) return false;
        *value = v;
        return true;
    }
    // "name ( " then n numbers then " )", whitespace allowed around each part.
    bool group(const char *name, double *values, int n)
    {
        skip_space();
        if (!literal(name)) return false;
        skip_space();
        if (!literal("(")) return false;
        for (int i = 0; i < n; ++i)
            if (!real(values + i)) return false;
        skip_space();
        return literal(")");
    }
    std::size_t no_memory() const { return no_memory_; }

private:
    std::FILE *f_;
    std::size_t no_memory_ = 0;
};

// Frees whatever parse allocated when it fails part-way; on success pRZ3FileRead takes the fields
// and zeroes file.
struct Parsed {
    RZ3File file{};
    ~Parsed()
    {
        std::free(file.sequence_name);
        std::free(file.file_pattern);
        std::free(file.cameras);
    }
};

bool read_camera(Reader &in, RZ3Camera *camera)
{
    double pr = 0.0;
    // The groups must come in this fixed order: frame, F, Pr, Pp, K, Oc, Rot.
    std::memset(camera, 0, sizeof(*camera));
    if (!in.integer(&camera->frame) || !in.group("F", &camera->F, 1) || !in.group("Pr", &pr, 1) ||
        !in.group("Pp", camera->Pp, 2) || !in.group("K", &camera->K, 1) || !in.group("Oc", camera->Oc, 3) ||
        !in.group("Rot", camera->Rot, 9))
        return false;
    // Pr itself is not kept, only its product with F: F = 2 and Pr = 1.5 give FPr = 3.
    camera->FPr = camera->F * pr;
    return true;
}

// 0 or the failure code; the texts and cameras go into out.
int32_t parse(Reader &in, RZ3File &out, std::size_t *bytes)
{
    constexpr int32_t bad = PLX_ERROR_CORRUPTED_FILE;
    const auto text = [&](char **field) {
        *field = in.quoted();
        if (*field != nullptr) return 0;
        *bytes = in.no_memory();
        // A nonzero size from no_memory() means the text was well formed but its copy could not be
        // allocated.
        return *bytes != 0 ? int32_t(PLX_ERROR_MALLOC_FAILED) : bad;
    };
    in.skip_space();
    // The keyword must be followed by exactly one space before the quote.
    if (!in.literal("imageSequence ")) return bad;
    if (int32_t code = text(&out.sequence_name)) return code;
    in.skip_space();
    if (!in.literal("{") || !in.integer(&out.size[0]) || !in.integer(&out.size[1])) return bad;
    in.skip_space();
    if (!in.literal("f(")) return bad;
    in.skip_space();
    if (int32_t code = text(&out.file_pattern)) return code;
    in.skip_space();
    int32_t first = 0, last = 0, step = 0;
    if (!in.literal(")")) return bad;
    in.skip_space();
    if (!in.literal("b(") || !in.integer(&first) || !in.integer(&last) || !in.integer(&step)) return bad;
    in.skip_space();
    if (!in.literal(")")) return bad;
    in.skip_space();
    if (!in.literal("}")) return bad;
    in.skip_space();
    if (!in.literal("Camera")) return bad;
    // The word ends its line.
    if (in.peek() == '\r') in.literal("\r");
    if (!in.literal("\n")) return bad;
    in.skip_space();
    if (!in.literal("{")) return bad;
    // Worked in 64 bits: first = INT32_MIN and last = INT32_MAX give 2^32, which int32_t cannot
    // hold; last < first fails as count < 1. step does not enter the count.
    const int64_t count = int64_t(last) - first + 1;
    if (count < 1) return bad;
    out.first_frame = first;
    out.step = step;
    // Grown as cameras arrive: the count alone is only the header's claim.
    std::size_t capacity = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (std::size_t(i) == capacity) {
            // Capacity goes 16, 32, 64 and so on, capped at count (a count of 20 gives 16 then
            // 20), so it never exceeds the larger of 16 and twice the cameras read so far.
            capacity = std::size_t(std::min<int64_t>(count, capacity == 0 ? 16 : int64_t(capacity) * 2));
            auto *grown = static_cast<RZ3Camera *>(std::realloc(out.cameras, capacity * sizeof(RZ3Camera)));
            // realloc leaves the old block in out.cameras, and Parsed frees it.
            if (grown == nullptr) {
                *bytes = capacity * sizeof(RZ3Camera);
                return PLX_ERROR_MALLOC_FAILED;
            }
            out.cameras = grown;
        }
        if (!read_camera(in, &out.cameras[i])) return bad;
        out.camera_count = uint32_t(i + 1);
    }
    // Nothing after the last camera is read, not even a closing brace.
    return 0;
}

}  // namespace

extern "C" {

// With a null record the result is allocated here and marked owned; otherwise the caller's record
// is filled. Either way vRZ3StructFree releases it.
PLANO_API RZ3File *pRZ3FileRead(const char *path, RZ3File *record)
{
    if (path == nullptr) {
        fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null path");
        return nullptr;
    }
    File file;
    file.f = std::fopen(path, "rb");
    if (file.f == nullptr) {
        fail(__func__, PLX_ERROR_OPENING_FILE, path);
        return nullptr;
    }
    Parsed parsed;
    Reader in(file.f);
    std::size_t bytes = 0;
    const int32_t code = parse(in, parsed.file, &bytes);
    if (code != 0) {
        // bytes is nonzero only for an allocation failure, where it carries the size requested.
        fail(__func__, code, code == PLX_ERROR_MALLOC_FAILED ? "" : "malformed RZ3 file", int64_t(bytes));
        return nullptr;
    }
    const bool owned = record == nullptr;
    if (owned) {
        record = PLX_ALLOC(RZ3File, 1);
        // The parsed data is still held by parsed, whose destructor frees it.
        if (record == nullptr) return nullptr;
    }
    *record = parsed.file;
    record->owned = owned ? 1u : 0u;
    // Cleared so Parsed's destructor frees nothing that record now holds.
    parsed.file = RZ3File{};
    return record;
}

PLANO_API void vRZ3StructFree(RZ3File *file)
{
    if (file == nullptr) return;
    std::free(file->sequence_name);
    std::free(file->file_pattern);
    std::free(file->cameras);
    // Read before the memset clears it; a caller's record is left zeroed and not freed.
    const bool owned = file->owned != 0;
    std::memset(file, 0, sizeof(*file));
    if (owned) std::free(file);
}

}  // extern "C"
