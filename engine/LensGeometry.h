// Small geometry helpers of the measurement.
#ifndef KIVOOPTISAL_LENS_GEOMETRY_H
#define KIVOOPTISAL_LENS_GEOMETRY_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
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

// Physical units per pixel: the lens width over the mean width of the two lens boxes,
// computed in double precision, kept as a float.
inline float lensScale(const LensRecord& left, const LensRecord& right, double lensWidth) {
    return static_cast<float>(
        lensWidth / (static_cast<double>(right.boxWidth) * 0.5 + static_cast<double>(left.boxWidth) * 0.5));
}

// The bridge centre's column: midway between the left box's right edge and the right
// box's left edge (the sum in single precision, the halving in double).
inline float bridgeColumn(const LensRecord& left, const LensRecord& right) {
    return static_cast<float>(static_cast<double>((left.boxX + left.boxWidth) + right.boxX) * 0.5);
}

// The largest square that the box holds, centred along its longer side.
inline cv::Rect lensSquare(const cv::Rect& box) {
    const int half = static_cast<int>(std::abs(box.width - box.height) * 0.5);
    if (box.width > box.height) return cv::Rect(box.x + half, box.y, box.height, box.height);
    return cv::Rect(box.x, box.y + half, box.width, box.width);
}

// What two boxes must look like to be the two lenses of one frame: the lenses of a frame
// are about the same size and sit side by side, with a bridge narrower than a lens between
// them (bridges of 12-26 mm against lens widths of 38-62 mm).
constexpr double kMaxPairGap = 1.2;       // gap along the centre line, in mean box widths
constexpr double kMaxPairSizeRatio = 2.0;  // larger over smaller width, and height
constexpr double kMaxPairOverlap = 0.5;    // intersection over the smaller box's area

// The length of the line joining the two box centres that lies outside both boxes, in
// mean box widths; negative when the boxes overlap along that line.
inline double pairGap(const cv::Rect& a, const cv::Rect& b) {
    const double dx = (b.x + b.width * 0.5) - (a.x + a.width * 0.5);
    const double dy = (b.y + b.height * 0.5) - (a.y + a.height * 0.5);
    const double distance = std::hypot(dx, dy);
    const double meanWidth = (a.width + b.width) * 0.5;
    if (distance == 0.0) return -std::numeric_limits<double>::infinity();
    // Where the line leaves a box of that size centred on it.
    const auto halfChord = [&](const cv::Rect& r) {
        const double ux = std::fabs(dx) / distance, uy = std::fabs(dy) / distance;
        const double alongX = ux > 0.0 ? r.width * 0.5 / ux : std::numeric_limits<double>::infinity();
        const double alongY = uy > 0.0 ? r.height * 0.5 / uy : std::numeric_limits<double>::infinity();
        return std::min(alongX, alongY);
    };
    return (distance - halfChord(a) - halfChord(b)) / meanWidth;
}

// True when boxes a and b can be the two lenses of one frame (see the bounds above).
inline bool isLensPair(const cv::Rect& a, const cv::Rect& b) {
    if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
    const auto ratio = [](int p, int q) { return static_cast<double>(std::max(p, q)) / std::min(p, q); };
    if (ratio(a.width, b.width) > kMaxPairSizeRatio || ratio(a.height, b.height) > kMaxPairSizeRatio) return false;
    const cv::Rect both = a & b;
    const double overlap = static_cast<double>(both.width) * both.height;
    const double smaller = std::min(static_cast<double>(a.width) * a.height, static_cast<double>(b.width) * b.height);
    if (overlap > kMaxPairOverlap * smaller) return false;
    return pairGap(a, b) <= kMaxPairGap;
}

// Boxes beyond this many, in order of area, are not searched for a pair.
constexpr size_t kPairSearchBoxes = 32;

// Cuts the detector's list down to the lens pair, ordered by x (on equal x the larger
// stays first). The pair is the first, in order of falling area, that can be the two
// lenses of one frame (isLensPair): the largest box with the largest of its possible
// partners, else the second largest with the largest of its possible partners below it,
// and so on through the 32 largest boxes. So the two largest boxes are the pair whenever
// they can be one. Equal areas keep the detector's order. Returns 0, or -1 when the list
// holds fewer than two boxes (the list untouched) or no two boxes can be a pair (the list
// then sorted by area).
// Works on a list of Detection or of a type derived from it (MappedDetection): it decides
// on the integer boxes alone and moves each element whole, with whatever it carries.
template <class Found>
int selectLensPair(std::vector<Found>& detections) {
    static_assert(std::is_base_of_v<Detection, Found>, "the pair is chosen from detections");
    if (detections.size() < 2) return -1;
    const auto area = [](const Detection& d) { return d.box.width * d.box.height; };
    std::stable_sort(detections.begin(), detections.end(),
                     [&](const Found& a, const Found& b) { return area(a) > area(b); });
    const size_t searched = std::min(detections.size(), kPairSearchBoxes);
    for (size_t i = 0; i + 1 < searched; ++i) {
        for (size_t j = i + 1; j < searched; ++j) {
            if (!isLensPair(detections[i].box, detections[j].box)) continue;
            std::vector<Found> pair{detections[i], detections[j]};
            if (pair[1].box.x < pair[0].box.x) std::swap(pair[0], pair[1]);
            detections.swap(pair);
            return 0;
        }
    }
    return -1;
}

}  // namespace optisal

#endif
