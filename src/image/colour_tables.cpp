// Lookup tables between linear light and film codes (10-bit logarithmic printing density,
// Panalog) or display gamma. Each curve is written once over normalised values; the entry
// type (8-bit, 16-bit, float) only decides the scale and the rounding of what is stored, and
// the source (2^b levels, or a float source's two ranges of breakpoints) only decides which
// input each entry stands for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/internal.hpp"
#include "plano/colour.h"

namespace {

// A source depth of 32 bits selects a float source with breakpoints instead of 2^b levels.
constexpr uint32_t kFloatBits = 32;
// This is the entry at which a float source's second range of breakpoints begins.
constexpr uint32_t kHalf = COLOUR_FLOAT_TABLE_ENTRIES / 2;

// What an entry type stores: full is the value of full scale (1.0 for floats); code_units
// the entries per 1024 film codes.
template <class E>
struct Entry {
    static constexpr bool integral = std::is_integral_v<E>;
    // full is 255 for 8-bit entries, 65535 for 16-bit entries and 1.0 for floats.
    static constexpr double full = integral ? double(std::numeric_limits<E>::max()) : 1.0;
    // One film code is 256/1024 = 0.25 of an 8-bit unit, 64 units of a 16-bit entry, and 1/1024 as
    // a float.
    static constexpr double code_units = integral ? full + 1.0 : 1.0;
    // v in entry units: integers round to nearest and are held to their range; floats are
    // stored as they are. NaN stores 0.
    static E put(double v)
    {
        // NaN is the only value not equal to itself.
        if (!(v == v)) return E(0);
        if constexpr (integral) {
            if (v <= 0.0) return E(0);
            if (v >= full) return std::numeric_limits<E>::max();
            // Halves round up: 2.5 is stored as 3.
            return E(std::trunc(v + 0.5));
        } else {
            return E(v);
        }
    }
};

bool fail(const char *fn, const char *message, int64_t number = 0)
{
    PLX_ERR_START_AS(fn, PLX_ERROR_ILLEGAL_ARGUMENT, message, number);
    return false;
}

// The entries of a table whose source is linear (levels 0..2^b - 1, or floats through the
// breakpoints) and the normalised input, in [0, 1] of full scale, each entry stands for.
class LinearSource {
public:
    bool setup(uint32_t bits, float *scale, float *offset, float *split, float *scale2, float *offset2,
               const float *breakpoints, const char *fn)
    {
        // An integer source only sets the count, and the out values are left untouched.
        if (bits >= 1 && bits <= 16) {
            count_ = 1u << bits;
            return true;
        }
        if (bits != kFloatBits) return fail(fn, "source bits must be 1 to 16, or 32", bits);
        if (!scale || !offset || !split || !scale2 || !offset2 || !breakpoints)
            return fail(fn, "a float source needs the out values and the breakpoints");
        // Only breakpoints 0, 1, 128 and 129 are read, so the array must hold at least 130 floats.
        const double d1 = double(breakpoints[1]) - breakpoints[0], d2 = double(breakpoints[129]) - breakpoints[128];
        if (!(d1 > 0.0) || !(d2 > 0.0) || !std::isfinite(d1) || !std::isfinite(d2))
            return fail(fn, "breakpoint steps must be positive");
        count_ = COLOUR_FLOAT_TABLE_ENTRIES;
        floating_ = true;
        // 128 breakpoint steps of 256 entries per half.
        scale1_ = 256.0 / d1;
        offset1_ = breakpoints[0];
        scale2_ = 256.0 / d2;
        // The second offset is placed so that a value of breakpoints[128] lands exactly on entry
        // kHalf: (bp128 - offset2) * scale2 = kHalf.
        offset2_ = double(breakpoints[128]) - kHalf / scale2_;
        *scale = float(scale1_), *offset = float(offset1_), *split = breakpoints[128];
        *scale2 = float(scale2_), *offset2 = float(offset2_);
        return true;
    }
    uint32_t count() const { return count_; }
    double at(uint32_t i) const
    {
        // Integer sources spread the levels over [0, 1], so with 8 bits entry 255 stands for 1.0.
        if (!floating_) return double(i) / double(count_ - 1);
        // This inverts the float index mapping, without the half-entry rounding that index_of
        // adds.
        return i < kHalf ? offset1_ + i / scale1_ : offset2_ + i / scale2_;
    }

private:
    uint32_t count_ = 0;
    bool floating_ = false;
    double scale1_ = 0, offset1_ = 0, scale2_ = 0, offset2_ = 0;
};

// Entries of a table whose source holds film codes: 2^b levels over the 1024 codes, a float
// source (code / 1024) in COLOUR_FLOAT_TABLE_ENTRIES steps.
bool code_entries(uint32_t bits, uint32_t &count, const char *fn)
{
    // Film-code sources need no breakpoints, so only the count is derived.
    if (bits >= 1 && bits <= 16)
        count = 1u << bits;
    else if (bits == kFloatBits)
        count = COLOUR_FLOAT_TABLE_ENTRIES;
    else
        return fail(fn, "source bits must be 1 to 16, or 32", bits);
    return true;
}

// ---- Panalog ----
const double kPanalogK = std::pow(10.0, 2.15);
// The offset makes code 64 map to exactly 0. At c = 64 the formula gives (O + 6) / K - O, which is
// 0 when O = 6 / (K - 1); at c = 1019 it gives 6.
const double kPanalogO = 6.0 / (kPanalogK - 1.0);

double panalog(double c, bool clamp)
{
    // With clamping, codes outside 64 to 1019 hold the end values; without it the curve
    // extrapolates, so codes below 64 go negative.
    if (clamp) {
        if (c <= 64.0) return 0.0;
        if (c > 1019.0) return 6.0;
    }
    return std::pow(10.0, (c - 64.0) / 955.0 * 2.15) / kPanalogK * (kPanalogO + 6.0) - kPanalogO;
}

double panalog_code(double v)
{
    const double q = (v + kPanalogO) / (kPanalogO + 6.0) * kPanalogK;
    // A non-positive quotient, meaning v at or below -O, has no logarithm and maps to the lowest
    // code, 64.
    if (!(q > 0.0)) return 64.0;
    return std::clamp(std::log10(q) / 2.15 * 955.0 + 64.0, 64.0, 1019.0);
}

template <class E>
bool panalog_lin(uint32_t bits, E *table, uint32_t normalise, const char *fn)
{
    uint32_t count;
    if (!code_entries(bits, count, fn)) return false;
    if (table == nullptr) return fail(fn, "null table");
    // Entry i stands for code i * step: step is 1 for a 10-bit source and 4 for an 8-bit source.
    const double step = 1024.0 / count;
    for (uint32_t i = 0; i < count; ++i)
        table[i] = Entry<E>::put(panalog(i * step, normalise == 0) / 6.0 * Entry<E>::full);
    return true;
}

template <class E>
bool lin_panalog(uint32_t bits, E *table, float *scale, float *offset, float *split, float *scale2, float *offset2,
                 const float *breakpoints, const char *fn)
{
    LinearSource src;
    if (!src.setup(bits, scale, offset, split, scale2, offset2, breakpoints, fn)) return false;
    if (table == nullptr) return fail(fn, "null table");
    for (uint32_t i = 0; i < src.count(); ++i)
        table[i] = Entry<E>::put(panalog_code(6.0 * src.at(i)) * Entry<E>::code_units / 1024.0);
    return true;
}

// ---- logarithmic film codes ----
struct Film {
    double white, black, gamma, soft, k;
    // The relative density is 1 at the white code and falls by a factor of 10 for every 500 *
    // gamma codes below it.
    double density(double c) const { return std::pow(10.0, (c - white) * 0.002 / gamma); }
};

bool film_of(int32_t white, int32_t black, float gamma, float soft, Film &f, const char *fn)
{
    if (!(gamma > 0.0f) || !std::isfinite(gamma)) return fail(fn, "gamma must be positive and finite");
    // Black is forced below white and both are held to 0 to 1024, so the only failure left is a
    // white that clamps to 0.
    f.white = std::clamp(white, 0, 1024);
    f.black = std::clamp(std::min(black, int32_t(f.white) - 1), 0, 1024);
    if (f.black >= f.white) return fail(fn, "white must lie above black", white);
    f.gamma = gamma;
    // A non-positive or non-finite soft clip means no knee.
    f.soft = soft > 0.0f && std::isfinite(soft) ? soft : 0.0;
    // k is the density at black, which the curve maps to 0.
    f.k = f.density(f.black);
    return true;
}

template <class E>
bool log_lin(uint32_t bits, int32_t start, int32_t white, int32_t black, float gamma, float soft, E *table,
             const char *fn)
{
    uint32_t count;
    Film f;
    if (!code_entries(bits, count, fn) || !film_of(white, black, gamma, soft, f, fn)) return false;
    if (table == nullptr) return fail(fn, "null table");
    const double full = Entry<E>::full, step = 1024.0 / count;
    // m and m - full are chosen so that density k gives 0 and density 1 at white gives full.
    const double m = full / (1.0 - f.k);
    const double knee = f.white - f.soft;
    const double knee_value = m * f.density(knee) - (m - full);
    const double exponent = f.soft / 100.0;
    // q makes the soft part reach full scale at c - knee = 5 * soft, that is at code white + 4 *
    // soft. With soft 20 the exponent is 0.2 and full scale falls at white + 80.
    const double q = (full - knee_value) / std::pow(5.0 * f.soft, exponent);
    // start shifts which code entry 0 stands for, rounded down to whole entries: with step 4, a
    // start of 95 gives i0 = 23 and a first code of 92.
    const double i0 = std::trunc(start / step);
    for (uint32_t i = 0; i < count; ++i) {
        const double c = (i + i0) * step;
        double v;
        if (c <= f.black)
            v = 0.0;
        else if (c <= knee)
            v = m * f.density(c) - (m - full);
        else
            v = std::min(std::pow(c - knee, exponent) * q + knee_value, full);
        table[i] = Entry<E>::put(v);
    }
    return true;
}

template <class E>
bool lin_log(uint32_t bits, int32_t start, int32_t white, int32_t black, float gamma, float soft, E *table,
             float *scale, float *offset, float *split, float *scale2, float *offset2, const float *breakpoints,
             const char *fn)
{
    LinearSource src;
    Film f;
    if (!src.setup(bits, scale, offset, split, scale2, offset2, breakpoints, fn) ||
        !film_of(white, black, gamma, soft, f, fn))
        return false;
    if (table == nullptr) return fail(fn, "null table");
    // In normalised linear u (0 black, 1 white): u = (10^((c - W) 0.002 / g) - k) / (1 - k).
    const double slope = f.gamma / (0.002 * std::log(10.0));
    const double knee = f.white - f.soft;
    const double knee_u = (f.density(knee) - f.k) / (1.0 - f.k);
    // This is the same knee and power curve as log_lin, but with full scale 1.
    const double q = (1.0 - knee_u) / std::pow(5.0 * f.soft, f.soft / 100.0);
    const double units = Entry<E>::code_units / 1024.0;
    // The start code in entry units is subtracted from every output, so stored codes are relative
    // to start; integer entries drop its fraction.
    const double base = Entry<E>::integral ? std::trunc(start * units) : start * units;
    for (uint32_t i = 0; i < src.count(); ++i) {
        const double u = src.at(i);
        double c;
        if (f.soft > 0.0 && u > knee_u)
            c = std::pow((u - knee_u) / q, 100.0 / f.soft) + knee;
        else {
            const double x = u * (1.0 - f.k) + f.k;
            // x falls to 0 or below only for inputs far under black, and those get code 0.
            c = x > 0.0 ? f.white + slope * std::log(x) : 0.0;
        }
        // The result is clamped to entry range before storing, so codes beyond the table's range
        // saturate.
        table[i] = Entry<E>::put(std::clamp(c * units - base, 0.0, Entry<E>::full));
    }
    return true;
}

// ---- gamma ----
template <class E>
bool gamma_table(uint32_t bits, float gamma, E *table, float *scale, float *offset, float *split, float *scale2,
                 float *offset2, const float *breakpoints, const char *fn)
{
    LinearSource src;
    if (!src.setup(bits, scale, offset, split, scale2, offset2, breakpoints, fn)) return false;
    if (!(gamma > 0.0f) || !std::isfinite(gamma)) return fail(fn, "gamma must be positive and finite");
    if (table == nullptr) return fail(fn, "null table");
    // With gamma 2.2 the exponent is 0.4545, so 0.5 gives 0.7297, which is 186 in an 8-bit entry.
    const double e = 1.0 / gamma;
    for (uint32_t i = 0; i < src.count(); ++i) {
        const double u = src.at(i);
        // Non-positive inputs, possible with float breakpoints below 0, store 0.
        table[i] = Entry<E>::put(u > 0.0 ? std::pow(u, e) * Entry<E>::full : 0.0);
    }
    return true;
}

}  // namespace

