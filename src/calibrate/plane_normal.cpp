// The plane of a rectangle seen through the four viewing rays of its corners: the normal n
// for which consecutive sides, the intersections of the plane with the planes through
// consecutive rays, are perpendicular.
#include <cmath>

#include "calibrate/calibrate_internal.hpp"

using namespace plano::lens;

namespace {

struct Sides {
    double P[4][3];  // P_i = c_i x c_(i+1)
};

void normal_of(double theta, double phi, double n[3])
{
    n[0] = -std::sin(phi) * std::sin(theta);
    n[1] = std::cos(phi) * std::sin(theta);
    n[2] = std::cos(theta);
}

void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Observation i: (P_i x n) . (P_(i+1) x n), the label being i; numeric Jacobians.
Plx_Bool perpendicular_h(Sumo *sumo, SumoWorkspace *, SumoStateVector **states, uint32_t n_states,
                         const SumoVector *z, Plx_Vector *h, Plx_Matrix **)
{
    if (n_states != 1 || z->v.rows != 1 || h->rows != 1 || states[0]->x.v.rows != 2)
        return fail("bComputeNormal", PLX_ERROR_INCOMPATIBLE, "the perpendicular-sides value is a scalar", z->v.rows);
    const auto *sides = static_cast<const Sides *>(sumo->user_data);
    const int i = z->label & 3;
    double n[3], u[3], v[3];
    normal_of(states[0]->x.v.data[0], states[0]->x.v.data[1], n);
    cross(sides->P[i], n, u);
    cross(sides->P[(i + 1) & 3], n, v);
    h->data[0] = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return PLX_TRUE;
}

}  // namespace

extern "C" {

PLANO_API Plx_Bool bComputeNormal(const double rays[12], double normal[3], double depths[4],
                                  const ThreadHostInterface *host)
{
    if (rays == nullptr || normal == nullptr || depths == nullptr)
        return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "null argument");
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(rays[i])) return fail(__func__, PLX_ERROR_ILLEGAL_ARGUMENT, "ray not finite", i);
    Sides sides;
    for (int i = 0; i < 4; ++i) cross(rays + 3 * i, rays + 3 * ((i + 1) & 3), sides.P[i]);

    Sumo sumo;
    if (pSumoForm(&sumo, host) == nullptr) return pass(__func__);
    sumo.user_data = &sides;  // borrowed: no free function
    bool ok = true;
    SumoStateVector *angles = pSumoStateVectorNew(&sumo, sumo.root, 2, nullptr, host);
    double start[2] = {0.0, 0.0};
    Plx_Vector x0;
    plx_vec_form_data(&x0, 2, start);
    ok = angles != nullptr && bSumoStateVectorInit(&sumo, angles, &x0);
    double zero = 0.0, one = 1.0;
    Plx_Vector z;
    Plx_SquMatrix Ni;
    plx_vec_form_data(&z, 1, &zero);
    plx_squmat_form_data(&Ni, PLX_SQUMAT_SCALED_IDENTITY, 1, &one);
    for (int i = 0; ok && i < 4; ++i) {
        SumoObs *o = pSumoObsH(&sumo, &z, &Ni, perpendicular_h, nullptr, &angles, 1);
        ok = o != nullptr;
        if (ok) {
            o->z.label = i;
            o->numeric_jacobians = 1;
        }
    }
    uint32_t first = 0, last = 0;
    ok = ok && bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last);
    // Already square to the rays (a rectangle seen head-on): nothing to improve.
    const double cost = ok ? dSumoComputeResidual(&sumo, 0, nullptr) : 0.0;
    ok = ok && cost != SUMO_FAILED_RESIDUAL;
    double lambda = 0.001;
    // The angles' parameterisation is singular at theta = 0 (phi has no effect there), so
    // the damping is added to the diagonal rather than scaling it.
    for (int it = 0; ok && cost >= 1e-20 && it < 1001; ++it) {
        uint32_t accepted = 0;
        ok = bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, lambda, SUMO_DAMP_ADDITIVE, first, last,
                                            &accepted, nullptr, nullptr) != 0;
        if (!ok) break;
        if (accepted) {
            if (sumo.residual < 1e-20) break;
            lambda *= 0.1;
        } else {
            lambda *= 10.0;
        }
    }
    double n[3] = {};
    if (ok) normal_of(angles->x.v.data[0], angles->x.v.data[1], n);
    sumo.user_data = nullptr;
    vSumoFree(&sumo, host);
    if (!ok) return pass(__func__);
    double d[4];
    for (int i = 0; i < 4; ++i) {
        const double dot = n[0] * rays[3 * i] + n[1] * rays[3 * i + 1] + n[2] * rays[3 * i + 2];
        if (dot == 0.0) return fail(__func__, PLX_ERROR_DIVISION_BY_ZERO, "a ray parallel to the plane", i);
        d[i] = -1.0 / dot;
    }
    for (int i = 0; i < 3; ++i) normal[i] = n[i];
    for (int i = 0; i < 4; ++i) depths[i] = d[i];
    return PLX_TRUE;
}

}  // extern "C"
