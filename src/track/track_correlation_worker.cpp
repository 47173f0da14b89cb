// The correlation stripe, written once over the template's pixel type and channel layout
// and exported under the 18 per-format names.
//
// Loop order: for each output row, every template tap (a template pixel of nonzero weight)
// adds its contribution to the whole row of offsets at once, so the innermost loop runs
// along contiguous search-image rows and vectorises; rows of only a few offsets run along
// the template's rows instead. The search rows a stripe needs are
// first converted to planes of the accumulation type (one per colour channel, plus the sum
// of squares over the channels and, with a search mask, the mask as 0/1), already
// multiplied by the mask so that mixed mask words need no per-bit branch. Whole 32-bit mask
// words are still looked at first: a clear word skips its 32 offsets and a full word sums
// the overlap terms without reading the mask plane.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "pellux/detail/pixel_traits.hpp"
#include "plano/track_correlation.h"
#include "track/track_pixels_internal.hpp"

namespace {

using namespace plano::track;

template <class A>
struct Tap {
    int32_t ty, tx;
    A w;      // the pixel's weight
    A wt[3];  // weight times the template value, per colour channel
    A wt2;    // weight times the sum of squared template values
};

// Values are taken in their stored units: scores are ratios, so units never matter.
template <class T, class A>
inline A value_of(T v)
{
    return A(v);
}

void report(const CorrelationJob &job, double increment)
{
    if (job.status_time == nullptr) return;
    const ThreadHostInterface *host = job.host;
    std::mutex *guard = static_cast<std::mutex *>(job.progress_guard);
    if (guard != nullptr) guard->lock();
    vStatusTimeIncrement(job.status_time, increment, host != nullptr ? host->progress : nullptr,
                         host != nullptr ? host->callback_context : nullptr);
    if (guard != nullptr) guard->unlock();
}

bool interrupted(const ThreadHostInterface *host)
{
    return host != nullptr && host->interrupt != nullptr && host->interrupt(host->callback_context) != 0;
}

// The 32 mask bits of row `bits` starting at column x0, limited to `len` bits (1..32).
inline uint32_t mask_run(const uint32_t *bits, int32_t x0, int32_t len, int32_t words)
{
    const int32_t i = x0 >> 5, s = x0 & 31;
    uint32_t v = bits[i] >> s;
    if (s != 0 && i + 1 < words) v |= bits[i + 1] << (32 - s);
    return len >= 32 ? v : v & ((1u << len) - 1u);
}

// The template's taps: its pixels of nonzero weight in row-major order, with the sums the
// scores divide by.
template <class A>
struct TapSet {
    plx::HeapPtr<Tap<A>> taps;
    std::size_t count = 0;
    A total_weight = 0, norm2 = 0;
};

// Hands each tap to emit as a Tap (its weighted values; unused channels zero), in row-major
// order, and sums the set's totals in that order.
template <class T, int CS, class A, class Emit>
void for_each_tap(const Plx_Image *tpl, const Plx_Image *wimg, TapSet<A> &set, Emit emit)
{
    constexpr int C = CS == 1 ? 1 : 3;  // colour channels used (alpha ignored)
    const int32_t ht = tpl->height, wt = tpl->width;
    for (int32_t r = 0; r < ht; ++r) {
        const T *t = static_cast<const T *>(plx_image_row(tpl, r));
        const uint32_t *wb = wimg != nullptr && wimg->type == PLX_TYPE_BIT ? bit_row(wimg, r) : nullptr;
        const uint16_t *ws = wimg != nullptr && wimg->type == PLX_TYPE_USHORT
                                 ? static_cast<const uint16_t *>(plx_image_row(wimg, r))
                                 : nullptr;
        for (int32_t c = 0; c < wt; ++c) {
            const A w = wb != nullptr ? A(test_bit(wb, c) ? 1 : 0) : ws != nullptr ? A(ws[c]) : A(1);
            if (w == A(0)) continue;
            Tap<A> tap;
            tap.ty = r;
            tap.tx = c;
            tap.w = w;
            A sq = 0;
            for (int k = 0; k < 3; ++k) tap.wt[k] = 0;
            for (int k = 0; k < C; ++k) {
                const A v = value_of<T, A>(t[c * CS + k]);
                tap.wt[k] = w * v;
                sq += v * v;
            }
            tap.wt2 = w * sq;
            set.total_weight += w;
            set.norm2 += tap.wt2;
            emit(tap);
        }
    }
}

template <class T, int CS, class A>
bool collect_taps(const Plx_Image *tpl, const Plx_Image *wimg, TapSet<A> &set, const char *name)
{
    const std::size_t most = std::size_t(tpl->height) * std::size_t(tpl->width);
    set.taps.reset(plx::heap_alloc<Tap<A>>(most, name, __FILE__, __LINE__));
    if (!set.taps) return false;
    for_each_tap<T, CS>(tpl, wimg, set, [&](const Tap<A> &tap) { set.taps.get()[set.count++] = tap; });
    return true;
}

// The search rows a stripe reads, [first_row, first_row + rows), all columns, as planes of the
// accumulation type: the channels and the channel-summed squares, both already multiplied by
// the search mask, and with a mask the mask itself as 0/1.
template <class A>
struct SearchPlanes {
    plx::HeapPtr<A> store;
    A *chan[3];
    A *squares;
    A *mask;  // null without a search mask
    std::size_t width;
};

template <class T, int CS, class A>
bool search_planes(const CorrelationJob &job, int32_t rows, SearchPlanes<A> &pl, const char *name)
{
    constexpr int C = CS == 1 ? 1 : 3;
    const Plx_Image *srch = job.search_image, *smask = job.search_mask;
    const int32_t width = srch->width;
    const int planes = C + 1 + (smask != nullptr ? 1 : 0);
    const std::size_t plane_size = std::size_t(rows) * std::size_t(width);
    pl.store.reset(plx::heap_alloc<A>(plane_size * std::size_t(planes), name, __FILE__, __LINE__));
    if (!pl.store) return false;
    A *const base = pl.store.get();
    for (int k = 0; k < 3; ++k) pl.chan[k] = base + std::size_t(k) * plane_size;
    pl.squares = base + std::size_t(C) * plane_size;
    pl.mask = smask != nullptr ? pl.squares + plane_size : nullptr;
    pl.width = std::size_t(width);
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t sr = int32_t(job.first_row) + r;
        const T *s = static_cast<const T *>(plx_image_row(srch, sr));
        const uint32_t *mb = smask != nullptr ? bit_row(smask, sr) : nullptr;
        const std::size_t o = std::size_t(r) * pl.width;
        for (int32_t c = 0; c < width; ++c) {
            const A m = mb == nullptr ? A(1) : A(test_bit(mb, c) ? 1 : 0);
            A sq = 0;
            for (int k = 0; k < C; ++k) {
                const A v = value_of<T, A>(s[c * CS + k]) * m;
                pl.chan[k][o + std::size_t(c)] = v;
                sq += v * v;
            }
            pl.squares[o + std::size_t(c)] = sq;
            if (pl.mask != nullptr) pl.mask[o + std::size_t(c)] = m;
        }
    }
    return true;
}

