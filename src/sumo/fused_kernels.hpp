// Fused evaluation of h-type observations, and the optimiser's private record that holds the
// kernels a Sumo was given. An h function may be paired with a kernel that
// predicts the observation and forms its normal-equation terms in the same pass, so that
// observations with thousands of rows (image blocks) never write out their Jacobians. The
// optimiser uses the kernel whenever the observation's information matrix is diagonal or a
// scaled identity and its Jacobians are analytic; everything else (robust decisions, outlier
// scaling, where the terms are added) stays the optimiser's.
#ifndef PLANO_SRC_SUMO_FUSED_KERNELS_HPP
#define PLANO_SRC_SUMO_FUSED_KERNELS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "pellux/error.h"
#include "plano/sumo.h"

namespace sumo {

// Largest summed dimension of an observation's states that a kernel may be asked for.
constexpr uint32_t kFusedMaxParams = 16;

// Writes chi2 = r^T N r (r = z - h) and, when jtnj is not null, J^T N J (n x n, both
// triangles, row-major) and J^T N r (n) into jtnj and jtnr, where J stacks the Jacobians of
// the observation's states in order (n = sum of their dimensions, a null state counting 0).
// N is diagonal with entry r at info[r * info_step] (step 0: a scaled identity). A kernel may
// decline an observation it cannot take (the general path then evaluates it); a failure is
// registered as the h function would register it.
enum class FusedResult { done, failed, declined };
using FusedHKernel = FusedResult (*)(SumoStateVector **states, uint32_t n_states, const SumoVector *z,
                                     const double *info, uint32_t info_step, double *chi2, double *jtnj,
                                     double *jtnr);

// An h function with its kernel. A user of the optimiser attaches the kernels of its own h
// functions to each Sumo it forms; a Sumo without them evaluates every observation through the
// general path, so what one Sumo does never depends on what else was linked or loaded.
struct FusedPair {
    SumoHFunction h;
    FusedHKernel kernel;
};
constexpr uint32_t kMaxFusedPairs = 16;
// Attaching and looking up kernels are inline (below): the pairs are plain data on the Sumo's
// private record, and tests attach kernels of their own the way the tracker does.

// One observation's kernel terms with Jacobians for a range of states: where each state's
// rows start in the stacked matrices and whether they are wanted.
struct FusedTerms {
    double chi2;
    uint32_t n_total;
    bool any;
    uint32_t offset[8];
    bool want[8];
    double jtnr[kFusedMaxParams];
    double jtnj[kFusedMaxParams * kFusedMaxParams];
};
// Whether the optimiser evaluates the observation through a kernel (h type, analytic
// Jacobians, diagonal information, a kernel attached for its function).
bool has_fused_kernel(const Sumo *sumo, const SumoObs *obs);
// Writes the terms when the observation has a kernel that takes it; false otherwise (also
// on a kernel failure, which the evaluation then meets and reports itself).
bool fused_terms_of(const Sumo *sumo, SumoObs *obs, uint32_t first, uint32_t last, FusedTerms *terms);

// One run of the owner's (FusedRun) summed by the job that computed its terms.
struct FusedRunSum {
    FusedTerms sum;
    bool whole;            // every term was computed and summed; else the owner goes term by term
};

// The storage of terms computed ahead, kept by the Sumo from one evaluation to the next: a
// model may have thousands of observations with a kernel (a tracked region's pixel blocks),
// whose terms take megabytes that each evaluation would otherwise allocate and fault in.
struct FusedAheadStorage {
    std::unique_ptr<FusedTerms[]> terms;  // not cleared: each is written before it is read
    std::unique_ptr<std::atomic<uint8_t>[]> state;  // per slot: kFree, kBusy, kDone or kNone
    size_t capacity = 0;
    // Open addressing on the observation's address (null: empty), to its slot in terms.
    std::vector<std::pair<const SumoObs *, uint32_t>> table;
    uint32_t shift = 64;  // 64 - log2(table size)
    // The owner's runs, for an information build (empty otherwise): run r holds the slots
    // [run_begin[r], run_begin[r + 1]); run_of gives each slot's run.
    std::vector<uint32_t> run_begin, run_of;
    std::unique_ptr<FusedRunSum[]> run_sums;
    std::unique_ptr<std::atomic<uint8_t>[]> run_state;  // per run: kFree, kBusy or kDone
    size_t run_capacity = 0;
};

// The terms of a build's observations with kernels, for the Jacobian limits [first, last],
// each computed once by whichever job claims it first (SumoPrivate::fused_ahead). The job that
// adds an observation claims it when it gets there and computes it while the terms are hot in
// its cache; jobs with nothing else to do claim from the other end of the list. Whoever
// computes a term, it has the same bits, and the adding order does not change. In an
// information build the claims are whole runs of the owner's (FusedRun): a helper that claims
// one also sums it, so the owner adds one sum where it would have summed the run's terms.
struct FusedAhead {
    enum : uint8_t { kFree, kBusy, kDone, kNone };
    uint32_t first = 0, last = 0;
    uint32_t residual = 0;  // the build's residual flag, which the run sums follow
    FusedAheadStorage store;
    Sumo *owner = nullptr;  // whose storage this is, to be given back
    std::vector<SumoObs *> obs;  // by slot
    mutable std::atomic<int64_t> back{0};  // helpers claim below this slot
    mutable std::atomic<int64_t> back_run{0};  // or below this run
    FusedAhead() = default;
    FusedAhead(const FusedAhead &) = delete;
    FusedAhead &operator=(const FusedAhead &) = delete;
    // Gives the storage back to the owner for its next evaluation.
    ~FusedAhead();
    // The observation's terms, computed here when no job has claimed them yet and waited for
    // when another job is computing them; null when the observation is not here or its kernel
    // declined it.
    const FusedTerms *find(const SumoObs *obs) const
    {
        if (store.table.empty()) return nullptr;
        const size_t mask = store.table.size() - 1;
        for (size_t at = slot_of(obs);; at = (at + 1) & mask) {
            const auto &entry = store.table[at];
            if (entry.first == nullptr) return nullptr;
            if (entry.first == obs) return take(entry.second);
        }
    }
    // Slot i's terms as find gives them.
    const FusedTerms *take(uint32_t i) const;
    // Claims slot i if it is free and computes its terms; false when it was claimed before.
    // `towards` (+1 or -1) is the way the caller goes on: the observations next on that side
    // are asked for meanwhile.
    bool compute(uint32_t i, int towards) const;
    // Computes the terms of unclaimed slots (or sums unclaimed runs) from the last one down,
    // until it meets a claimed one.
    void help() const;
    // The run that begins with obs, or -1 (no runs, or obs begins none).
    int64_t run_at(const SumoObs *obs) const;
    // Claims run r for the caller, who then adds its terms one by one; false when a helper has it.
    bool claim_run(uint32_t r) const;
    // Run r's sum, waited for; null when the helper could not sum every term.
    const FusedRunSum *run_sum(uint32_t r) const;
    // Computes and sums run r (claimed by the caller) exactly as the owner's run would.
    void sum_run(uint32_t r) const;
    // Starts loading the terms two places after t when another job computed them: the owner
    // job adds them in order, and reading each record cold from another core's cache would
    // stall it.
    void prefetch_after(const FusedTerms *t) const
    {
        const FusedTerms *next = t + 2;
        if (next >= store.terms.get() + store.capacity ||
            store.state[next - store.terms.get()].load(std::memory_order_relaxed) != kDone)
            return;
        const std::size_t n = t->n_total, bytes = offsetof(FusedTerms, jtnj) + sizeof(double) * n * n;
        const char *at = reinterpret_cast<const char *>(next);
        for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(at + line);
    }
    size_t slot_of(const SumoObs *obs) const
    {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(obs)) * 0x9E3779B97F4A7C15ull) >> store.shift);
    }
};
// With a threaded host and enough rows, readies `ahead` for the candidates that have a kernel
// and hands it to the optimiser (SumoPrivate::fused_ahead) for the evaluation that follows at
// the same parameters, where the jobs share the kernels; false when it is not worth it or
// memory failed (the evaluation then goes on without). With a threaded host, ahead.obs lists
// the candidates with a kernel either way.
bool prepare_terms_ahead(Sumo *sumo, const std::vector<SumoObs *> &candidates, uint32_t first, uint32_t last,
                         const ThreadHostInterface *host, FusedAhead &ahead);
