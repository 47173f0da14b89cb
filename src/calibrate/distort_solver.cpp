// The distortion solver's model: forming and freeing it, its line, crossing and position
// states, and its two observations (a point on a line, a line through a crossing).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "calibrate/calibrate_internal.hpp"
#include "pellux/detail/util.hpp"

namespace plano::lens {

// Registers an error and returns false for a null solver or for a mode other than the two known
// ones; callers return their own failure on false.
bool check_solver(const DistortSolver *solver, const char *function)
{
    if (solver == nullptr) return fail(function, PLX_ERROR_ILLEGAL_ARGUMENT, "null solver");
    if (solver->mode != DISTORT_MODE_STRAIGHTEN_LINES && solver->mode != DISTORT_MODE_ENFORCE_GRID)
        return fail(function, PLX_ERROR_ILLEGAL_TYPE, "unknown mode", solver->mode);
    return true;
}

// Copies the camera's current estimate out of the camera state; a failed read is passed on under
// the given function's name.
bool current_camera(const DistortSolver *solver, Plx_Camera *camera, const char *function)
{
    if (!bSumoCameraRead(solver->camera_state, camera)) return pass(function);
    return true;
}

}  // namespace plano::lens

using namespace plano::lens;

namespace {

// l . p for a line state and a crossing state.
Plx_Bool line_crossing_h(Sumo *, SumoWorkspace *, SumoStateVector **states, uint32_t n_states, const SumoVector *z,
                         Plx_Vector *h, Plx_Matrix **jacobians)
{
    // Expects exactly the line and the crossing and one scalar residual. Errors carry the public
    // function's name, since this callback has none of its own.
    if (n_states != 2 || z->v.rows != 1 || h->rows != 1)
        return fail("bDistortLineIntersectPoint", PLX_ERROR_INCOMPATIBLE, "line and crossing constraint", n_states);
    Plx_Vector3 l, p;
    if (!bSumoLine2DHRead(states[0], &l) || !bSumoPoint2DHRead(states[1], &p)) return pass("bDistortLineIntersectPoint");
    // The homogeneous product is zero exactly when the crossing lies on the line. With the
    // measured value 0 set by bDistortLineIntersectPoint, l . p is the residual itself.
    h->data[0] = l.x * p.x + l.y * p.y + l.z * p.z;
    if (jacobians != nullptr) {
        // d(l . p)/dl is p and d(l . p)/dp is l. Each goes to the fill routine of its own state's
        // parametrisation, and only for the Jacobians that were asked for.
        const double dl[3] = {p.x, p.y, p.z}, dp[3] = {l.x, l.y, l.z};
        if ((jacobians[0] != nullptr && !bSumoLine2DHFillJacobian1(jacobians[0], dl, 1.0, states[0]->x.type)) ||
            (jacobians[1] != nullptr && !bSumoPoint2DHFillJacobian1(jacobians[1], dp, 1.0, states[1]->x.type)))
            return pass("bDistortLineIntersectPoint");
    }
    return PLX_TRUE;
}

// A new uninitialised state of the solver's own kind in the branch; null after registering.
SumoStateVector *new_state(DistortSolver *solver, SumoBranch *branch, int32_t type, uint32_t label,
                           const ThreadHostInterface *host, const char *function)
{
    // A position holds one scalar, which bDistortPointOnLineH reads as lambda, the distance along
    // the line. Every other type, lines and crossings alike, gets three homogeneous coordinates.
    const uint32_t n = type == DISTORT_TYPE_POSITION ? 1 : 3;
    SumoStateVector *s = pSumoStateVectorNew(&solver->sumo, branch, n, nullptr, host);
    if (s == nullptr) {
        pass(function);
        return nullptr;
    }
    // Type and label are set only after creation succeeded; the label is stored as int32_t.
    s->x.type = type;
    s->x.label = int32_t(label);
    return s;
}

// Takes back a state made by new_state that nothing refers to yet: uninitialised and without
// observations, its removal cannot fail, and the caller's failure record stays in the trace.
void remove_new_state(DistortSolver *solver, SumoStateVector *state, const ThreadHostInterface *host)
{
    // Without a workspace the state is left in place.
    SumoWorkspace ws;
    if (pSumoWorkspaceForm(&ws) == nullptr) return;
    bSumoStateDelete(&solver->sumo, &ws, state, host);
    vSumoWorkspaceFree(&ws);
}

}  // namespace

namespace plano::lens {

// Recognises the observations that bDistortLineIntersectPoint adds, in plain or robust form, by
// their callback and their two states.
bool is_line_crossing(const SumoObs *o)
{
    return (o->kind == SUMO_OBS_H || o->kind == SUMO_OBS_H_ROBUST) && o->func.h == line_crossing_h && o->n_states == 2;
}

}  // namespace plano::lens

