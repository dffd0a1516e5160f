// Drawing of the annotated picture: what the engine found, labelled in millimetres.
#ifndef OPTISAL_MEASURE_ANNOTATE_H
#define OPTISAL_MEASURE_ANNOTATE_H

#include <string>

#include <opencv2/core.hpp>

#include "KivoOptisal.h"
#include "Measure.h"

namespace measure {

struct Annotation {
    LensRecord lenses[2];     // the engine's records, image-left first (photo pixels)
    bool measured = false;    // the five values below are valid
    float pd = 0, leftMono = 0, rightMono = 0, leftHeight = 0, rightHeight = 0;
    bool levelled = false;
    std::string entry;        // "image" or "buffer"
    std::string lensSize;     // e.g. "52 x 38 mm" or "52.5 mm wide"
    std::string failure;      // why it was not measured (when !measured)
    DistanceOutcome distance; // the distance PD beside the photo's, when it was asked for
};

// Draws on a copy of `photo` (the photo as the engine saw it) and returns the picture.
// Small photos are enlarged first so that the labels stay legible.
cv::Mat annotate(const cv::Mat& photo, const Annotation& a);

}  // namespace measure

#endif
