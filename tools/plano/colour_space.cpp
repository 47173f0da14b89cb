// Plate codings and their tables: into linear light on the way in, back on the way out.
#include "colour_space.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace plano_tool {

// Converts plates between their stored coding (linear, Cineon log, panalog or a power-law gamma)
// and float linear light. ColourSpace parses the --colour name once. to_linear turns an 8-bit,
// 16-bit or float plate into a float image, and from_linear turns a float working image back into
// a chosen type. Both pick an engine converter by pixel types and, unless the coding is linear,
// hand it a lookup table that table builds on first use and caches per direction and pixel type
// under a mutex.
const char *const kColourHelp =
    "How the plates are coded: linear (default), log (Cineon 10-bit printing density, black 95, "
    "white 685), panalog, or gamma:G (values v are linear v^G)";

namespace {

using Converter = Plx_Image *(*)(const Plx_Image *, uint32_t, uint32_t, Plx_Image *, const ColourLookup *, uint32_t);

// The engine's converter between two of the tool's pixel types.
Converter converter(Plx_PixelType from, Plx_PixelType to)
{
    // A matching type needs no depth change, so the plain converter is used.
    if (from == to) return pgiImageConvert;
    if (to == PLX_TYPE_FLOAT)
        return from == PLX_TYPE_UCHAR ? pgiImageConvertWith8To32BitDepthChange : pgiImageConvertWith16To32BitDepthChange;
    if (from == PLX_TYPE_FLOAT)
        return to == PLX_TYPE_UCHAR ? pgiImageConvertWith32To8BitDepthChange : pgiImageConvertWith32To16BitDepthChange;
    // With neither side float, only the 8-bit and 16-bit pair is left.
    return to == PLX_TYPE_UCHAR ? pgiImageConvertWith16To8BitDepthChange : pgiImageConvertWith8To16BitDepthChange;
}

// Any type other than 8-bit or 16-bit counts as 32 bits; callers first pass it through check_type,
// so that means float.
uint32_t source_bits(Plx_PixelType type) { return type == PLX_TYPE_UCHAR ? 8 : type == PLX_TYPE_USHORT ? 16 : 32; }

void check_type(Plx_PixelType type)
{
    if (type != PLX_TYPE_UCHAR && type != PLX_TYPE_USHORT && type != PLX_TYPE_FLOAT)
        throw ToolError("--colour works on 8-bit, 16-bit and float images");
}

// Linear values index the float tables in two halves: [0, 1) in steps of 1/32768, then
// [1, 17) more coarsely for what lies above full scale. Below 0 reads the first entry.
const std::vector<float> &linear_breakpoints()
{
    // Built once on first use, as a function-local static. For example, p[64] is 0.5, and the last
    // two entries are 1 and 1.125.
    static const std::vector<float> points = [] {
        std::vector<float> p(130);
        for (int i = 0; i < 128; ++i) p[size_t(i)] = float(i) / 128;
        p[128] = 1;
        p[129] = 1 + 1.0f / 8;
        return p;
    }();
    return points;
}

ImagePtr run(Converter convert, const Plx_Image &image, const ColourLookup *lookup)
{
    // No destination image is given, and the two counts are zero; a null result becomes a
    // ToolError carrying library_reason().
    ImagePtr out(convert(&image, 0, 0, nullptr, lookup, 0));
    if (!out) throw ToolError("colour conversion: " + library_reason());
    return out;
}

}  // namespace

ColourSpace::ColourSpace(const std::string &name) : name_(name)
{
    if (name == "linear") coding_ = Coding::linear;
    else if (name == "log") coding_ = Coding::log;
    else if (name == "panalog") coding_ = Coding::panalog;
    else if (name.rfind("gamma:", 0) == 0) {
        const char *text = name.c_str() + 6;
        char *end = nullptr;
        const double g = std::strtod(text, &end);
        // This rejects an empty number, trailing text such as "2.2x", and NaN, since NaN fails
        // both comparisons. "gamma:2.2" passes, while "gamma:0" and "gamma:11" are refused.
        if (end == text || *end != '\0' || !(g > 0 && g <= 10))
            throw ToolError("gamma in --colour '" + name + "' must be a number above 0 and at most 10");
        coding_ = Coding::gamma;
        gamma_ = float(g);
    } else {
        throw ToolError("unknown --colour '" + name + "' (linear, log, panalog or gamma:G, e.g. gamma:2.2)");
    }
}