extern "C" {

// Uses the caller's storage when solver is given, else allocates it. Either way the struct is
// zeroed first, so grid_homography stays null outside enforce-grid mode. On any failure after
// pSumoForm the whole model is freed again and allocated storage is released; caller storage is
// not freed.
PLANO_API DistortSolver *pDistortForm(const Plx_Camera *camera, int32_t mode, uint32_t camera_type,
                                      DistortSolver *solver, const ThreadHostInterface *host)
{
    if (camera == nullptr) {
        fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null camera");
        return nullptr;
    }
    if (mode != DISTORT_MODE_STRAIGHTEN_LINES && mode != DISTORT_MODE_ENFORCE_GRID) {
        fail(__func__, PLX_ERROR_ILLEGAL_TYPE, "unknown mode", mode);
        return nullptr;
    }
    const bool owned = solver == nullptr;
    if (owned) {
        solver = PLX_ALLOC(DistortSolver, 1);
        if (solver == nullptr) return nullptr;
    }
    std::memset(solver, 0, sizeof(*solver));
    solver->mode = mode;
    solver->camera = *camera;
    solver->iteration_limit = 50;
    Sumo *sumo = &solver->sumo;
    bool ok = pSumoForm(sumo, host) != nullptr;
    if (ok) {
        // Made in this order, the lines' branch hangs below the crossings' and is eliminated
        // first, each line after the positions of its points.
        solver->points_branch = pSumoBranchNewFromBranch(sumo, sumo->root);
        // Each step runs only if the one before it succeeded, so a null camera_state covers all
        // three failures.
        solver->lines_branch = solver->points_branch ? pSumoBranchNewFromBranch(sumo, solver->points_branch) : nullptr;
        solver->camera_state = solver->lines_branch
                                   ? pSumoCameraNew(sumo, sumo->root, camera, int32_t(camera_type), 0, host)
                                   : nullptr;
        ok = solver->camera_state != nullptr;
        // Only enforce-grid mode gets the nine-element grid homography, placed in the root like
        // the camera.
        if (ok && mode == DISTORT_MODE_ENFORCE_GRID) {
            solver->grid_homography = pSumoStateVectorNew(sumo, sumo->root, 9, nullptr, host);
            ok = solver->grid_homography != nullptr;
        }
        if (!ok) vSumoFree(sumo, host);
    }
    if (!ok) {
        if (owned) std::free(solver);
        pass(__func__);
        return nullptr;
    }
    // Set only on success, so vDistortFree frees the struct only when pDistortForm allocated it.
    solver->owned = owned ? 1u : 0u;
    return solver;
}

// A null solver is ignored. For any other solver the model is freed, but the struct only if owned,
// so a caller's storage stays the caller's to release.
PLANO_API void vDistortFree(DistortSolver *solver, const ThreadHostInterface *host)
{
    if (solver == nullptr) return;
    vSumoFree(&solver->sumo, host);
    if (solver->owned) std::free(solver);
}

// Each line gets its own sub-branch, where pDistortLineObsPoint puts the positions of the line's
// points. If that sub-branch cannot be made, the fresh line is removed again, so no line is left
// without one.
PLANO_API SumoStateVector *pDistortLineNew(DistortSolver *solver, uint32_t label, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return nullptr;
    SumoStateVector *line = new_state(solver, solver->lines_branch, DISTORT_TYPE_LINE, label, host, __func__);
    if (line != nullptr && pSumoBranchNewFromState(&solver->sumo, line) == nullptr) {
        remove_new_state(solver, line, host);
        pass(__func__);
        return nullptr;
    }
    return line;
}

// Crossings sit in the points branch and need no sub-branch; they are tied to lines only through
// bDistortLineIntersectPoint.
PLANO_API SumoStateVector *pDistortPointNew(DistortSolver *solver, uint32_t label, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return nullptr;
    return new_state(solver, solver->points_branch, DISTORT_TYPE_CROSSING, label, host, __func__);
}

PLANO_API SumoObs *pDistortLineObsPoint(DistortSolver *solver, Plx_MemoryStack *ms, SumoStateVector *line, double x,
                                        double y, double sigma, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return nullptr;
    // A line is known by sitting in this solver's lines branch with a sub-branch, as
    // pDistortLineNew makes it.
    if (line == nullptr || line->branch != solver->lines_branch || line->sub_branch == nullptr) {
        fail(__func__, PLX_ERROR_INCOMPATIBLE, "not a line of this solver");
        return nullptr;
    }
    // The last test also rejects sigmas whose square underflows: sigma 1e-200 squares to 0 and
    // gives an infinite information. A NaN sigma fails sigma > 0.
    if (!std::isfinite(x) || !std::isfinite(y) || !(sigma > 0.0) || !std::isfinite(1.0 / (sigma * sigma))) {
        fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "point or sigma out of range");
        return nullptr;
    }
    Sumo *sumo = &solver->sumo;
    // Every observed point adds its own unlabelled position state in the line's sub-branch.
    SumoStateVector *position = new_state(solver, line->sub_branch, DISTORT_TYPE_POSITION, SUMO_UNSET_LABEL, host, __func__);
    if (position == nullptr) return nullptr;
    double zv[2] = {x, y}, info = 1.0 / (sigma * sigma);
    Plx_Vector z;
    Plx_SquMatrix Ni;
    plx_vec_form_data(&z, 2, zv);
    // The information 1/sigma^2 applies equally to both pixel axes, as a scaled identity.
    plx_squmat_form_data(&Ni, PLX_SQUMAT_SCALED_IDENTITY, 2, &info);
    SumoStateVector *states[4] = {solver->camera_state, line, position, solver->grid_homography};
    // Straighten-lines mode passes only the first three states, leaving out the homography slot,
    // which is null there.
    const uint32_t n = solver->mode == DISTORT_MODE_ENFORCE_GRID ? 4 : 3;
    SumoObs *obs = pSumoObsH(sumo, &z, &Ni, bDistortPointOnLineH, ms, states, n);
    if (obs == nullptr) {
        // The position just made is taken back, so that no state is left without its observation.
        remove_new_state(solver, position, host);
        pass(__func__);
        return nullptr;
    }
    obs->numeric_jacobians = 1;
    return obs;
}

