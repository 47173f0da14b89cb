// Starting values of the distortion solver: lines fitted to their back-projected points, the
// grid homography of a grid's two line families, the crossings and the point positions.
#include <algorithm>
#include <cmath>
#include <vector>

#include "calibrate/calibrate_internal.hpp"
#include "pellux/geometry.h"

using namespace plano::lens;

namespace {

// Any status other than SUMO_STATE_UNINITIALISED counts, and the init routines use it to skip
// lines that have no estimate yet.
bool initialised(const SumoStateVector *s) { return s->status != SUMO_STATE_UNINITIALISED; }

// Information weight of an observation's first coordinate.
double weight_of(const SumoObs *o)
{
    // The scaled-identity form is read straight from data[0]; any other storage goes through
    // plx_squmat_get for element (0, 0).
    return o->N.type == PLX_SQUMAT_SCALED_IDENTITY ? o->N.data[0] : plx_squmat_get(&o->N, 0, 0);
}

// A line state with the line fitted to its back-projected points: l is (a, b, c) for a x + b y + c
// = 0 with (a, b) of unit length, or all zero when the fit had too few points.
struct FittedLine {
    SumoStateVector *state;
    Plx_Vector3 l;
};

// Fits every line of the solver; lines with fewer than two points come back as (0, 0, 0).
bool fit_all_lines(DistortSolver *solver, std::vector<FittedLine> &lines, const char *function)
{
    Plx_Camera camera;
    if (!current_camera(solver, &camera, function)) return false;
    try {
        // Lines are appended in branch order, and the first failing fit ends the walk with lines
        // only partly filled.
        for (SumoStateVector *s = solver->lines_branch->first; s != nullptr; s = s->next) {
            FittedLine f{s, {}};
            if (!bFitPointsToLine(s, &camera, &f.l, nullptr, nullptr)) return pass(function);
            lines.push_back(f);
        }
    } catch (const std::bad_alloc &) {
        return fail(function, PLX_ERROR_MALLOC_FAILED, "lines", int64_t(lines.size() * sizeof(FittedLine)));
    }
    return true;
}

bool is_zero(const Plx_Vector3 &l) { return l.x == 0.0 && l.y == 0.0 && l.z == 0.0; }

// Grid homography from the intersections of the two sorted families: horizontal line i is
// y = i and vertical line j is x = j in grid coordinates. Both point sets are normalised
// first, since the fit is only as well conditioned as its data.
bool grid_homography(const std::vector<FittedLine> &horizontal, const std::vector<FittedLine> &vertical,
                     Plx_Matrix33 *H, const char *function)
{
    std::vector<Plx_Vector3> grid, image;
    try {
        for (std::size_t i = 0; i < horizontal.size(); ++i)
            for (std::size_t j = 0; j < vertical.size(); ++j) {
                Plx_Vector3 p;
                // The cross product of two lines is their homogeneous intersection. For example,
                // the parallel lines (0, 1, -1) and (0, 1, -2) give (-1, 0, 0), whose zero z fails
                // the test below and is skipped. The negated comparison also skips NaN.
                plx_vec3_cross_s(&horizontal[i].l, &vertical[j].l, &p);
                // Lines that meet at infinity (or nearly) say nothing about the grid's shape.
                if (!(std::fabs(p.z) > 1e-12 * (std::fabs(p.x) + std::fabs(p.y)))) continue;
                image.push_back({p.x / p.z, p.y / p.z, 1.0});
                // Grid coordinates are (j, i): the vertical line's index is x and the horizontal
                // line's is y, matching the fixed lines set in bDistortEnforceGridInit.
                grid.push_back({double(j), double(i), 1.0});
            }
    } catch (const std::bad_alloc &) {
        return fail(function, PLX_ERROR_MALLOC_FAILED, "grid intersections", int64_t(grid.size() * 48));
    }
    // A plane homography has eight degrees of freedom and each correspondence gives two equations,
    // so four is the least. Skipped intersections can leave fewer even with two lines per family.
    if (grid.size() < 4) return fail(function, PLX_ERROR_NOT_ENOUGH_DATA, "too few grid intersections", int64_t(grid.size()));
    const uint32_t n = uint32_t(grid.size());
    std::vector<Plx_Vector3> gn(n), in(n);
    Plx_Matrix33 Tg, Ti, Ti_inv, Hn, tmp;
    // Tg and Ti send the raw grid and image points to their normalised copies; the fit runs
    // between the copies and is undone with Ti_inv and Tg.
    if (!plx_points_normalise(grid.data(), n, 1e12, 1e-300, gn.data(), &Tg) ||
        !plx_points_normalise(image.data(), n, 1e12, 1e-300, in.data(), &Ti) || !plx_mat33_invert_s(&Ti, &Ti_inv))
        return pass(function);
    // A is a 9 by 9 symmetric matrix laid over acc, one row and column per entry of the 3x3
    // homography. acc starts zeroed because each correspondence adds into it.
    double acc[81] = {};
    Plx_SquMatrix A;
    plx_squmat_form_data(&A, PLX_SQUMAT_SYMMETRIC, 9, acc);
    for (uint32_t k = 0; k < n; ++k)
        if (!plx_homog33_increment_p(&A, &gn[k], &in[k])) return pass(function);
    if (!plx_homog33_solve(&A, 2 * n, &Hn)) return pass(function);
    // H = Ti_inv Hn Tg: a grid point is normalised, mapped by Hn into normalised image coordinates
    // and taken back to image coordinates, so H maps grid to image.
    plx_mat33_rmultm33_s(&Ti_inv, &Hn, &tmp);
    plx_mat33_rmultm33_s(&tmp, &Tg, H);
    const double norm = plx_mat33_Fnorm_s(H);
    // A homography is defined only up to scale, so it is scaled to unit Frobenius norm; a zero or
    // NaN norm leaves nothing usable.
    if (!(norm > 0.0)) return fail(function, PLX_ERROR_DIVISION_BY_ZERO, "degenerate grid homography");
    plx_mat33_scale_s(H, 1.0 / norm, H);
    return true;
}

}  // namespace

