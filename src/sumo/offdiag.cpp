// Off-diagonal information blocks: one per pair of states that share an observation (or
// that elimination filled in), kept in the row state's list by column index and in the
// column state's list by row index.
#include <cstdlib>

#include "sumo/sumo_internal.hpp"

using namespace sumo;

namespace {

// Creates, finds, unlinks and frees off-diagonal information blocks. Each SumoOffdiag sits in two
// doubly linked lists at once: its row state's row_blocks through row_prev/row_next, and its
// column state's col_blocks through col_prev/col_next. bSumoOffdiagSearchGen finds a block between
// two states and, on request, makes one with pSumoOffdiagNew and links it at the sorted places.
// create_obs_blocks makes sure each pair of an observation's states in range has a block, and
// create_blocks_scope and the two public Create functions apply it over a branch or a run of
// states after ensure_indices has made indices valid. A state is in range when it is active, has
// nonzero dimension, and its index lies in [first, last] or first is kAll.
bool pair_in(const SumoStateVector *s, uint32_t first, uint32_t last)
{
    return is_active(s) && dim(s) > 0 && (first == kAll || (s->index >= first && s->index <= last));
}

}  // namespace

namespace sumo {

bool create_obs_blocks(Sumo *sumo, const SumoObs *obs, uint32_t first, uint32_t last)
{
    // Each unordered pair is visited once (j > i); which state becomes the row is left to
    // block_between.
    for (uint32_t i = 0; i < obs->n_states; ++i) {
        SumoStateVector *a = obs->states[i];
        if (a == nullptr || !pair_in(a, first, last)) continue;
        for (uint32_t j = i + 1; j < obs->n_states; ++j) {
            SumoStateVector *b = obs->states[j];
            if (b == nullptr || !pair_in(b, first, last)) continue;
            SumoOffdiag *blk;
            bool a_row;
            // The block is created if missing and its pointer is not needed here; only failure
            // matters.
            if (!block_between(sumo, a, b, true, &blk, &a_row)) return false;
        }
    }
    return true;
}

bool create_blocks_scope(Sumo *sumo, const Scope &scope, uint32_t first, uint32_t last)
{
    // Ranges and block order both depend on state indices, so they are refreshed first.
    if (!ensure_indices(sumo)) return false;
    // For the whole model, each active observation is visited once straight from the model's list,
    // with no state walk.
    if (first == kAll && scope.branch == sumo->root) {
        for (SumoObs *o = sumo->obs_active; o != nullptr; o = o->next)
            if (obs_all_initialised(o) && !create_obs_blocks(sumo, o, kAll, kAll)) return false;
        return true;
    }
    return scope.walk([&](SumoStateVector *s) {
        // States outside [first, last] are skipped, but the walk continues.
        if (!is_active(s) || (first != kAll && (s->index < first || s->index > last))) return true;
        // An observation belongs to one chain per state, so its next link is taken from the slot
        // that s occupies in it.
        for (SumoObs *o = s->obs_active; o != nullptr; o = o->next_in_state[slot_of(o, s)])
            if (obs_all_initialised(o) && obs_lowest_in_range(o, s, first) &&
                !create_obs_blocks(sumo, o, first, last))
                return false;
        return true;
    });
}

}  // namespace sumo

