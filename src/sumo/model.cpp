// The optimiser record: forming, freeing, deep copies, workspaces and SumoVectors.
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "sumo/fused_kernels.hpp"
#include "sumo/sumo_internal.hpp"

using namespace sumo;

namespace {

using StateMap = std::unordered_map<const SumoStateVector *, SumoStateVector *>;

// Creates, frees and deep-copies the optimiser record, its workspaces and SumoVectors. A copy runs
// through pSumoCopy: pSumoForm gives an empty record, bSumoBranchCopy duplicates the branch tree,
// and map_states walks the source and copied trees in step to pair each source state with its
// copy. copy_blocks and copy_obs use that map to rebuild off-diagonal blocks and observations on
// the copied states; kernels, IO registration lists and user data follow, and any failure frees
// the partial copy through vSumoFree. Each Form function either fills the caller's struct or
// allocates one and records this in `owned`, which the matching Free reads to decide whether to
// free the struct itself.
void map_states(const SumoBranch *src, const SumoBranch *dst, StateMap &map)
{
    if (src == nullptr || dst == nullptr) return;
    // States are paired by position in each branch's list, so the copied branch must list its
    // states in the source's order; if the lists differ in length, pairing stops at the shorter
    // one.
    for (const SumoStateVector *s = src->first, *d = dst->first; s != nullptr && d != nullptr;
         s = s->next, d = d->next) {
        map[s] = const_cast<SumoStateVector *>(d);
        // A state's own sub_branch is paired before the walk moves on, and the branch's `sub` link
        // is followed after the list ends.
        map_states(s->sub_branch, d->sub_branch, map);
    }
    map_states(src->sub, dst->sub, map);
}

// Rebuilds one observation of the source on the copied states.
bool copy_obs(Sumo *dst, const SumoObs *o, const StateMap &map, Plx_MemoryStack *ms)
{
    // Up to 64 state pointers fit on the stack; a longer observation uses a heap buffer that
    // HeapPtr releases on every return path.
    SumoStateVector *states[64];
    SumoStateVector **st = states;
    plx::HeapPtr<SumoStateVector *> heap;
    if (o->n_states > 64) {
        heap.reset(PLX_ALLOC(SumoStateVector *, o->n_states));
        if (!heap) return false;
        st = heap.get();
    }
    for (uint32_t i = 0; i < o->n_states; ++i) {
        // Null slots stay null, so each copied state keeps the slot position it had in the source
        // observation.
        if (o->states[i] == nullptr) {
            st[i] = nullptr;
            continue;
        }
        auto it = map.find(o->states[i]);
        // A state missing from the map was not reached by the branch walk, so the observation
        // cannot be rebuilt and the copy fails with PLX_ERROR_INCOMPATIBLE.
        if (it == map.end()) {
            PLX_ERR_START_AS("pSumoCopy", PLX_ERROR_INCOMPATIBLE, "observation on a state outside the branch tree", 0);
            return false;
        }
        st[i] = it->second;
    }
    // The kind picks one of four constructors: the H kinds take func.h and the others take func.F,
    // and only the robust kinds also pass variance_scaling and chi2_cutoff.
    const bool robust = o->kind == SUMO_OBS_H_ROBUST || o->kind == SUMO_OBS_F_ROBUST;
    SumoObs *c;
    if (o->kind == SUMO_OBS_H || o->kind == SUMO_OBS_H_ROBUST)
        c = robust ? pSumoObsHRobust(dst, &o->z.v, &o->N, o->func.h, o->variance_scaling, o->chi2_cutoff, ms, st,
                                     o->n_states)
                   : pSumoObsH(dst, &o->z.v, &o->N, o->func.h, ms, st, o->n_states);
    else
        c = robust ? pSumoObsFRobust(dst, &o->z.v, &o->N, o->func.F, o->variance_scaling, o->chi2_cutoff, ms, st,
                                     o->n_states)
                   : pSumoObsF(dst, &o->z.v, &o->N, o->func.F, ms, st, o->n_states);
    if (c == nullptr) return false;
    // bSumoVectorCopy also brings over the measurement's type, label and user data, which the
    // constructor call does not take.
    if (!bSumoVectorCopy(&o->z, &c->z)) return false;
    // The remaining per-observation settings are plain values set after construction, so they
    // override whatever the constructor chose.
    c->chi2_offset = o->chi2_offset;
    c->weight = o->weight;
    c->numeric_jacobians = o->numeric_jacobians;
    c->outlier = o->outlier;
    c->store_states = o->store_states;
    c->io_tag = o->io_tag;
    return true;
}

// Copies the fixed blocks between states of the source onto the copies.
bool copy_blocks(Sumo *dst, const StateMap &map)
{
    // For each mapped source state, each block in its row list whose column state is also mapped
    // is recreated between the two copies.
    for (const auto &[src, copy] : map) {
        for (SumoOffdiag *k = src->row_blocks; k != nullptr; k = k->row_next) {
            auto it = map.find(k->col);
            // Blocks that reach a state outside the map have no copy to link to and are skipped.
            if (it == map.end()) continue;
            SumoOffdiag *blk;
            bool copy_row;
            // block_between creates the block when needed and reports in copy_row whether the copy
            // of the source's row state is also the new block's row.
            if (!block_between(dst, copy, it->second, true, &blk, &copy_row)) return false;
            // A null block with a true result is skipped rather than treated as a failure.
            if (blk == nullptr) continue;
            if (copy_row) {
                // Same orientation: the rows*cols doubles are copied as they are.
                std::memcpy(blk->M.data, k->M.data, sizeof(double) * k->M.rows * k->M.cols);
            } else {
                // Opposite orientation: the copy holds the transpose, so source element (i, j) at
                // i*cols+j goes to j*rows+i; for a 2x3 source, element (0, 1) at index 1 lands at
                // index 2.
                for (uint32_t i = 0; i < k->M.rows; ++i)
                    for (uint32_t j = 0; j < k->M.cols; ++j)
                        blk->M.data[std::size_t(j) * k->M.rows + i] = k->M.data[std::size_t(i) * k->M.cols + j];
            }
        }
    }
    return true;
}

// The fused kernels attached to the source, onto its copy.
bool copy_kernels(const Sumo *source, Sumo *copy)
{
    // A source with no private part or no kernels needs nothing attached and counts as success.
    const SumoPrivate *p = source->internal;
    return p == nullptr || p->n_kernels == 0 || attach_fused_kernels(copy, p->kernels, p->n_kernels, "pSumoCopy");
}

// Copies a registration entry of type Entry byte for byte into a malloc'd block, so the std::free
// given to the list can release it; returns null if allocation fails.
template <class Entry>
void *copy_io_entry(const void *entry)
{
    void *c = std::malloc(sizeof(Entry));
    if (c != nullptr) std::memcpy(c, entry, sizeof(Entry));
    return c;
}

}  // namespace

