// The distortion solve: Levenberg-Marquardt with every observation plain, then again with
// every observation robust, so that points far off their lines stop pulling once the lines
// are nearly right.
#include "calibrate/calibrate_internal.hpp"

using namespace plano::lens;

namespace {

// Scales done/total to 0..99 with integer division, so 5 of 10 gives 49 and 10 of 10 gives 99.
// Nothing is reported without a host, without its progress callback, or when total is 0.
void report(const ThreadHostInterface *host, uint64_t done, uint64_t total)
{
    if (host != nullptr && host->progress != nullptr && total > 0)
        host->progress(host->callback_context, int32_t(99 * done / total));
}

// True only when a host with an interrupt callback is given and that callback returns nonzero.
bool interrupted(const ThreadHostInterface *host)
{
    return host != nullptr && host->interrupt != nullptr && host->interrupt(host->callback_context) != 0;
}

struct Stage {
    uint32_t iterations;  // at most
    double threshold;     // cost change (accepted) or cost (rejected) that ends the stage
    // Added to the iteration number for progress, so the second stage's reports continue from
    // where the first stage's count ends.
    uint64_t progress_base;
};

enum class StageEnd { done, interrupted, failed };

// Runs up to stage.iterations damped iterations over blocks first..last. After an accepted step
// the stage ends when the cost fell by less than the threshold, otherwise lambda is multiplied by
// factor. After a rejected step it ends when the residual is below the threshold, otherwise lambda
// is divided by factor. lambda is passed by reference, so the robust stage starts from the damping
// the plain stage reached. Zero iterations returns done at once.
StageEnd run_stage(DistortSolver *solver, const Stage &stage, double &lambda, double factor, uint32_t first,
                   uint32_t last, uint64_t total, const ThreadHostInterface *host)
{
    Sumo *sumo = &solver->sumo;
    for (uint32_t k = 1; k <= stage.iterations; ++k) {
        uint32_t accepted = 0;
        double reduction = 0.0;
        // The host's table is for progress only: the evaluation stays on this thread.
        if (!bSumoLevMarqIterationBranchGen(sumo, sumo->root, nullptr, 1, lambda, SUMO_DAMP_MULTIPLICATIVE, first,
                                            last, &accepted, &reduction, nullptr))
            return StageEnd::failed;
        bool stop;
        if (accepted) {
            stop = reduction < stage.threshold;
            if (!stop) lambda *= factor;
        } else {
            stop = sumo->residual < stage.threshold;
            if (!stop) lambda /= factor;
        }
        // Progress goes out before the interrupt check, so even the iteration that ends the stage
        // is counted.
        report(host, stage.progress_base + k, total);
        if (interrupted(host)) return StageEnd::interrupted;
        if (stop) break;
    }
    return StageEnd::done;
}

// Straighten-lines mode has no grid homography and yields the identity. Otherwise the estimate is
// read and negated if its determinant is negative: -G is the same projective map and, being 3x3,
// has a determinant of the opposite sign. H is written only on success.
bool homography_out(const DistortSolver *solver, Plx_Matrix33 *H, const char *function)
{
    if (solver->mode == DISTORT_MODE_STRAIGHTEN_LINES) {
        plx_mat33_ident_s(H);
        return true;
    }
    if (solver->grid_homography->status == SUMO_STATE_UNINITIALISED)
        return fail(function, PLX_ERROR_NOT_INITIALISED, "grid homography not initialised");
    Plx_Matrix33 G;
    if (!bSumoHomog33Read(solver->grid_homography, &G)) return pass(function);
    if (plx_mat33_det_s(&G) < 0.0) plx_mat33_scale_s(&G, -1.0, &G);
    *H = G;
    return true;
}

}  // namespace

extern "C" {

// Both stages share lambda, the off-diagonal blocks and one progress scale of first_count +
// second_count steps. An interrupt in either stage still returns true and still writes the
// homography, but skips the robust stage and the closing progress report.
PLANO_API Plx_Bool bDistortOptimise(DistortSolver *solver, uint32_t first_count, uint32_t second_count, double lambda,
                                    double lambda_factor, double s, double c, Plx_Matrix33 *homography,
                                    const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    // Written as negated comparisons so that a NaN in any of the four also fails.
    if (!(lambda >= 0.0) || !(lambda_factor > 0.0) || !(s > 0.0) || !(c >= 0.0))
        return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "damping or robust parameters out of range");
    Sumo *sumo = &solver->sumo;
    // Every active observation is made plain first, so the first stage weighs all residuals alike
    // even if an earlier call left them robust.
    for (SumoObs *o = sumo->obs_active; o != nullptr; o = o->next)
        if (!bSumoObs_DeRobustify(sumo, o)) return pass(__func__);
    uint32_t first = 0, last = 0;
    if (!bSumoCreateOffdiagBlocksBranch(sumo, sumo->root, &first, &last)) return pass(__func__);

    // A count of n allows n - 1 iterations (a count of 0 none).
    const uint64_t total = uint64_t(first_count) + second_count;
    const Stage plain{first_count > 0 ? first_count - 1 : 0, 0.1, 0};
    // With first_count 10 and second_count 5, the 9 plain iterations report up to 99*9/15 = 59,
    // then up to 4 robust ones report from 99*11/15 = 72 to 99*14/15 = 92.
    const Stage robust{second_count > 0 ? second_count - 1 : 0, 0.001, first_count};
    StageEnd end = run_stage(solver, plain, lambda, lambda_factor, first, last, total, host);
    if (end == StageEnd::done) {
        SumoWorkspace ws;
        if (pSumoWorkspaceForm(&ws) == nullptr) return pass(__func__);
        bool ok = true;
        for (SumoObs *o = sumo->obs_active; ok && o != nullptr; o = o->next)
            ok = bSumoObs_Robustify(sumo, &ws, o, s, c) != 0;
        vSumoWorkspaceFree(&ws);
        if (!ok) return pass(__func__);
        end = run_stage(solver, robust, lambda, lambda_factor, first, last, total, host);
    }
    if (end == StageEnd::failed) return pass(__func__);
    // Only a run that was not interrupted reports the final 99.
    if (end == StageEnd::done) report(host, 1, 1);
    if (homography != nullptr && !homography_out(solver, homography, __func__)) return PLX_FALSE;
    return PLX_TRUE;
}

}  // extern "C"
