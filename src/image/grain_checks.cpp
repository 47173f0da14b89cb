// Argument checks, destinations and Gaussian weights shared by the grain-removal steps.
#include <memory>

#include "image/grain_internal.hpp"

namespace plano::grain {

// Returns the checked window in out, or registers code 32 under function and returns false.
bool resolve_window(const Plx_Image *image, const Plx_Window *window, Plx_Window &out, const char *function)
{
    // Starts as the whole image, so a null window covers every pixel.
    out = Plx_Window{0, 0, image->width, image->height};
    if (window == nullptr) return true;
    const Plx_Window &w = *window;
    // Comparing x with image width minus window width avoids overflowing x + width; a zero-size
    // window at the far edge passes, e.g. x = width with width 0.
    if (w.x < 0 || w.y < 0 || w.width < 0 || w.height < 0 || w.x > image->width - w.width ||
        w.y > image->height - w.height) {
        PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_ARGUMENT, "window not inside the image", 0);
        return false;
    }
    out = w;
    return true;
}

Plx_Image *prepare_dest(Plx_Image *dest, const Plx_Image *source, Plx_ImageFormat format, Plx_PixelType type,
                        const char *function, bool &made)
{
    made = false;
    // Aliasing is refused before any re-forming, because re-forming dest would destroy the source
    // it must still read.
    if (dest != nullptr && (dest == source || plano::share_pixels(dest, source))) {
        PLX_ERR_START_AS(function, PLX_ERROR_INCOMPATIBLE, "destination shares the source's pixels", 0);
        return nullptr;
    }
    Plx_Image *image = dest;
    if (dest == nullptr) {
        image = plx_image_form_gen(nullptr, format, type, source->height, source->width);
        // made records ownership, so callers free only an image created here.
        made = image != nullptr;
    } else if (dest->format != format || dest->type != type || dest->height != source->height ||
               dest->width != source->width || (dest->data == nullptr && source->height > 0 && source->width > 0)) {
        // An existing dest keeps its buffer unless its format, type or size differ, or it has no
        // pixels for a non-empty size.
        if (!plx_image_set_gen(dest, format, type, source->height, source->width)) image = nullptr;
    }
    if (image == nullptr) {
        plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
        return nullptr;
    }
    image->x = source->x;
    image->y = source->y;
    return image;
}

bool make_gaussian(double sigma, uint32_t taps, Gaussian &g, const char *function)
{
    std::unique_ptr<Plx_Mask1D, void (*)(Plx_Mask1D *)> mask(plx_gauss_mask_new(PLX_TYPE_FLOAT, sigma, taps, 1.0),
                                                            plx_mask1D_free);
    // For odd taps, e.g. 7, half is 3 and the weights span offsets -3 to +3.
    g.half = int32_t(taps / 2);
    g.weight.reset(plx::heap_alloc<float>(taps, function, __FILE__, __LINE__));
    if (!mask || !g.weight) {
        // Only a failed mask registers a callee error here.
        if (!mask) plx_err_register_fileline(function, PLX_ERROR_CALLEE, __FILE__, __LINE__, "", 0);
        return false;
    }
    // The weights are copied out because the mask is freed on return.
    std::copy_n(static_cast<const float *>(mask->data), taps, g.weight.get());
    return true;
}

}  // namespace plano::grain