// Per-offset sums of one output row: c = sum w t.s, q = sum w |s|^2 and, with a search mask,
// p = sum w |t|^2 m and n = sum w m.
template <class A>
struct RowSums {
    A *c, *q, *p, *n;
};

// k[0] v[0][dx] + ... over a group of G taps, pairwise in a fixed order: the grouping decides
// the order of the sums, so it must be the same wherever a group is summed.
template <int G, class K, class P>
[[gnu::always_inline]] inline K weighted(const K *k, const P *v, int32_t dx)
{
    static_assert(G == 1 || G == 4);
    if constexpr (G == 1)
        return k[0] * v[0][dx];
    else
        return (k[0] * v[0][dx] + k[1] * v[1][dx]) + (k[2] * v[2][dx] + k[3] * v[3][dx]);
}

template <int G, class K>
[[gnu::always_inline]] inline K pairwise(const K *k)
{
    if constexpr (G == 1)
        return k[0];
    else
        return (k[0] + k[1]) + (k[2] + k[3]);
}

// G consecutive taps worked in one sweep along an output row, with pointers into the planes
// at that row. Grey unmasked and masked rows take taps four at a time, so that each
// accumulator is loaded and stored once for four products; colour and the remainder take
// them one at a time.
template <class A, int G, int C>
struct TapGroup {
    A t[C][G];  // weight times template value, per channel
    A w[G];     // weight
    A p[G];     // weight times the summed squared template values
    const A *__restrict s[C][G];
    const A *__restrict q[G];
    const A *__restrict m[G];  // mask plane, with a search mask
    const uint32_t *bits[G];   // search mask row, with a search mask
    int32_t tx[G];

