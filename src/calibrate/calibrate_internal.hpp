// Helpers shared by the lens-calibration sources.
#ifndef PLANO_SRC_CALIBRATE_CALIBRATE_INTERNAL_HPP
#define PLANO_SRC_CALIBRATE_CALIBRATE_INTERNAL_HPP

#include <cstdint>

#include "plano/lens.h"

namespace plano::lens {

// Starts a failure under `function`: clears the trace and registers one record.
inline bool fail(const char *function, int32_t code, const char *message, int64_t number = 0)
{
    PLX_ERR_START_AS(function, code, message, number);
    return false;
}
// A callee failed: adds a code-1 record under `function`.
inline bool pass(const char *function)
{
    plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
    return false;
}

// Code 32 for a null solver, code 12 for a mode other than 0 or 1.
bool check_solver(const DistortSolver *solver, const char *function);

// Calls f(obs) for each active observation of the state. The next observation is taken
// before f runs, so f may delete the one it is given.
template <class F>
void for_each_obs(const SumoStateVector *state, F f)
{
    SumoObs *o = state->obs_active;
    while (o != nullptr) {
        SumoObs *next = nullptr;
        for (uint32_t i = 0; i < o->n_states; ++i)
            if (o->states[i] == state) {
                next = o->next_in_state[i];
                break;
            }
        f(o);
        o = next;
    }
}

// The observation kinds the solver makes.
inline bool is_point_on_line(const SumoObs *o)
{
    return (o->kind == SUMO_OBS_H || o->kind == SUMO_OBS_H_ROBUST) && o->func.h == bDistortPointOnLineH &&
           o->n_states >= 3;
}
bool is_line_crossing(const SumoObs *o);

// The camera of the solver's camera state (its current estimate).
bool current_camera(const DistortSolver *solver, Plx_Camera *camera, const char *function);

}  // namespace plano::lens

#endif
