// Small geometry helpers of the measurement.
#ifndef KIVOOPTISAL_LENS_GEOMETRY_H
#define KIVOOPTISAL_LENS_GEOMETRY_H

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "KivoOptisal.h"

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

// Cuts the detector's list down to the two boxes of largest area, ordered by x (on equal
// x the larger stays first). Equal areas keep the detector's order. Returns 0, or -1 with
// the list untouched when it holds fewer than two boxes.
inline int selectLensPair(std::vector<Detection>& detections) {
    if (detections.size() < 2) return -1;
    const auto area = [](const Detection& d) { return d.box.width * d.box.height; };
    std::stable_sort(detections.begin(), detections.end(),
                     [&](const Detection& a, const Detection& b) { return area(a) > area(b); });
    std::vector<Detection> pair{detections[0], detections[1]};
    if (pair[1].box.x < pair[0].box.x) std::swap(pair[0], pair[1]);
    detections.swap(pair);
    return 0;
}

}  // namespace optisal

#endif