// prepare_terms_ahead, then the terms of every candidate computed over all jobs. False only
// when the jobs fail.
bool terms_ahead_of(Sumo *sumo, const std::vector<SumoObs *> &candidates, uint32_t first, uint32_t last,
                    const ThreadHostInterface *host, const char *function, FusedAhead &ahead);
// Takes the terms back from the optimiser when it goes out of scope; declared after the
// table, so that the optimiser lets go of it first.
struct AheadInUse {
    Sumo *sumo;
    explicit AheadInUse(Sumo *s) : sumo(s) {}
    ~AheadInUse();
    AheadInUse(const AheadInUse &) = delete;
    AheadInUse &operator=(const AheadInUse &) = delete;
};

struct BuildCache;

}  // namespace sumo

// What the optimiser keeps for itself behind Sumo::internal: made when first needed, freed
// with the Sumo by vSumoFree.
struct SumoPrivate {
    sumo::BuildCache *build_cache = nullptr;        // owned (build_cache.cpp)
    const sumo::FusedAhead *fused_ahead = nullptr;  // lent for one evaluation (AheadInUse)
    std::unique_ptr<sumo::FusedAheadStorage> spare_ahead;  // between evaluations
    sumo::FusedPair kernels[sumo::kMaxFusedPairs] = {};
    uint32_t n_kernels = 0;
};