extern "C" {

PLANO_API Plx_Bool bFitPointsToLine(const SumoStateVector *line, const Plx_Camera *camera, Plx_Vector3 *line_out,
                                    Plx_Vector3 *end1, Plx_Vector3 *end2)
{
    if (line == nullptr || camera == nullptr || line_out == nullptr)
        return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null argument");
    struct Weighted {
        double X, Y, w;
    };
    std::vector<Weighted> points;
    bool ok = true;
    try {
        for_each_obs(line, [&](SumoObs *o) {
            // Point-on-line observations only: the line's scale and crossing constraints
            // involve one and two states.
            if (!ok || o->n_states < 3 || o->z.v.rows < 2) return;
            const Plx_Vector3 pixel = {o->z.v.data[0], o->z.v.data[1], camera->zh};
            Plx_Vector3 ray;
            if (!plx_camera_backproject_point(camera, &pixel, &ray)) {
                ok = false;
                return;
            }
            points.push_back({ray.x, ray.y, weight_of(o)});
        });
    } catch (const std::bad_alloc &) {
        return fail(__func__, PLX_ERROR_MALLOC_FAILED, "points", int64_t(points.size() * sizeof(Weighted)));
    }
    if (!ok) return pass(__func__);
    // Too few points is not an error: the zero line tells callers to leave the state
    // uninitialised.
    if (points.size() < 2) {
        *line_out = {0.0, 0.0, 0.0};
        return PLX_TRUE;
    }
    // Weighted mean, then the centred moments (the same numbers as the one-pass sums, without
    // their cancellation for points far from the origin).
    double W = 0.0, mx = 0.0, my = 0.0;
    for (const Weighted &p : points) {
        W += p.w;
        mx += p.w * p.X;
        my += p.w * p.Y;
    }
    if (!(W > 0.0)) return fail(__func__, PLX_ERROR_DIVISION_BY_ZERO, "points without weight");
    mx /= W;
    my /= W;
    double Cxx = 0.0, Cxy = 0.0, Cyy = 0.0;
    for (const Weighted &p : points) {
        const double dx = p.X - mx, dy = p.Y - my;
        Cxx += p.w * dx * dx;
        Cxy += p.w * dx * dy;
        Cyy += p.w * dy * dy;
    }
    // The eigenvalues of [[Cxx, Cxy], [Cxy, Cyy]] are (Cxx + Cyy ± d) / 2; small is the lower one,
    // the spread across the line.
    const double d = std::sqrt(4.0 * Cxy * Cxy + (Cxx - Cyy) * (Cxx - Cyy));
    const double small = (Cxx + Cyy - d) / 2.0;
    // The normal is the eigenvector of the smaller eigenvalue, from whichever row of
    // (C - small I) is not degenerate: (Cxy, small - Cxx) vanishes for a vertical line.
    double a = Cxy, b = small - Cxx;
    // For points on y = 3, Cxx = s and the other moments are zero: d = s and small = 0. The first
    // row gives (0, -s) and the second (0, 0), so the normal is (0, -1) and c = 3, the line -y + 3
    // = 0. On x = 2 the first row vanishes and the second gives (-s, 0).
    double n = std::sqrt(a * a + b * b);
    const double a2 = small - Cyy, b2 = Cxy, n2 = std::sqrt(a2 * a2 + b2 * b2);
    if (n2 > n) {
        a = a2;
        b = b2;
        n = n2;
    }
    // n is zero whenever the covariance is a multiple of the identity, since then d = 0 and both
    // rows are zero: coincident points, or a spread with no preferred direction.
    if (!(n > 0.0)) return fail(__func__, PLX_ERROR_DIVISION_BY_ZERO, "coincident points");
    a /= n;
    b /= n;
    *line_out = {a, b, -(a * mx + b * my)};
    if (end1 != nullptr && end2 != nullptr) {
        // sigma is the weighted standard deviation along the line, from the larger eigenvalue. The
        // ends lie sigma either side of the mean along (-b, a), the direction perpendicular to the
        // normal.
        const double sigma = std::sqrt((Cxx + Cyy + d) / 2.0 / W);
        *end1 = {mx - b * sigma, my + a * sigma, 1.0};
        *end2 = {mx + b * sigma, my - a * sigma, 1.0};
    }
    return PLX_TRUE;
}

PLANO_API Plx_Bool bClearLineState(DistortSolver *solver, SumoStateVector *line, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    if (line == nullptr) return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null line");
    SumoWorkspace ws;
    if (pSumoWorkspaceForm(&ws) == nullptr) return pass(__func__);
    bool ok = true;
    // Only one-state observations are deleted, and deleting inside the walk is possible because
    // the next observation is already taken.
    for_each_obs(line, [&](SumoObs *o) {
        if (ok && o->n_states == 1) ok = bSumoObsDelete(&solver->sumo, &ws, o, host) != 0;
    });
    vSumoWorkspaceFree(&ws);
    if (!ok) return pass(__func__);
    // Even when every deletion succeeds, the call ends by starting a PLX_ERROR_NO_DATA failure
    // with the line's label, so it always returns false.
    return fail(__func__, PLX_ERROR_NO_DATA, "line already initialised from its points", line->x.label);
}

PLANO_API Plx_Bool bDistortLambdaInit(DistortSolver *solver)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    Plx_Camera camera;
    if (!current_camera(solver, &camera, __func__)) return PLX_FALSE;
    Plx_Matrix33 Hinv;
    // Hinv stays the identity in straighten-lines mode, so rays are used as they are; in grid mode
    // the inverse grid homography takes each ray into grid coordinates.
    plx_mat33_ident_s(&Hinv);
    if (solver->mode == DISTORT_MODE_ENFORCE_GRID) {
        Plx_Matrix33 H;
        if (!initialised(solver->grid_homography))
            return fail(__func__, PLX_ERROR_NOT_INITIALISED, "grid homography not initialised");
        if (!bSumoHomog33Read(solver->grid_homography, &H) || !plx_mat33_invert_s(&H, &Hinv)) return pass(__func__);
    }
    for (SumoStateVector *line = solver->lines_branch->first; line != nullptr; line = line->next) {
        if (!initialised(line)) continue;
        Plx_Vector3 l;
        if (!bSumoLine2DHRead(line, &l)) return pass(__func__);
        const double r = std::hypot(l.x, l.y);
        if (!(r > 0.0)) return fail(__func__, PLX_ERROR_DIVISION_BY_ZERO, "line without a direction", line->x.label);
        bool ok = true;
        int32_t code = 0;
        for_each_obs(line, [&](SumoObs *o) {
            // Only point-on-line observations whose second state is this line are used, and their
            // third state receives the position along it.
            if (!ok || !is_point_on_line(o) || o->states[1] != line) return;
            const Plx_Vector3 pixel = {o->z.v.data[0], o->z.v.data[1], camera.zh};
            Plx_Vector3 ray, g;
            if (!plx_camera_backproject_point(&camera, &pixel, &ray)) {
                ok = false;
                return;
            }
            plx_mat33_multv3_s(&Hinv, &ray, &g);
            if (g.z == 0.0) {
                ok = false;
                code = PLX_ERROR_DIVISION_BY_ZERO;
                return;
            }
            // lambda is g / g.z projected onto the unit direction (l.y, -l.x) / r. For a grid line
            // y = i, l = (0, 1, -i) and r = 1, so lambda = g.x / g.z, the point's grid x
            // coordinate.
            double lambda = (g.x * l.y - g.y * l.x) / (g.z * r);
            Plx_Vector x0;
            plx_vec_form_data(&x0, 1, &lambda);
            SumoStateVector *position = o->states[2];
            ok = bSumoStateVectorInit(&solver->sumo, position, &x0) != 0;
            position->x.type = DISTORT_TYPE_POSITION;
        });
        // A point at infinity in grid coordinates gets its own error code; other failures in the
        // walk only add a callee record.
        if (code != 0) return fail(__func__, code, "point at infinity in grid coordinates");
        if (!ok) return pass(__func__);
    }
    return PLX_TRUE;
}

