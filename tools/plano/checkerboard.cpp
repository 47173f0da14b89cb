// Checkerboard corners through cv::findChessboardCornersSB, which finds boards under strong
// lens distortion and refines corners to a fraction of a pixel.
#include "checkerboard.hpp"

#if defined(PLANO_TOOL_HAVE_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace plano_tool {

#if defined(PLANO_TOOL_HAVE_OPENCV)

void require_checkerboard_detector() {}

std::vector<Point> find_checkerboard(const Plx_Image &image, int columns, int rows)
{
    ImagePtr grey = convert_image(image, PLX_FORMAT_GREY, PLX_TYPE_UCHAR);
    const cv::Mat view(grey->height, grey->width, CV_8UC1, grey->data, size_t(grey->stride));
    std::vector<cv::Point2f> corners;
    bool found = false;
    try {
        found = cv::findChessboardCornersSB(view, cv::Size(columns, rows), corners,
                                            cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_EXHAUSTIVE |
                                                cv::CALIB_CB_ACCURACY);
    } catch (const cv::Exception &e) {
        throw ToolError("checkerboard detector: " + e.msg);
    }
    std::vector<Point> out;
    if (!found || corners.size() != size_t(columns) * size_t(rows)) return out;
    // OpenCV puts a pixel's centre at its integer coordinates; the tool at + 0.5.
    for (const cv::Point2f &p : corners) out.push_back({p.x + 0.5, p.y + 0.5});
    return out;
}

#else

void require_checkerboard_detector()
{
    throw ToolError("--checkerboard needs OpenCV, which this build of plano was made without "
                    "(install libopencv-dev and build again)");
}

std::vector<Point> find_checkerboard(const Plx_Image &, int, int)
{
    require_checkerboard_detector();
    return {};
}

#endif

}  // namespace plano_tool