namespace sumo {

// Drops the build cache while `internal` still exists, then deletes the private part and clears
// the pointer.
void private_free(Sumo *sumo)
{
    build_cache_drop(sumo);
    delete sumo->internal;
    sumo->internal = nullptr;
}

}  // namespace sumo

extern "C" {

// With a null sumo the record is allocated here and marked owned; otherwise the caller's struct is
// reused.
PLANO_API Sumo *pSumoForm(Sumo *sumo, const ThreadHostInterface *host)
{
    bool owned = false;
    if (sumo == nullptr) {
        sumo = PLX_ALLOC(Sumo, 1);
        if (sumo == nullptr) return nullptr;
        owned = true;
    }
    // Every field is zeroed, so anything a reused struct held before is dropped without being
    // freed.
    std::memset(sumo, 0, sizeof(*sumo));
    sumo->root = pSumoBranchRoot();
    if (sumo->root == nullptr) {
        PLX_ERR_PASS();
        // Only a record allocated here is released; a caller's struct is left zeroed.
        if (owned) std::free(sumo);
        return nullptr;
    }
    sumo->owned = owned ? 1u : 0u;
    // A new record starts with valid indices and marked as modified.
    sumo->indices_valid = 1;
    sumo->modified = 1;
    // Without a host thread_count callback the count is 0, which the cost code treats as one job
    // run without a host.
    sumo->n_threads = (host != nullptr && host->thread_count != nullptr)
                          ? host->thread_count(host->thread_count_context)
                          : 0u;
    return sumo;
}

PLANO_API void vSumoFree(Sumo *sumo, const ThreadHostInterface *host)
{
    if (sumo == nullptr) return;
    // The IO lists hold malloc'd entries (see copy_io_entry), so std::free releases each entry.
    if (sumo->state_io != nullptr) plx_list_free(sumo->state_io, std::free);
    if (sumo->obs_io != nullptr) plx_list_free(sumo->obs_io, std::free);
    sumo->state_io = sumo->obs_io = nullptr;
    // User data is released only when both a free function and data are present; data without a
    // free function is not freed here.
    if (sumo->user_free != nullptr && sumo->user_data != nullptr) sumo->user_free(sumo->user_data);
    sumo->user_data = nullptr;
    vSumoStateVectorListFree(sumo, sumo->elim_last, host);
    sumo->elim_last = sumo->elim_first = nullptr;
    vSumoBranchFree(sumo, sumo->root, host);
    sumo->root = nullptr;
    vSumoObsListFree(sumo->obs_active);
    vSumoObsListFree(sumo->obs_eliminated);
    sumo->obs_active = sumo->obs_eliminated = nullptr;
    free_job_workspaces(sumo);
    private_free(sumo);
    // `owned` is read last, after every member has been released, because freeing the struct ends
    // access to it.
    if (sumo->owned) std::free(sumo);
}

// Same ownership rule as pSumoForm: a struct allocated here is marked owned, a caller's struct is
// zeroed and reused.
PLANO_API SumoWorkspace *pSumoWorkspaceForm(SumoWorkspace *workspace)
{
    bool owned = false;
    if (workspace == nullptr) {
        workspace = PLX_ALLOC(SumoWorkspace, 1);
        if (workspace == nullptr) return nullptr;
        owned = true;
    }
    std::memset(workspace, 0, sizeof(*workspace));
    workspace->owned = owned ? 1u : 0u;
    return workspace;
}

PLANO_API void vSumoWorkspaceFree(SumoWorkspace *workspace)
{
    if (workspace == nullptr) return;
    // Each of the `capacity` slots holds a jacobian and an nj matrix that must be freed before
    // their arrays.
    for (uint32_t i = 0; i < workspace->capacity; ++i) {
        plx_mat_free(&workspace->jacobians[i]);
        plx_mat_free(&workspace->nj[i]);
    }
    std::free(workspace->jacobians);
    std::free(workspace->nj);
    std::free(workspace->jacobian_ptrs);
    plx_vec_free(&workspace->residual);
    plx_mat_free(&workspace->Fz);
    plx_vec_free(&workspace->h);
    plx_squmat_free(&workspace->N_eff);
    plx_mat_free(&workspace->mat);
    plx_squmat_free(&workspace->squ);
    plx_vec_free(&workspace->vec);
    // `owned` is saved before the memset, which would otherwise clear it.
    const bool owned = workspace->owned != 0;
    std::memset(workspace, 0, sizeof(*workspace));
    if (owned) std::free(workspace);
}

PLANO_API Sumo *pSumoCopy(const Sumo *source, Sumo *dest, Plx_MemoryStack *ms, const ThreadHostInterface *host)
{
    if (source == nullptr || source->root == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return nullptr;
    }
    // Data with a free function but no copy function cannot be duplicated, and sharing the pointer
    // would let both records free it.
    if (source->user_data != nullptr && source->user_free != nullptr && source->user_copy == nullptr) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "user data without a copy function", 0);
        return nullptr;
    }
    Sumo *c = pSumoForm(dest, host);
    if (c == nullptr) {
        PLX_ERR_PASS();
        return nullptr;
    }
    // The copy keeps the source's thread count, so per-thread accumulators match its jobs.
    c->n_threads = host != nullptr ? c->n_threads : source->n_threads;
    bool ok = false;
    try {
        StateMap map;
        ok = bSumoBranchCopy(c, c->root, source->root, ms, host) != 0;
        if (ok) {
            // The map is built only after the branch copy succeeds, since it pairs states of the
            // two finished trees.
            map_states(source->root, c->root, map);
            // Indices are assigned before blocks are copied, since block lists are ordered by
            // state index.
            ok = bSumoSetStateIndices(c) && copy_blocks(c, map);
        }
        if (ok) {
            // The walk starts at the last element of obs_active and follows prev links back to the
            // head.
            const SumoObs *oldest = source->obs_active;
            while (oldest != nullptr && oldest->next != nullptr) oldest = oldest->next;
            for (const SumoObs *o = oldest; ok && o != nullptr; o = o->prev) ok = copy_obs(c, o, map, ms);
        }
    } catch (const std::bad_alloc &) {
        PLX_ERR_START(PLX_ERROR_MALLOC_FAILED, "state map", 0);
        ok = false;
    }
    ok = ok && copy_kernels(source, c);
    if (ok && source->obs_io != nullptr) {
        // Each registration entry is duplicated with copy_io_entry; a null list means the copy
        // failed.
        c->obs_io = plx_list_copy(source->obs_io, nullptr, copy_io_entry<SumoObsIORegistration>, std::free);
        ok = c->obs_io != nullptr;
    }
    if (ok && source->state_io != nullptr) {
        c->state_io = plx_list_copy(source->state_io, nullptr, copy_io_entry<SumoStateIORegistration>, std::free);
        ok = c->state_io != nullptr;
    }
    if (ok) {
        c->io_header_read = source->io_header_read;
        c->io_header_write = source->io_header_write;
        c->io_header_arg = source->io_header_arg;
        c->user_free = source->user_free;
        c->user_copy = source->user_copy;
        // Data without a free function is shared by pointer; otherwise user_copy, known to be set
        // by the check above, gives the copy its own data.
        if (source->user_data != nullptr) {
            if (source->user_free == nullptr) {
                c->user_data = source->user_data;
            } else {
                c->user_data = source->user_copy(source->user_data);
                if (c->user_data == nullptr) {
                    PLX_ERR_START(PLX_ERROR_CALLEE, "user data copy failed", 0);
                    ok = false;
                }
            }
        }
    }
    if (!ok) {
        PLX_ERR_PASS();
        // vSumoFree releases everything built so far; a caller's dest struct is kept, since
        // pSumoForm did not mark it owned.
        vSumoFree(c, host);
        return nullptr;
    }
    c->modified = 1;
    return c;
}

