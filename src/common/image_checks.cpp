// The image argument check every subsystem makes first.
#include "common/internal.hpp"
#include "pellux/error.h"

namespace plano {

bool check_image(const Plx_Image *image, const char *function)
{
    if (image != nullptr && image->width >= 0 && image->height >= 0 &&
        (image->data != nullptr || image->width == 0 || image->height == 0))
        return true;
    PLX_ERR_START_AS(function, PLX_ERROR_ILLEGAL_ARGUMENT, "null or unformed image", 0);
    return false;
}

}  // namespace plano