// Prediction q = -c (a, b) / r^2 + lambda (b, -a) / r in the line's plane (grid coordinates
// in mode 1, mapped by the grid homography), projected through the camera.
PLANO_API Plx_Bool bDistortPointOnLineH(Sumo *sumo, SumoWorkspace *workspace, SumoStateVector **states,
                                        uint32_t n_states, const SumoVector *z, Plx_Vector *h, Plx_Matrix **jacobians)
{
    (void)sumo;
    (void)workspace;
    if (states == nullptr || z == nullptr || h == nullptr)
        return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null argument");
    // The position must be a single scalar and the measurement two pixels. Three states mean
    // straighten-lines mode; a fourth adds the grid homography.
    if ((n_states != 3 && n_states != 4) || z->v.rows != 2 || h->rows != 2 || states[2] == nullptr ||
        states[2]->x.v.rows != 1)
        return fail(__func__, PLX_ERROR_INCOMPATIBLE, "point-on-line observation", n_states);
    Plx_Vector3 l;
    if (!bSumoLine2DHRead(states[1], &l)) return pass(__func__);
    const double a = l.x, b = l.y, c = l.z, r2 = a * a + b * b;
    // With a = b = 0, or a NaN, there is no direction to move along, and the divisions by r2 and r
    // below would fail.
    if (!(r2 > 0.0)) return fail(__func__, PLX_ERROR_DIVISION_BY_ZERO, "line without a direction");
    const double r = std::sqrt(r2), lambda = states[2]->x.v.data[0];
    // q is the foot of the perpendicular from the origin, -c (a, b) / r^2, moved lambda along the
    // unit direction (b, -a) / r. For the line x - 2 = 0 (a 1, b 0, c -2) and lambda 3, q = (2,
    // -3).
    const double q[3] = {-c * a / r2 + lambda * b / r, -c * b / r2 - lambda * a / r, 1.0};
    Plx_Matrix33 H;
    const bool grid = n_states == 4;
    if (grid && !bSumoHomog33Read(states[3], &H)) return pass(__func__);
    // q is lifted to homogeneous P with w 1; in grid mode P becomes H q, so the camera projects
    // the mapped point.
    Plx_Vector3 P = {q[0], q[1], 1.0};
    if (grid) {
        const Plx_Vector3 g = P;
        plx_mat33_multv3_s(&H, &g, &P);
    }
    const bool want = jacobians != nullptr;
    Plx_Vector3 pixel;
    double jp_data[6], js_data[12];
    Plx_Matrix Jp, Js;
    plx_mat_form_data(&Jp, 2, 3, jp_data);
    plx_mat_form_data(&Js, 2, 6, js_data);
    // The point Jacobian Jp is requested whenever any Jacobian is wanted, since every chain rule
    // below runs through it. The 2x6 camera Jacobian is requested only when the camera's own slot
    // asks for it.
    const bool want_camera = want && jacobians[0] != nullptr;
    if (!bSumoCameraProjectPoint(states[0], &P, &pixel, want ? &Jp : nullptr, want_camera ? &Js : nullptr))
        return pass(__func__);
    h->data[0] = pixel.x;
    h->data[1] = pixel.y;
    if (!want) return PLX_TRUE;

    // d(pixel)/dq: the point Jacobian through the homography's first two columns.
    double dq[2][2];
    // Multiplies Jp (2x3) by the first two columns of H, or of the identity without a grid. q's
    // third coordinate is the constant 1, so it has no derivative.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += jp_data[i * 3 + k] * (grid ? H.m[k][j] : (k == j ? 1.0 : 0.0));
            dq[i][j] = s;
        }
    bool ok = true;
    // The caller's matrix is resized to 2 rows by Js's width before the copy.
    if (want_camera) ok = plx_mat_resize(jacobians[0], 2, Js.cols) && plx_mat_copy(&Js, jacobians[0]);
    if (ok && jacobians[1] != nullptr) {
        // dq/d(a, b, c), column by column.
        const double r3 = r2 * r, r4 = r2 * r2;
        const double dqa[2] = {-c * (r2 - 2 * a * a) / r4 - lambda * a * b / r3,
                               2 * c * a * b / r4 - lambda * b * b / r3};
        const double dqb[2] = {2 * c * a * b / r4 + lambda * a * a / r3,
                               -c * (r2 - 2 * b * b) / r4 + lambda * a * b / r3};
        const double dqc[2] = {-a / r2, -b / r2};
        double d[6];
        // Chain rule: d(pixel)/d(a, b, c) is dq times these three columns, stored row-major as 2x3
        // for the line's fill routine.
        for (int i = 0; i < 2; ++i) {
            d[i * 3 + 0] = dq[i][0] * dqa[0] + dq[i][1] * dqa[1];
            d[i * 3 + 1] = dq[i][0] * dqb[0] + dq[i][1] * dqb[1];
            d[i * 3 + 2] = dq[i][0] * dqc[0] + dq[i][1] * dqc[1];
        }
        ok = bSumoLine2DHFillJacobian2(jacobians[1], d, 1.0, states[1]->x.type) != 0;
    }
    // dq/dlambda is (b, -a) / r, so the 2x1 position Jacobian is dq applied to that direction.
    if (ok && jacobians[2] != nullptr) {
        ok = plx_mat_resize(jacobians[2], 2, 1) != 0;
        if (ok)
            for (int i = 0; i < 2; ++i) jacobians[2]->data[i] = (dq[i][0] * b - dq[i][1] * a) / r;
    }
    if (ok && grid && jacobians[3] != nullptr) {
        // P_k = sum_j H_kj q_j: d(pixel_i)/dH_kj = Jp_ik q_j.
        double d[18];
        // Stored row-major as 2x9 with entry k*3 + j for H_kj; q[2] = 1 gives the third column.
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j) d[i * 9 + k * 3 + j] = jp_data[i * 3 + k] * q[j];
        ok = bSumoHomog33FillJacobian2(jacobians[3], d, 1.0, states[3]->x.type) != 0;
    }
    // Any failed resize, copy or fill is passed on as a failure.
    return ok ? PLX_TRUE : pass(__func__);
}

// Adds a scalar observation with measured value 0 and unit information, so l . p itself is the
// residual. The line and crossing must come from this solver's lines and points branches. No
// memory stack is given and the observation is not returned; is_line_crossing recognises it later.
PLANO_API Plx_Bool bDistortLineIntersectPoint(DistortSolver *solver, SumoStateVector *line, SumoStateVector *crossing,
                                              const ThreadHostInterface *host)
{
    (void)host;
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    if (line == nullptr || crossing == nullptr || line->branch != solver->lines_branch ||
        crossing->branch != solver->points_branch)
        return fail(__func__, PLX_ERROR_INCOMPATIBLE, "not a line and a crossing of this solver");
    double zero = 0.0, one = 1.0;
    Plx_Vector z;
    Plx_SquMatrix Ni;
    plx_vec_form_data(&z, 1, &zero);
    plx_squmat_form_data(&Ni, PLX_SQUMAT_SCALED_IDENTITY, 1, &one);
    SumoStateVector *states[2] = {line, crossing};
    if (pSumoObsH(&solver->sumo, &z, &Ni, line_crossing_h, nullptr, states, 2) == nullptr) return pass(__func__);
    return PLX_TRUE;
}

}  // extern "C"