namespace sumo {

// The Sumo's private record, made when missing; null when memory fails, with code 5
// registered under `function` unless it is null (for callers to whom the record is optional).
inline SumoPrivate *private_of(Sumo *sumo, const char *function)
{
    if (sumo->internal == nullptr) {
        sumo->internal = new (std::nothrow) SumoPrivate;
        if (sumo->internal == nullptr && function != nullptr)
            PLX_ERR_START_AS(function, PLX_ERROR_MALLOC_FAILED, "", int64_t(sizeof(SumoPrivate)));
    }
    return sumo->internal;
}
// Frees the private record and all it owns (vSumoFree).
void private_free(Sumo *sumo);

// Attaches the pairs to the Sumo, replacing any attached before; they travel with pSumoCopy
// and go with the Sumo. Fails, registering under `function`, with code 7 beyond
// kMaxFusedPairs and code 5 when memory fails.
inline bool attach_fused_kernels(Sumo *sumo, const FusedPair *pairs, uint32_t n, const char *function)
{
    if (n > kMaxFusedPairs) {
        PLX_ERR_START_AS(function, PLX_ERROR_INCOMPATIBLE, "too many fused kernels", n);
        return false;
    }
    SumoPrivate *p = private_of(sumo, function);
    if (p == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) p->kernels[i] = pairs[i];
    p->n_kernels = n;
    return true;
}

// The kernel attached to this Sumo for h, or null.
inline FusedHKernel fused_h(const Sumo *sumo, SumoHFunction h)
{
    const SumoPrivate *p = sumo->internal;
    if (p == nullptr) return nullptr;
    for (uint32_t i = 0; i < p->n_kernels; ++i)
        if (p->kernels[i].h == h) return p->kernels[i].kernel;
    return nullptr;
}

}  // namespace sumo

#endif