extern "C" {

PLANO_API SumoOffdiag *pSumoOffdiagNew(Sumo *sumo, SumoStateVector *row, SumoStateVector *col,
                                       SumoOffdiag *row_prev, SumoOffdiag *row_next, SumoOffdiag *col_prev,
                                       SumoOffdiag *col_next)
{
    if (sumo == nullptr || row == nullptr || col == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return nullptr;
    }
    // Each block is dim(row) x dim(col), and T accumulators are made when threading is on.
    const uint32_t r = dim(row), c = dim(col), T = sumo->n_threads;
    auto *blk = PLX_ALLOC(SumoOffdiag, 1);
    if (blk == nullptr) return nullptr;
    std::memset(blk, 0, sizeof(*blk));
    // M, M_work and M_cov all have the same r x c shape.
    bool ok = form_mat(&blk->M, r, c, nullptr, __func__) && form_mat(&blk->M_work, r, c, nullptr, __func__) &&
              form_mat(&blk->M_cov, r, c, nullptr, __func__);
    if (ok && T > 0) {
        // Each job's accumulator starts on its own cache line: jobs add into the same blocks
        // at the same time.
        constexpr std::size_t kLine = 64 / sizeof(double);
        // Rounds the element count up to a multiple of 8 doubles (64 bytes): a 3x5 block gives 15,
        // rounded to 16, so each job's matrix starts 128 bytes after the previous one. Because
        // each is a multiple of 8, the total size passed to aligned_alloc is a multiple of 64.
        const std::size_t each = (std::size_t(r) * c + kLine - 1) / kLine * kLine;
        blk->thread_blocks = static_cast<Plx_Matrix *>(alloc_zero(nullptr, sizeof(Plx_Matrix) * T, __func__));
        auto *data = blk->thread_blocks != nullptr && each > 0
                         ? static_cast<double *>(std::aligned_alloc(64, sizeof(double) * each * T))
                         : nullptr;
        if (data != nullptr) std::memset(data, 0, sizeof(double) * each * T);
        // A zero-dimension block needs no buffer, so its thread matrices are formed with null
        // data.
        if (data == nullptr && each == 0 && blk->thread_blocks != nullptr) {
            for (uint32_t t = 0; t < T; ++t) plx_mat_form_data(&blk->thread_blocks[t], r, c, nullptr);
        } else if (data == nullptr) {
            std::free(blk->thread_blocks);
            blk->thread_blocks = nullptr;
            ok = false;
        } else {
            for (uint32_t t = 0; t < T; ++t) plx_mat_form_data(&blk->thread_blocks[t], r, c, data + each * t);
        }
    }
    if (!ok) {
        plx_err_flush_trace();
        // The reported size counts the three matrices plus T accumulators.
        PLX_ERR_START(PLX_ERROR_MALLOC_FAILED, "matrix block", int64_t(sizeof(double) * r * c * (3 + T)));
        free_block(blk);
        return nullptr;
    }
    blk->row = row;
    blk->col = col;
    blk->row_prev = row_prev;
    blk->row_next = row_next;
    blk->col_prev = col_prev;
    blk->col_next = col_next;
    // The block becomes a list head only when it has no predecessor and its successor is the
    // current head, including both being null on an empty list; otherwise it is only spliced
    // between its given neighbours.
    if (row_prev != nullptr) row_prev->row_next = blk;
    else if (row_next == row->row_blocks) row->row_blocks = blk;
    if (row_next != nullptr) row_next->row_prev = blk;
    if (col_prev != nullptr) col_prev->col_next = blk;
    else if (col_next == col->col_blocks) col->col_blocks = blk;
    if (col_next != nullptr) col_next->col_prev = blk;
    return blk;
}

PLANO_API Plx_Bool bSumoOffdiagSearchGen(Sumo *sumo, SumoStateVector *row, SumoStateVector *col, uint32_t create,
                                         SumoOffdiag *existing, SumoOffdiag *hint, SumoOffdiag **out)
{
    if (sumo == nullptr || row == nullptr || col == nullptr || out == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return PLX_FALSE;
    }
    *out = nullptr;
    // The column list is ordered by row index: walk from the hint towards the row's index.
    // The row's own list is walked beside it, a step each: a state that many observations
    // share (a camera) has a long list, its partners short ones, and either list holds the
    // block. A block met in the row list counts only when it is linked in the column list too
    // (eliminated states keep blocks in their row list alone), so the answer is the column
    // walk's, found in as many steps as the shorter list takes.
    SumoOffdiag *k = (hint != nullptr && hint->col == col) ? hint : col->col_blocks;
    // If the start block's row index is above the target, the walk goes down through col_prev;
    // otherwise it goes up through col_next. It stops once it passes the target index.
    const bool down = k != nullptr && k->row->index > row->index;
    SumoOffdiag *r = row->row_blocks;
    while (k != nullptr && (down ? k->row->index >= row->index : k->row->index <= row->index)) {
        if (k->row == row) {
            *out = k;
            return PLX_TRUE;
        }
        k = down ? k->col_prev : k->col_next;
        if (r == nullptr) continue;
        // The row list's block is accepted only if it is also in the column list, that is, it has
        // a col_prev or is the column's head.
        if (r->col == col && (r->col_prev != nullptr || col->col_blocks == r)) {
            *out = r;
            return PLX_TRUE;
        }
        // The row list is ordered by column index, so once a block's column index passes col, the
        // rest of the row list cannot hold the block and the row walk stops.
        r = r->col->index > col->index ? nullptr : r->row_next;
    }
    // Not found without create, or with a zero-dimension state, still returns true, with *out left
    // null.
    if (!create || dim(row) == 0 || dim(col) == 0) return PLX_TRUE;
    // A caller-supplied block is reused: it is relabelled to this row and column and linked in
    // order.
    SumoOffdiag *blk = existing;
    if (blk == nullptr) {
        blk = pSumoOffdiagNew(sumo, row, col, nullptr, nullptr, nullptr, nullptr);
        if (blk == nullptr) {
            PLX_ERR_PASS();
            return PLX_FALSE;
        }
        // pSumoOffdiagNew put it at the heads; re-link at the sorted places.
        unlink_row(blk);
        unlink_col(blk);
    }
    blk->row = row;
    blk->col = col;
    link_row_sorted(blk);
    link_col_sorted(blk);
    *out = blk;
    return PLX_TRUE;
}

PLANO_API void vSumoOffdiagCutoffRow(SumoOffdiag *first)
{
    // Removes the blocks from their column lists only; the row list stays linked, so the row state
    // still reaches them.
    for (SumoOffdiag *k = first; k != nullptr; k = k->row_next) unlink_col(k);
}

PLANO_API void vSumoOffdiagCutoffCol(SumoOffdiag *first)
{
    for (SumoOffdiag *k = first; k != nullptr;) {
        // col_next is read before the block is unlinked from its row list.
        SumoOffdiag *next = k->col_next;
        unlink_row(k);
        k = next;
    }
}

PLANO_API void vSumoOffdiagFreeRow(Sumo *sumo, SumoOffdiag *first)
{
    (void)sumo;
    for (SumoOffdiag *k = first; k != nullptr;) {
        // The successor is read first because free_block releases the block.
        SumoOffdiag *next = k->row_next;
        free_block(k);
        k = next;
    }
}

PLANO_API void vSumoOffdiagFreeCol(Sumo *sumo, SumoOffdiag *first)
{
    (void)sumo;
    for (SumoOffdiag *k = first; k != nullptr;) {
        SumoOffdiag *next = k->col_next;
        free_block(k);
        k = next;
    }
}

PLANO_API Plx_Bool bSumoCreateOffdiagBlocksBranch(Sumo *sumo, SumoBranch *branch, uint32_t *first, uint32_t *last)
{
    if (sumo == nullptr || branch == nullptr || first == nullptr || last == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return PLX_FALSE;
    }
    if (!ensure_indices(sumo)) return PLX_FALSE;
    uint32_t f = kAll, l = kAll;
    // The root needs no limits: kAll stands for every index.
    if (branch != sumo->root && !bSumoGetIndexLimitsBranch(branch, &f, &l)) {
        PLX_ERR_PASS();
        return PLX_FALSE;
    }
    Scope scope;
    scope.branch = branch;
    // A non-root branch with no active state (f is kAll) gets no blocks, and the call still
    // succeeds.
    if (f != kAll || branch == sumo->root) {
        if (!create_blocks_scope(sumo, scope, f, l)) {
            PLX_ERR_PASS();
            return PLX_FALSE;
        }
    }
    // For the root, 0 to kAll is reported as the whole index span.
    if (branch == sumo->root) {
        *first = 0;
        *last = kAll;
    } else {
        *first = f;
        *last = l;
    }
    return PLX_TRUE;
}

PLANO_API Plx_Bool bSumoCreateOffdiagBlocksStateRange(Sumo *sumo, SumoStateVector *first_state,
                                                      SumoStateVector *last_state, uint32_t *first,
                                                      uint32_t *last)
{
    if (first == nullptr || last == nullptr) {
        PLX_ERR_START(PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return PLX_FALSE;
    }
    Scope scope;
    // open_run checks the two states and builds the scope the creation walks.
    if (!open_run(sumo, first_state, last_state, true, __func__, &scope)) return PLX_FALSE;
    uint32_t f, l;
    if (!bSumoGetIndexLimitsStateRange(first_state, last_state, &f, &l)) {
        PLX_ERR_PASS();
        return PLX_FALSE;
    }
    // A range whose first limit is kAll while its last is not has no active state and is an error.
    if (f == kAll && l != kAll) {
        PLX_ERR_START(PLX_ERROR_INCOMPATIBLE, "no active state in the range", 0);
        return PLX_FALSE;
    }
    // Blocks are created only when the range has an active state; the limits are reported either
    // way.
    if (f != kAll && !create_blocks_scope(sumo, scope, f, l)) {
        PLX_ERR_PASS();
        return PLX_FALSE;
    }
    *first = f;
    *last = l;
    return PLX_TRUE;
}

}  // extern "C"
