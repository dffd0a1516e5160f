// Measuring one photo with one engine, and drawing its picture.
#ifndef OPTISAL_MEASURE_MEASURE_H
#define OPTISAL_MEASURE_MEASURE_H

#include <cstdint>
#include <string>

#include "Inputs.h"
#include "KivoOptisal.h"
#include "Options.h"
#include "PhotoReader.h"

namespace measure {

// The distance and near PDs of a measured photo, when they were asked for.
struct DistanceOutcome {
    bool asked = false;
    bool ok = false;              // values hold the distance and near PDs
    DistancePDResults values{};
    double cameraDistance = 0;    // mm, when known
    std::string source = "none";  // "given", "EXIF" or "none"
    std::string detail;           // the EXIF tags used, or why there is no distance PD
    double readingDistance = 0;
};

struct Outcome {
    bool ok = false;
    std::string reason;           // why not, when !ok
    float values[5] = {};         // pd, left mono, right mono, left height, right height
    LensRecord lenses[2] = {};
    bool haveRecords = false;     // the engine ran and its records are meaningful
    bool levelled = false;
    int width = 0, height = 0;
    std::string annotated;        // the picture written, if any
    std::string pictureError;     // why the requested picture could not be written
    DistanceOutcome distance;

    bool haveBoxes() const { return haveRecords && lenses[0].boxWidth > 0 && lenses[1].boxWidth > 0; }
};

// "52 x 38 mm" for the image entry, "52.5 mm wide" for the buffer entry.
std::string lensSizeText(const Job& j, bool buffer);

// Reads, measures and (when the job asks for it) draws one photo. The reason of a failure
// is what the tool itself saw: the reader's, or what the engine's lens records show.
// With distance.wanted, a measured photo also gets its distance and near PDs (the camera's
// distance from the photo file's EXIF with distance.fromExif).
Outcome measureOne(KivoOptisal& engine, const Job& job, bool buffer, std::uint64_t maxPixels,
                   const DistanceRequest& distance = {});

// The same for a photo already read; `bytes` is its file (for its EXIF).
Outcome measurePhoto(KivoOptisal& engine, const Job& job, bool buffer, const Photo& photo,
                     const DistanceRequest& distance = {}, const std::string& bytes = {});

}  // namespace measure

#endif