    TapGroup(const Tap<A> *g, const SearchPlanes<A> &pl, const Plx_Image *smask, int32_t i, int32_t dy)
    {
        for (int j = 0; j < G; ++j) {
            const std::size_t o = std::size_t(i + g[j].ty) * pl.width + std::size_t(g[j].tx);
            for (int k = 0; k < C; ++k) {
                t[k][j] = g[j].wt[k];
                s[k][j] = pl.chan[k] + o;
            }
            w[j] = g[j].w;
            p[j] = g[j].wt2;
            q[j] = pl.squares + o;
            m[j] = smask != nullptr ? pl.mask + o : nullptr;
            bits[j] = smask != nullptr ? bit_row(smask, dy + g[j].ty) : nullptr;
            tx[j] = g[j].tx;
        }
    }

    // The cross terms and search energies of offsets [x0, x1).
    [[gnu::always_inline]] void add_products(A *__restrict acc_c, A *__restrict acc_q, int32_t x0, int32_t x1) const
    {
        for (int32_t dx = x0; dx < x1; ++dx) {
            A cv = weighted<G>(t[0], s[0], dx);
            if constexpr (C > 1) cv += weighted<G>(t[1], s[1], dx) + weighted<G>(t[2], s[2], dx);
            acc_c[dx] += cv;
            acc_q[dx] += weighted<G>(w, q, dx);
        }
    }

    void add_unmasked(const RowSums<A> &acc, int32_t W) const { add_products(acc.c, acc.q, 0, W); }

    // With a search mask, in runs of 32 offsets: a run no tap of the group overlaps is
    // skipped, one all of them overlap wholly sums the template terms without reading the
    // mask plane, and the others are weighted by it.
    void add_masked(const RowSums<A> &acc, int32_t W, int32_t mask_words) const
    {
        A *__restrict acc_p = acc.p;
        A *__restrict acc_n = acc.n;
        const A p_all = pairwise<G>(p), w_all = pairwise<G>(w);
        for (int32_t x0 = 0; x0 < W; x0 += 32) {
            const int32_t len = std::min(32, W - x0), x1 = x0 + len;
            const uint32_t all = len >= 32 ? ~0u : (1u << len) - 1u;
            uint32_t any = 0, every = all;
            for (int j = 0; j < G; ++j) {
                const uint32_t run = mask_run(bits[j], tx[j] + x0, len, mask_words);
                any |= run;
                every &= run;
            }
            if (any == 0) continue;
            add_products(acc.c, acc.q, x0, x1);
            if (every == all) {
                for (int32_t dx = x0; dx < x1; ++dx) {
                    acc_p[dx] += p_all;
                    acc_n[dx] += w_all;
                }
            } else {
                for (int32_t dx = x0; dx < x1; ++dx) {
                    acc_p[dx] += weighted<G>(p, m, dx);
                    acc_n[dx] += weighted<G>(w, m, dx);
                }
            }
        }
    }
};

// Adds taps [k, count) to output row i (search row dy) in groups of G; returns where it
// stopped (a remainder smaller than a group is left).
template <class A, int G, int C>
std::size_t add_taps(const TapSet<A> &set, std::size_t k, const SearchPlanes<A> &pl, const Plx_Image *smask,
                     int32_t i, int32_t dy, const RowSums<A> &acc, int32_t W, int32_t mask_words)
{
    for (; k + G <= set.count; k += G) {
        const TapGroup<A, G, C> group(set.taps.get() + k, pl, smask, i, dy);
        if (smask == nullptr)
            group.add_unmasked(acc, W);
        else
            group.add_masked(acc, W, mask_words);
    }
    return k;
}

// Narrow searches (few offsets in a row, as when a track is refined from a close guess) sum
// each offset along the template's rows instead: there the products vectorise, where the
// tap sweep would spend more on setting up each group of taps than on its few products.
constexpr int32_t kDenseBelow = 16;

// The template's taps spread back over its rows, zero where it has none: per pixel the
// weight, weight times value per channel, and weight times the summed squared values.
template <class A, int C>
struct DenseTemplate {
    plx::HeapPtr<A> store;
    A *w, *wt[C], *wt2;
    std::size_t width;