extern "C" {

// Each exported builder passes its own name for errors and fixes the entry type from its table
// pointer.
PLANO_API Plx_Bool gbCreate8BitPanalogLinLookup(uint32_t bits, uint8_t *table, uint32_t normalise)
{
    return panalog_lin(bits, table, normalise, __func__);
}
PLANO_API Plx_Bool gbCreate16BitPanalogLinLookup(uint32_t bits, uint16_t *table, uint32_t normalise)
{
    return panalog_lin(bits, table, normalise, __func__);
}
PLANO_API Plx_Bool gbCreate32BitFloatPanalogLinLookup(uint32_t bits, float *table, uint32_t normalise)
{
    return panalog_lin(bits, table, normalise, __func__);
}

// These are the six parameters shared by every builder with a linear source; they are only used
// when bits is 32.
#define PLANO_LIN_OUTS float *scale, float *offset, float *split, float *scale2, float *offset2, const float *breakpoints
#define PLANO_LIN_OUT_ARGS scale, offset, split, scale2, offset2, breakpoints

PLANO_API Plx_Bool gbCreate8BitLinPanalogLookup(uint32_t bits, uint8_t *table, PLANO_LIN_OUTS)
{
    return lin_panalog(bits, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate16BitLinPanalogLookup(uint32_t bits, uint16_t *table, PLANO_LIN_OUTS)
{
    return lin_panalog(bits, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate32BitFloatLinPanalogLookup(uint32_t bits, float *table, PLANO_LIN_OUTS)
{
    return lin_panalog(bits, table, PLANO_LIN_OUT_ARGS, __func__);
}

PLANO_API Plx_Bool gbCreate8BitLogLinLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                            float gamma, float soft_clip, uint8_t *table)
{
    return log_lin(bits, start_code, white, black, gamma, soft_clip, table, __func__);
}
PLANO_API Plx_Bool gbCreate16BitLogLinLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                             float gamma, float soft_clip, uint16_t *table)
{
    return log_lin(bits, start_code, white, black, gamma, soft_clip, table, __func__);
}
PLANO_API Plx_Bool gbCreate32BitFloatLogLinLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                                  float gamma, float soft_clip, float *table)
{
    return log_lin(bits, start_code, white, black, gamma, soft_clip, table, __func__);
}

PLANO_API Plx_Bool gbCreate8BitLinLogLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                            float gamma, float soft_clip, uint8_t *table, PLANO_LIN_OUTS)
{
    return lin_log(bits, start_code, white, black, gamma, soft_clip, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate16BitLinLogLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                             float gamma, float soft_clip, uint16_t *table, PLANO_LIN_OUTS)
{
    return lin_log(bits, start_code, white, black, gamma, soft_clip, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate32BitFloatLinLogLookup(uint32_t bits, int32_t start_code, int32_t white, int32_t black,
                                                  float gamma, float soft_clip, float *table, PLANO_LIN_OUTS)
{
    return lin_log(bits, start_code, white, black, gamma, soft_clip, table, PLANO_LIN_OUT_ARGS, __func__);
}

PLANO_API Plx_Bool gbCreate8BitGammaLookup(uint32_t bits, float gamma, uint8_t *table, PLANO_LIN_OUTS)
{
    return gamma_table(bits, gamma, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate16BitGammaLookup(uint32_t bits, float gamma, uint16_t *table, PLANO_LIN_OUTS)
{
    return gamma_table(bits, gamma, table, PLANO_LIN_OUT_ARGS, __func__);
}
PLANO_API Plx_Bool gbCreate32BitFloatGammaLookup(uint32_t bits, float gamma, float *table, PLANO_LIN_OUTS)
{
    return gamma_table(bits, gamma, table, PLANO_LIN_OUT_ARGS, __func__);
}

#undef PLANO_LIN_OUTS
#undef PLANO_LIN_OUT_ARGS

}  // extern "C"