const ColourSpace::Table &ColourSpace::table(bool into_linear, Plx_PixelType type) const
{
    // Entries of a map stay where they are as others are added: the reference returned
    // holds after the lock is let go.
    std::lock_guard<std::mutex> lock(tables_mutex_);
    // The search and the build both happen under the lock, so two threads never build the same
    // table.
    auto found = tables_.find({into_linear, type});
    if (found != tables_.end()) return found->second;
    // Into linear light the source has the plate's type and the entries are floats; out of it
    // the source is float and the entries have the plate's type.
    const uint32_t bits = into_linear ? source_bits(type) : 32;
    Table t;
    ColourLookup &l = t.lookup;
    // An 8-bit source gives 256 entries and a 16-bit source gives 65536; a float source uses the
    // fixed float table size.
    l.count = bits == 32 ? COLOUR_FLOAT_TABLE_ENTRIES : 1u << bits;
    t.storage.resize(l.count);
    // The three typed pointers view one buffer; the branch below writes through the one that
    // matches direction and type.
    void *entries = t.storage.data();
    auto *f32 = static_cast<float *>(entries);
    auto *u8 = static_cast<uint8_t *>(entries);
    auto *u16 = static_cast<uint16_t *>(entries);
    const float *bp = linear_breakpoints().data();
    // The builders fill the lookup's scale, offset and split fields through these pointers.
    float *s = &l.scale, *o = &l.offset, *sp = &l.split, *s2 = &l.scale2, *o2 = &l.offset2;
    // A linear coding leaves ok at 0. The callers ask for a table only when linear() is false.
    Plx_Bool ok = 0;
    if (into_linear) {
        switch (coding_) {
        case Coding::log: ok = gbCreate32BitFloatLogLinLookup(bits, 0, kLogWhite, kLogBlack, kLogGamma, 0, f32); break;
        case Coding::panalog: ok = gbCreate32BitFloatPanalogLinLookup(bits, f32, 0); break;
        // Into linear light the exponent passed is 1 / gamma_, while out of it the exponent is
        // gamma_ itself. With gamma:2, that is 0.5 here and 2 below.
        case Coding::gamma: ok = gbCreate32BitFloatGammaLookup(bits, 1 / gamma_, f32, s, o, sp, s2, o2, bp); break;
        case Coding::linear: break;
        }
        // Float codes hold code / 1024, read evenly over the whole table.
        if (coding_ != Coding::gamma) l = ColourLookup{entries, l.count, 65536, 0, std::numeric_limits<float>::max(), 0, 0};
    } else if (type == PLX_TYPE_UCHAR) {
        switch (coding_) {
        // Out of linear light the source is float, so every builder here is told 32 source bits.
        case Coding::log: ok = gbCreate8BitLinLogLookup(32, 0, kLogWhite, kLogBlack, kLogGamma, 0, u8, s, o, sp, s2, o2, bp); break;
        case Coding::panalog: ok = gbCreate8BitLinPanalogLookup(32, u8, s, o, sp, s2, o2, bp); break;
        case Coding::gamma: ok = gbCreate8BitGammaLookup(32, gamma_, u8, s, o, sp, s2, o2, bp); break;
        case Coding::linear: break;
        }
    } else if (type == PLX_TYPE_USHORT) {
        switch (coding_) {
        case Coding::log: ok = gbCreate16BitLinLogLookup(32, 0, kLogWhite, kLogBlack, kLogGamma, 0, u16, s, o, sp, s2, o2, bp); break;
        case Coding::panalog: ok = gbCreate16BitLinPanalogLookup(32, u16, s, o, sp, s2, o2, bp); break;
        case Coding::gamma: ok = gbCreate16BitGammaLookup(32, gamma_, u16, s, o, sp, s2, o2, bp); break;
        case Coding::linear: break;
        }
    } else {
        switch (coding_) {
        case Coding::log: ok = gbCreate32BitFloatLinLogLookup(32, 0, kLogWhite, kLogBlack, kLogGamma, 0, f32, s, o, sp, s2, o2, bp); break;
        case Coding::panalog: ok = gbCreate32BitFloatLinPanalogLookup(32, f32, s, o, sp, s2, o2, bp); break;
        case Coding::gamma: ok = gbCreate32BitFloatGammaLookup(32, gamma_, f32, s, o, sp, s2, o2, bp); break;
        case Coding::linear: break;
        }
    }
    // The lookup is pointed at the buffer that travels with t into the map.
    l.entries = entries;
    // The table is checked before it is cached.
    check(ok, "colour table");
    return tables_.emplace(std::pair{into_linear, type}, std::move(t)).first->second;
}

ImagePtr ColourSpace::to_linear(const Plx_Image &image) const
{
    // The type is checked first because converter only tells the three supported types apart.
    check_type(image.type);
    const Converter convert = converter(image.type, PLX_TYPE_FLOAT);
    return run(convert, image, linear() ? nullptr : &table(true, image.type).lookup);
}

ImagePtr ColourSpace::from_linear(const Plx_Image &image, Plx_PixelType type) const
{
    check_type(type);
    // from_linear accepts only a float working image, since every converter it picks starts from
    // float.
    if (image.type != PLX_TYPE_FLOAT) throw ToolError("colour conversion: the working image is not float");
    return run(converter(PLX_TYPE_FLOAT, type), image, linear() ? nullptr : &table(false, type).lookup);
}

}  // namespace plano_tool