    // The template's taps into the planes; their totals into set (which gets no list).
    template <class T, int CS>
    bool make(const Plx_Image *tpl, const Plx_Image *wimg, TapSet<A> &set, const char *name)
    {
        width = std::size_t(tpl->width);
        const std::size_t plane = std::size_t(tpl->height) * width;
        store.reset(plx::heap_alloc<A>(plane * (C + 2), name, __FILE__, __LINE__));
        if (!store) return false;
        std::fill(store.get(), store.get() + plane * (C + 2), A(0));
        w = store.get();
        for (int k = 0; k < C; ++k) wt[k] = w + plane * std::size_t(k + 1);
        wt2 = w + plane * std::size_t(C + 1);
        for_each_tap<T, CS>(tpl, wimg, set, [&](const Tap<A> &tap) {
            const std::size_t o = std::size_t(tap.ty) * width + std::size_t(tap.tx);
            w[o] = tap.w;
            for (int k = 0; k < C; ++k) wt[k][o] = tap.wt[k];
            wt2[o] = tap.wt2;
        });
        return true;
    }
};

// sum a[i] b[i] in eight running sums, added pairwise at the end: a fixed order, and one the
// compiler can keep in vector registers.
template <class A>
[[gnu::always_inline]] inline A dot(const A *__restrict a, const A *__restrict b, std::size_t n)
{
    A part[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) part[j] += a[i + j] * b[i + j];
    for (int j = 0; i < n; ++i, ++j) part[j] += a[i] * b[i];
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// The sums of output row i for every offset, template row by template row.
template <class A, int C>
void add_dense(const DenseTemplate<A, C> &t, int32_t ht, const SearchPlanes<A> &pl, int32_t i,
               const RowSums<A> &acc, int32_t W)
{
    for (int32_t dx = 0; dx < W; ++dx) {
        A c = 0, q = 0, p = 0, n = 0;
        for (int32_t r = 0; r < ht; ++r) {
            const std::size_t to = std::size_t(r) * t.width, so = std::size_t(i + r) * pl.width + std::size_t(dx);
            A cr = dot(t.wt[0] + to, pl.chan[0] + so, t.width);
            for (int k = 1; k < C; ++k) cr += dot(t.wt[k] + to, pl.chan[k] + so, t.width);
            c += cr;
            q += dot(t.w + to, pl.squares + so, t.width);
            if (pl.mask != nullptr) {
                p += dot(t.wt2 + to, pl.mask + so, t.width);
                n += dot(t.w + to, pl.mask + so, t.width);
            }
        }
        acc.c[dx] = c;
        acc.q[dx] = q;
        if (pl.mask != nullptr) {
            acc.p[dx] = p;
            acc.n[dx] = n;
        }
    }
}

// The scores of one output row from its sums: the normalised cross-correlation, and with a
// search mask the overlap (the template weight the mask lets through) beside it.
template <class A>
void write_scores(const RowSums<A> &acc, int32_t W, bool masked, A norm_t, A total_weight, A *o)
{
    if (!masked) {
        for (int32_t dx = 0; dx < W; ++dx)
            o[dx] = acc.q[dx] > A(0) && norm_t > A(0) ? acc.c[dx] / norm_t / std::sqrt(acc.q[dx]) : A(0);
        return;
    }
    for (int32_t dx = 0; dx < W; ++dx) {
        const A pq = acc.p[dx] * acc.q[dx];
        o[2 * dx] = acc.p[dx] > A(0) && acc.q[dx] > A(0) ? acc.c[dx] / std::sqrt(pq) : A(0);
        o[2 * dx + 1] = acc.n[dx] / total_weight;
    }
}

template <class T, int CS>
bool correlate_stripe(const CorrelationJob &job, const char *name)
{
    using A = typename plx::PixelTraits<T>::Accum;
    constexpr int C = CS == 1 ? 1 : 3;  // colour channels used (alpha ignored)
    const Plx_Image *tpl = job.template_image;
    const Plx_Image *srch = job.search_image;
    const Plx_Image *smask = job.search_mask;
    Plx_Image *out = job.output;
    const int32_t ht = tpl->height, wt = tpl->width;
    const int32_t H = srch->height - ht + 1, W = srch->width - wt + 1;
    const Plx_ImageFormat out_format = smask != nullptr ? PLX_FORMAT_VECTOR2D : PLX_FORMAT_GREY;
    const Plx_PixelType out_type = std::is_same_v<A, float> ? PLX_TYPE_FLOAT : PLX_TYPE_DOUBLE;
    if (out == nullptr || out->format != out_format || out->type != out_type || out->height != H || out->width != W ||
        uint64_t(job.first_row) + job.row_count > uint64_t(H)) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "the correlation output does not fit the template and search images", 0);
        return false;
    }
    const bool first_stripe = job.first_row == 0 && job.row_count > 0;
    const double row_share = job.time_share * 0.9 / double((H + 1) / 2);
    if (first_stripe) report(job, 0.1 * job.time_share);
    if (job.row_count == 0) return true;

    // Narrow rows take the template as dense planes, the others as its list of taps.
    const bool narrow = W < kDenseBelow;
    TapSet<A> set;
    DenseTemplate<A, C> dense;
    if (!(narrow ? dense.template make<T, CS>(tpl, job.template_weight, set, name)
                 : collect_taps<T, CS>(tpl, job.template_weight, set, name)))
        return false;
    auto zero_rows = [&](uint32_t from) {
        const std::size_t bytes = std::size_t(W) * (smask != nullptr ? 2 : 1) * sizeof(A);
        for (uint32_t i = from; i < job.row_count; ++i)
            std::memset(plx_image_row(out, int32_t(job.first_row + i)), 0, bytes);
    };
    if (set.total_weight == A(0)) {
        zero_rows(0);
        for (uint32_t i = 0; i < job.row_count; ++i)
            if ((job.first_row + i) % 2 == 1 || job.first_row + i == uint32_t(H - 1)) report(job, row_share);
        return true;
    }
    SearchPlanes<A> pl;
    if (!search_planes<T, CS>(job, int32_t(job.row_count) + ht - 1, pl, name)) return false;

    const int accs = smask != nullptr ? 4 : 2;
    plx::HeapPtr<A> acc_store(plx::heap_alloc<A>(std::size_t(W) * std::size_t(accs), name, __FILE__, __LINE__));
    if (!acc_store) return false;
    A *const a0 = acc_store.get();
    const RowSums<A> acc{a0, a0 + W, a0 + 2 * std::size_t(W), a0 + 3 * std::size_t(W)};
    const int32_t mask_words = smask != nullptr ? words_of(smask->width) : 0;
    const A norm_t = std::sqrt(set.norm2);

    for (uint32_t i = 0; i < job.row_count; ++i) {
        const int32_t dy = int32_t(job.first_row + i);
        if (narrow) {
            add_dense(dense, ht, pl, int32_t(i), acc, W);
        } else {
            std::fill(a0, a0 + std::size_t(W) * std::size_t(accs), A(0));
            std::size_t k = 0;
            if constexpr (C == 1) k = add_taps<A, 4, C>(set, k, pl, smask, int32_t(i), dy, acc, W, mask_words);
            add_taps<A, 1, C>(set, k, pl, smask, int32_t(i), dy, acc, W, mask_words);
        }
        write_scores(acc, W, smask != nullptr, norm_t, set.total_weight, static_cast<A *>(plx_image_row(out, dy)));
        if (dy % 2 == 1 || dy == H - 1) report(job, row_share);
        if (interrupted(job.host)) {
            // The rows not computed read as no match rather than as stale memory.
            zero_rows(i + 1);
            break;
        }
    }
    return true;
}

