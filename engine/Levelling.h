// The levelling of a tilted photo: a bilinear affine warp of the photo into itself.
#ifndef KIVOOPTISAL_LEVELLING_H
#define KIVOOPTISAL_LEVELLING_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace optisal {

// Warps `image` into itself with the 2 x 3 double matrix `transform` (source to
// destination): the same pixels as cv::warpAffine(image, image, transform, image.size(),
// cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0), which the tests check over many sizes and
// angles. For 8-bit three-channel photos whose mapped corners stay well inside OpenCV's
// 16-bit coordinates, on CPUs with AVX2, it computes them itself (on one thread two to
// three times as fast as cv::warpAffine; with several threads that holds for large photos
// only, docs/speed.md), band by band with the source rows each
// band reads copied into `source` just before (working storage, reused from call to call:
// for a turn of a few degrees a fraction of the photo, where cv::warpAffine copies the
// whole photo first); any other image is handed to cv::warpAffine.
// Throws: OpenCV errors of cv::warpAffine, std::bad_alloc.
void warpInPlace(cv::Mat& image, const cv::Mat& transform, std::vector<uint8_t>& source);

}  // namespace optisal

#endif
