// The fused kernels of the pixel-match observation functions: a block's chi-squared and
// normal-equation terms in one pass over its pixels (pixel_match_lanes.hpp), so that the
// optimiser never writes a block's Jacobians out. The tracker attaches them to each Sumo it
// forms; header-only, so that tests can attach them to a Sumo of their own.
#ifndef PLANO_SRC_TRACK_PIXEL_MATCH_FUSED_HPP
#define PLANO_SRC_TRACK_PIXEL_MATCH_FUSED_HPP

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "pellux/error.h"
#include "plano/track_homography.h"
#include "sumo/fused_kernels.hpp"
#include "track/pixel_match_lanes.hpp"

namespace plano::pixel_match {

// The exported name of the pixel-match function of a warp and channel count, under which its
// failures are registered.
template <Warp W, uint32_t C>
constexpr const char *entry_name()
{
    static_assert(C == 1 || C == 3);
    switch (W) {
    case Warp::affine: return C == 1 ? "bPixelMatchAffineH" : "bPixelMatchAffineRGBH";
    case Warp::proj: return C == 1 ? "bPixelMatchProjH" : "bPixelMatchProjRGBH";
    case Warp::translate: return C == 1 ? "bPixelMatchTranslateH" : "bPixelMatchTranslateRGBH";
    case Warp::trans_rot_scale: return "bPixelMatchTransRotScaleH";
    case Warp::trans_scale: return "bPixelMatchTransScaleH";
    }
    return "";
}

// Checks the arguments shared by every pixel-match function; C is 1 or 3 channels.
template <Warp W, uint32_t C>
inline bool check_pixel_match(SumoStateVector **states, uint32_t n_states, const SumoVector *z,
                       const Plx_Vector *h, const char *name)
{
    if (states == nullptr || n_states == 0 || states[0] == nullptr || z == nullptr || h == nullptr ||
        z->user_data == nullptr) {
        PLX_ERR_START_AS(name, PLX_ERROR_ILLEGAL_ARGUMENT, "null argument", 0);
        return false;
    }
    const SumoStateVector *hs = states[0];
    const SumoStateVector *is = n_states > 1 ? states[1] : nullptr;
    if (hs->x.v.rows != warp_params<W>() || (is != nullptr && is->x.v.rows != 2)) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "state dimension", hs->x.v.rows);
        return false;
    }
    const auto *block = static_cast<const TrackPixelBlock *>(z->user_data);
    const Plx_Image *s = block->search_image;
    if (s == nullptr || (block->no_pixels > 0 && block->positions == nullptr)) {
        PLX_ERR_START_AS(name, PLX_ERROR_ILLEGAL_ARGUMENT, "block without search image or positions", 0);
        return false;
    }
    if (z->v.rows != block->no_pixels * C || h->rows != z->v.rows) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "observation size", z->v.rows);
        return false;
    }
    if (s->type != PLX_TYPE_FLOAT) {
        PLX_ERR_START_AS(name, PLX_ERROR_ILLEGAL_PIXEL_TYPE, "search image is not float", s->type);
        return false;
    }
    const bool format_ok = C == 1 ? s->format == PLX_FORMAT_GREY
                                  : (s->format == PLX_FORMAT_RGB || s->format == PLX_FORMAT_RGBA);
    if (!format_ok) {
        PLX_ERR_START_AS(name, PLX_ERROR_ILLEGAL_ARGUMENT, "unsupported search image format", s->format);
        return false;
    }
    const Plx_Image *m = block->search_mask;
    if (m != nullptr && (m->type != PLX_TYPE_BIT || m->width != s->width || m->height != s->height)) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "search mask does not fit the image", 0);
        return false;
    }
    const Plx_Image *gx = block->search_gradient_x, *gy = block->search_gradient_y;
    auto fits = [s](const Plx_Image *g) {
        return g->data != nullptr && g->type == PLX_TYPE_FLOAT && g->format == s->format && g->width == s->width &&
               g->height == s->height;
    };
    if ((gx == nullptr) != (gy == nullptr) || (gx != nullptr && !(fits(gx) && fits(gy)))) {
        PLX_ERR_START_AS(name, PLX_ERROR_INCOMPATIBLE, "search gradients do not fit the image", 0);
        return false;
    }
    return true;
}