template <class T, int CS>
Plx_Image *run_worker(const CorrelationJob *job, const char *name)
{
    if (job == nullptr || job->template_image == nullptr || job->search_image == nullptr) {
        PLX_ERR_START_AS(name, PLX_ERROR_ILLEGAL_ARGUMENT, "incomplete correlation job", 0);
        return nullptr;
    }
    const Plx_Image *t = job->template_image, *s = job->search_image;
    if (t->type != plx::PixelTraits<T>::code || s->type != t->type || s->format != t->format ||
        int32_t(plx_image_format_channels(t->format)) != CS || s->height < t->height || s->width < t->width ||
        (job->template_weight != nullptr &&
         (job->template_weight->height != t->height || job->template_weight->width != t->width ||
          (job->template_weight->type != PLX_TYPE_BIT && job->template_weight->type != PLX_TYPE_USHORT))) ||
        (job->search_mask != nullptr && !is_mask_of(job->search_mask, s->height, s->width))) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "the images of the correlation job do not fit its worker", 0);
        return nullptr;
    }
    try {
        return correlate_stripe<T, CS>(*job, name) ? job->output : nullptr;
    } catch (...) {
        PLX_ERR_START_AS(name, PLX_ERROR_CALLEE, "the correlation stripe failed", 0);
        return nullptr;
    }
}

}  // namespace