PLANO_API Plx_Bool bDistortInitPoints(DistortSolver *solver)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    for (SumoStateVector *p = solver->points_branch->first; p != nullptr; p = p->next) {
        if (p->x.type == SUMO_TYPE_POINT2DH_FIXED) continue;
        // S sums the outer products of the initialised lines crossing this point, so xᵀ S x is the
        // sum of the squared residuals l · x for a homogeneous point x.
        Plx_Matrix33 S = {};
        uint32_t count = 0;
        bool ok = true;
        for_each_obs(p, [&](SumoObs *o) {
            if (!ok || !is_line_crossing(o) || o->states[1] != p || !initialised(o->states[0])) return;
            Plx_Vector3 l;
            if (!bSumoLine2DHRead(o->states[0], &l)) {
                ok = false;
                return;
            }
            const double v[3] = {l.x, l.y, l.z};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) S.m[i][j] += v[i] * v[j];
            ++count;
        });
        if (!ok) return pass(__func__);
        if (count < 2) continue;
        Plx_Vector3 values;
        Plx_Matrix33 vectors;
        if (!plx_symmat33_eigen(&S, &values, &vectors)) return pass(__func__);
        // A crossing whose lines are (nearly) one line has no well-defined intersection.
        if (!(values.x <= 0.1 * values.y)) continue;
        // The code takes values.x and column 0 of vectors as the smallest eigenvalue and its
        // eigenvector, the unit x with the least residual. The test above keeps the point only if
        // that value is at most a tenth of values.y.
        Plx_Vector3 x = {vectors.m[0][0], vectors.m[1][0], vectors.m[2][0]};
        if (x.z < 0.0) x = {-x.x, -x.y, -x.z};
        if (!bSumoPoint2DHInit(&solver->sumo, p, &x)) return pass(__func__);
    }
    return PLX_TRUE;
}