// The fused form of pixel_match: chi-squared and the normal-equation terms of the block in
// one pass, with the prediction and derivatives in single precision. A pixel whose footprint
// leaves the search image adds nothing (zero residual, zero derivatives).
template <Warp W, uint32_t C, bool Illum>
inline void pixel_match_normal(const BlockArgs &args, double *chi2, double *jtnj, double *jtnr)
{
    // With a scaled identity the kernel weighs every row by 1 and the weight comes in here.
    const double s = args.info_step == 0 ? args.info[0] : 1.0;
    if (avx2_available())
        avx2::fused_block<W, C, Illum>(args, s, chi2, jtnj, jtnr);
    else
        portable::fused_block<W, C, Illum>(args, s, chi2, jtnj, jtnr);
}

template <Warp W, uint32_t C>
inline sumo::FusedResult pixel_match_fused(SumoStateVector **states, uint32_t n_states, const SumoVector *z,
                                    const double *info, uint32_t info_step, double *chi2, double *jtnj, double *jtnr,
                                    const char *name)
{
    // The kernel stacks the terms of the homography and illumination states only; further
    // states (which the prediction ignores) are left to the general path.
    if (n_states > 2) return sumo::FusedResult::declined;
    if (!check_pixel_match<W, C>(states, n_states, z, &z->v, name)) return sumo::FusedResult::failed;
    const auto *block = static_cast<const TrackPixelBlock *>(z->user_data);
    const Plx_Image *s = block->search_image;
    // The lanes index the search image with 32-bit offsets.
    const std::size_t floats = std::size_t(s->height) * std::size_t(s->stride) / sizeof(float);
    if (s->stride % int32_t(sizeof(float)) != 0 || floats >= std::size_t(INT32_MAX)) return sumo::FusedResult::declined;
    // The lanes read the gradients at the search image's offsets.
    const Plx_Image *gx = block->search_gradient_x, *gy = block->search_gradient_y;
    if (gx != nullptr && (gx->stride != s->stride || gy->stride != s->stride)) return sumo::FusedResult::declined;
    const SumoStateVector *is = n_states > 1 ? states[1] : nullptr;
    BlockArgs a{};
    for (uint32_t k = 0; k < warp_params<W>(); ++k) a.p[k] = float(states[0]->x.v.data[k]);
    a.gain = is ? float(is->x.v.data[0]) : 1.f;
    a.offset = is ? float(is->x.v.data[1]) : 0.f;
    a.zh = block->zh_f;
    a.data = static_cast<const float *>(s->data);
    a.grad_x = gx != nullptr ? static_cast<const float *>(gx->data) : nullptr;
    a.grad_y = gy != nullptr ? static_cast<const float *>(gy->data) : nullptr;
    a.stride = s->stride / int32_t(sizeof(float));
    a.step = int32_t(plx_image_format_channels(s->format));
    a.wlim = float(s->width - 1);
    a.hlim = float(s->height - 1);
    a.mask = block->search_mask;
    a.positions = block->positions;
    a.no_pixels = block->no_pixels;
    a.z = z->v.data;
    a.info = info;
    a.info_step = info_step;
    a.terms = jtnj != nullptr;
    if (is != nullptr)
        pixel_match_normal<W, C, true>(a, chi2, jtnj, jtnr);
    else
        pixel_match_normal<W, C, false>(a, chi2, jtnj, jtnr);
    return sumo::FusedResult::done;
}

// A kernel as the optimiser calls it, under its function's name.
template <Warp W, uint32_t C>
sumo::FusedResult fused_kernel(SumoStateVector **states, uint32_t n_states, const SumoVector *z, const double *info,
                               uint32_t info_step, double *chi2, double *jtnj, double *jtnr)
{
    return pixel_match_fused<W, C>(states, n_states, z, info, info_step, chi2, jtnj, jtnr, entry_name<W, C>());
}

// Attaches the kernel of every pixel-match function to a Sumo. False, with the failure
// registered under `function`, when the Sumo cannot take them.
inline bool attach_fused_kernels(Sumo *sumo, const char *function)
{
    static constexpr sumo::FusedPair kKernels[] = {
        {bPixelMatchAffineH, fused_kernel<Warp::affine, 1>},
        {bPixelMatchProjH, fused_kernel<Warp::proj, 1>},
        {bPixelMatchTranslateH, fused_kernel<Warp::translate, 1>},
        {bPixelMatchTransRotScaleH, fused_kernel<Warp::trans_rot_scale, 1>},
        {bPixelMatchTransScaleH, fused_kernel<Warp::trans_scale, 1>},
        {bPixelMatchAffineRGBH, fused_kernel<Warp::affine, 3>},
        {bPixelMatchProjRGBH, fused_kernel<Warp::proj, 3>},
        {bPixelMatchTranslateRGBH, fused_kernel<Warp::translate, 3>},
    };
    return sumo::attach_fused_kernels(sumo, kKernels, uint32_t(std::size(kKernels)), function);
}

}  // namespace plano::pixel_match

#endif
