// Small geometry helpers of the measurement.
#ifndef KIVOOPTISAL_LENS_GEOMETRY_H
#define KIVOOPTISAL_LENS_GEOMETRY_H

#include <cstdlib>

#include <opencv2/core.hpp>

namespace optisal {

// The centre of a lens box: computed in double precision, kept as floats.
struct Centre {
    float x;
    float y;
};

inline Centre boxCentre(const cv::Rect& box) {
    return Centre{static_cast<float>(box.width * 0.5 + box.x), static_cast<float>(box.height * 0.5 + box.y)};
}

// The largest square that the box holds, centred along its longer side.
inline cv::Rect lensSquare(const cv::Rect& box) {
    const int half = static_cast<int>(std::abs(box.width - box.height) * 0.5);
    if (box.width > box.height) return cv::Rect(box.x + half, box.y, box.height, box.height);
    return cv::Rect(box.x, box.y + half, box.width, box.width);
}

}  // namespace optisal

#endif