extern "C" {

#define PLANO_CORRELATION_WORKER(suffix, T, CS)                                                  \
    PLANO_API Plx_Image *pgiImageCorrelate2D_##suffix(const CorrelationJob *job)                \
    {                                                                                            \
        return run_worker<T, CS>(job, __func__);                                                 \
    }
PLANO_CORRELATION_WORKER(gl_i, int32_t, 1)
PLANO_CORRELATION_WORKER(gl_uc, uint8_t, 1)
PLANO_CORRELATION_WORKER(gl_us, uint16_t, 1)
PLANO_CORRELATION_WORKER(gl_ui, uint32_t, 1)
PLANO_CORRELATION_WORKER(gl_f, float, 1)
PLANO_CORRELATION_WORKER(gl_d, double, 1)
PLANO_CORRELATION_WORKER(rgb_i, int32_t, 3)
PLANO_CORRELATION_WORKER(rgb_uc, uint8_t, 3)
PLANO_CORRELATION_WORKER(rgb_us, uint16_t, 3)
PLANO_CORRELATION_WORKER(rgb_ui, uint32_t, 3)
PLANO_CORRELATION_WORKER(rgb_f, float, 3)
PLANO_CORRELATION_WORKER(rgb_d, double, 3)
PLANO_CORRELATION_WORKER(rgba_i, int32_t, 4)
PLANO_CORRELATION_WORKER(rgba_uc, uint8_t, 4)
PLANO_CORRELATION_WORKER(rgba_us, uint16_t, 4)
PLANO_CORRELATION_WORKER(rgba_ui, uint32_t, 4)
PLANO_CORRELATION_WORKER(rgba_f, float, 4)
PLANO_CORRELATION_WORKER(rgba_d, double, 4)
#undef PLANO_CORRELATION_WORKER

PLANO_API Plx_Bool gbApplyCorrelationToWindow(void *job_record)
{
    const auto *job = static_cast<const CorrelationJob *>(job_record);
    if (job == nullptr || job->template_image == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "incomplete correlation job", 0);
        return 0;
    }
    using Worker = Plx_Image *(*)(const CorrelationJob *);
    // Rows: grey, RGB, RGBA; columns: int, uchar, ushort, uint, float, double.
    static const Worker table[3][6] = {
        {pgiImageCorrelate2D_gl_i, pgiImageCorrelate2D_gl_uc, pgiImageCorrelate2D_gl_us, pgiImageCorrelate2D_gl_ui,
         pgiImageCorrelate2D_gl_f, pgiImageCorrelate2D_gl_d},
        {pgiImageCorrelate2D_rgb_i, pgiImageCorrelate2D_rgb_uc, pgiImageCorrelate2D_rgb_us,
         pgiImageCorrelate2D_rgb_ui, pgiImageCorrelate2D_rgb_f, pgiImageCorrelate2D_rgb_d},
        {pgiImageCorrelate2D_rgba_i, pgiImageCorrelate2D_rgba_uc, pgiImageCorrelate2D_rgba_us,
         pgiImageCorrelate2D_rgba_ui, pgiImageCorrelate2D_rgba_f, pgiImageCorrelate2D_rgba_d}};
    int f, t;
    switch (job->template_image->format) {
    case PLX_FORMAT_GREY: f = 0; break;
    case PLX_FORMAT_RGB: f = 1; break;
    case PLX_FORMAT_RGBA: f = 2; break;
    default: PLX_ERR_START(PLX_ERROR_ILLEGAL_FORMAT, "templates are grey, RGB or RGBA", job->template_image->format); return 0;
    }
    switch (job->template_image->type) {
    case PLX_TYPE_INT: t = 0; break;
    case PLX_TYPE_UCHAR: t = 1; break;
    case PLX_TYPE_USHORT: t = 2; break;
    case PLX_TYPE_UINT: t = 3; break;
    case PLX_TYPE_FLOAT: t = 4; break;
    case PLX_TYPE_DOUBLE: t = 5; break;
    default: PLX_ERR_START(PLX_ERROR_ILLEGAL_PIXEL_TYPE, "unsupported template pixel type", job->template_image->type); return 0;
    }
    if (table[f][t](job) != nullptr) return 1;
    PLX_ERR_PASS();
    return 0;
}

}  // extern "C"