// ---- vectors ----

PLANO_API SumoVector *pSumoVectorForm(SumoVector *vector, uint32_t size, Plx_MemoryStack *ms)
{
    bool owned = false;
    if (vector == nullptr) {
        // A struct taken from the memory stack is never marked owned, so vSumoVectorFree never
        // passes it to std::free.
        vector = static_cast<SumoVector *>(alloc_zero(ms, sizeof(SumoVector), __func__));
        if (vector == nullptr) return nullptr;
        owned = ms == nullptr;
    }
    std::memset(vector, 0, sizeof(*vector));
    if (!form_vec(&vector->v, size, ms, __func__)) {
        // On failure only a heap struct allocated here is freed.
        if (owned) std::free(vector);
        return nullptr;
    }
    // Type and label start as SUMO_UNSET_LABEL until a copy or the caller sets them.
    vector->type = SUMO_UNSET_LABEL;
    vector->label = SUMO_UNSET_LABEL;
    vector->owned = owned ? 1u : 0u;
    return vector;
}

PLANO_API Plx_Bool bSumoVectorCopy(const SumoVector *source, SumoVector *dest)
{
    if (source == nullptr || dest == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return PLX_FALSE;
    }
    // A self-copy returns at once, before the user data could be freed and then copied.
    if (source == dest) return PLX_TRUE;
    // The destination is not resized, so its size must already match the source.
    if (source->v.rows != dest->v.rows) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "vector sizes differ", int64_t(source->v.rows));
        return PLX_FALSE;
    }
    void *data = source->user_data;
    // Source user data is duplicated before dest's own is released, so a failed copy leaves dest
    // unchanged; data without a free function is shared by pointer.
    if (data != nullptr && source->user_free != nullptr) {
        if (source->user_copy == nullptr) {
            PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "user data without a copy function", 0);
            return PLX_FALSE;
        }
        data = source->user_copy(source->user_data);
        if (data == nullptr) {
            PLX_ERR_START(PLX_ERROR_CALLEE, "user data copy failed", 0);
            return PLX_FALSE;
        }
    }
    if (dest->user_free != nullptr && dest->user_data != nullptr) dest->user_free(dest->user_data);
    // Zero rows skips the memcpy.
    if (source->v.rows > 0) std::memcpy(dest->v.data, source->v.data, sizeof(double) * source->v.rows);
    dest->type = source->type;
    dest->label = source->label;
    dest->user_data = data;
    dest->user_free = source->user_free;
    dest->user_copy = source->user_copy;
    return PLX_TRUE;
}

PLANO_API SumoVector *pSumoVectorCopy(const SumoVector *source, SumoVector *dest, Plx_MemoryStack *ms)
{
    if (source == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return nullptr;
    }
    // The new vector is formed with the source's row count, so bSumoVectorCopy's size check
    // passes.
    SumoVector *c = pSumoVectorForm(dest, source->v.rows, ms);
    if (c == nullptr) {
        PLX_ERR_PASS();
        return nullptr;
    }
    if (!bSumoVectorCopy(source, c)) {
        PLX_ERR_PASS();
        // If the copy fails, the vector's storage is freed; a caller's dest struct stays in place
        // because it is not owned.
        vSumoVectorFree(c);
        return nullptr;
    }
    return c;
}

PLANO_API void vSumoVectorFree(SumoVector *vector)
{
    if (vector == nullptr) return;
    if (vector->user_free != nullptr && vector->user_data != nullptr) vector->user_free(vector->user_data);
    vector->user_data = nullptr;
    plx_vec_free(&vector->v);
    if (vector->owned) std::free(vector);
}

}  // extern "C"