PLANO_API Plx_Bool bDistortStraightenLinesInit(DistortSolver *solver, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    if (solver->mode != DISTORT_MODE_STRAIGHTEN_LINES)
        return fail(__func__, PLX_ERROR_INCOMPATIBLE, "solver not in straighten-lines mode", solver->mode);
    std::vector<FittedLine> lines;
    if (!fit_all_lines(solver, lines, __func__)) return PLX_FALSE;
    // Lines with too few points are skipped. DISTORT_TYPE_LINE states take their fit; a
    // DISTORT_TYPE_LINE_FROM_POINTS state has its one-state observations cleared and the call
    // fails. Any other type is left alone.
    for (const FittedLine &f : lines) {
        if (is_zero(f.l)) continue;
        if (f.state->x.type == DISTORT_TYPE_LINE) {
            if (!bSumoLine2DHInit(&solver->sumo, f.state, &f.l)) return pass(__func__);
        } else if (f.state->x.type == DISTORT_TYPE_LINE_FROM_POINTS) {
            bClearLineState(solver, f.state, host);
            return pass(__func__);
        }
    }
    if (!bDistortLambdaInit(solver) || !bDistortInitPoints(solver)) return pass(__func__);
    return PLX_TRUE;
}

PLANO_API Plx_Bool bDistortEnforceGridInit(DistortSolver *solver, const ThreadHostInterface *host)
{
    (void)host;
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    if (solver->mode != DISTORT_MODE_ENFORCE_GRID)
        return fail(__func__, PLX_ERROR_INCOMPATIBLE, "solver not in enforce-grid mode", solver->mode);
    std::vector<FittedLine> lines, horizontal, vertical;
    if (!fit_all_lines(solver, lines, __func__)) return PLX_FALSE;
    try {
        for (FittedLine f : lines) {
            if (is_zero(f.l)) continue;  // too few points: left uninitialised
            // One sign per family, so that sorting by c orders the lines across the grid.
            const bool nearer_horizontal = std::fabs(f.l.x) < std::fabs(f.l.y);
            if ((nearer_horizontal ? f.l.y : f.l.x) < 0.0) f.l = {-f.l.x, -f.l.y, -f.l.z};
            (nearer_horizontal ? horizontal : vertical).push_back(f);
        }
    } catch (const std::bad_alloc &) {
        return fail(__func__, PLX_ERROR_MALLOC_FAILED, "line families", int64_t(lines.size() * sizeof(FittedLine)));
    }
    if (horizontal.size() < 2 || vertical.size() < 2)
        return fail(__func__, PLX_ERROR_NOT_ENOUGH_DATA, "a grid needs two lines in each direction");
    const auto by_offset = [](const FittedLine &p, const FittedLine &q) { return p.l.z < q.l.z; };
    std::stable_sort(horizontal.begin(), horizontal.end(), by_offset);
    std::stable_sort(vertical.begin(), vertical.end(), by_offset);
    Plx_Matrix33 H;
    if (!grid_homography(horizontal, vertical, &H, __func__)) return PLX_FALSE;
    if (!bSumoHomog33Init(&solver->sumo, solver->grid_homography, &H)) return pass(__func__);
    // After sorting, horizontal line i is fixed to (0, 1, -i), that is y = i, and vertical line j
    // to x = j, the same grid coordinates the homography was fitted to.
    for (std::size_t i = 0; i < horizontal.size(); ++i) {
        const Plx_Vector3 l = {0.0, 1.0, -double(i)};
        if (!bSumoLine2DHInitFixed(&solver->sumo, horizontal[i].state, &l)) return pass(__func__);
    }
    for (std::size_t j = 0; j < vertical.size(); ++j) {
        const Plx_Vector3 l = {1.0, 0.0, -double(j)};
        if (!bSumoLine2DHInitFixed(&solver->sumo, vertical[j].state, &l)) return pass(__func__);
    }
    if (!bDistortLambdaInit(solver) || !bDistortInitPoints(solver)) return pass(__func__);
    return PLX_TRUE;
}

PLANO_API Plx_Bool bDistortInit(DistortSolver *solver, const ThreadHostInterface *host)
{
    if (!check_solver(solver, __func__)) return PLX_FALSE;
    // Any mode other than straighten-lines takes the grid path, which itself returns
    // PLX_ERROR_INCOMPATIBLE unless the mode is enforce-grid.
    const bool ok = solver->mode == DISTORT_MODE_STRAIGHTEN_LINES ? bDistortStraightenLinesInit(solver, host)
                                                                  : bDistortEnforceGridInit(solver, host);
    return ok ? PLX_TRUE : pass(__func__);
}

}  // extern "C"
