/*
 * Runs one photo through an engine and gathers everything learned into an Outcome. measureOne
 * reads the file and passes it to measurePhoto, which also serves callers that already hold the
 * photo. Detection comes first, then the lens records, the check of the values, the distance PDs
 * and finally the picture, because each step uses what the earlier ones stored. Reader, engine and
 * drawing failures that are caught here become text in the outcome.
 */
#include "Measure.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "Annotate.h"
#include "OutputFile.h"
#include "PhotoReader.h"

namespace measure {

// The stream's default format drops trailing zeros, so 52.0 prints as "52" and 52.5 as "52.5".
std::string lensSizeText(const Job& j, bool buffer) {
    std::ostringstream s;
    if (buffer) {
        s << j.lensWidth << " mm wide";
    } else {
        s << j.lensWidth << " x " << j.lensHeight << " mm";
    }
    return s.str();
}

namespace {

// An exception's text on one line: the runtime's messages end in a newline of their own.
std::string oneLine(const char* text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Line ends are blanks by now, so "Load failed\r\n" becomes "Load failed". A text of blanks
    // alone has no last character to keep and is erased whole.
    const std::string::size_type end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line;
}

// Why the library answered -1, as far as its lens records show it. Records with two lenses
// and both pupils tell nothing more: the library refused the result itself.
std::string failureReason(const Outcome& out) {
    const LensRecord& l = out.lenses[0];
    const LensRecord& r = out.lenses[1];
    // The boxes are tested before the pupils, since a missing pupil is worth naming only once both
    // lenses were found.
    if (!out.haveBoxes()) return "fewer than two lenses";
    const bool left = l.pupilScore > 0, right = r.pupilScore > 0;
    if (!left && !right) return "pupil not found (both lenses)";
    if (!left) return "pupil not found (image-left lens)";
    if (!right) return "pupil not found (image-right lens)";
    return "not measured (the library gave no result for these lenses)";
}

// The distance and near PDs of the photo just measured by `engine`.
DistanceOutcome distancePD(const KivoOptisal& engine, const Job& job, const DistanceRequest& request,
                           const cv::Mat& photo, const std::string& bytes) {
    DistanceOutcome d;
    d.asked = true;
    d.readingDistance = request.readingDistance;
    // Each early return below leaves `ok` false and puts the cause in `detail`. `why` has two
    // uses: the cause when the EXIF gives no focal length, and the description of what was used
    // when it does.
    if (request.fromExif) {
        double focal = 0;
        std::string why;
        if (KivoOptisal::Optisal_exifFocalLength(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                 photo.cols, photo.rows, &focal, &why) != 0) {
            d.detail = "no camera distance: " + why;
            return d;
        }
        if (engine.Optisal_cameraDistance(job.lensWidth, focal, &d.cameraDistance) != 0) {
            d.detail = "no camera distance from the focal length (" + why + ")";
            return d;
        }
        // Set only once a camera distance exists; until then the source stays "none".
        d.source = "EXIF";
        d.detail = why;
    } else {
        d.source = "given";
        d.cameraDistance = request.cameraDistance;
    }
    // A failure here still leaves the camera distance and its source in the outcome, so both can
    // be reported without a distance PD.
    if (engine.Optisal_distancePD(job.lensWidth, photo.cols, d.cameraDistance, &d.values, request.readingDistance) !=
        0) {
        std::ostringstream s;
        s << "no distance PD for a camera at " << d.cameraDistance << " mm";
        d.detail = s.str();
        return d;
    }
    d.ok = true;
    return d;
}

// Also called for a photo that was not measured: the annotation then carries the reason, with
// whatever lens records there are. A failure to draw or write sets only `pictureError` and leaves
// the measurement as it is.
void drawPicture(const Job& job, bool buffer, const cv::Mat& seen, Outcome& out) {
    Annotation a;
    a.lenses[0] = out.lenses[0];
    a.lenses[1] = out.lenses[1];
    a.measured = out.ok;
    a.pd = out.values[0];
    a.leftMono = out.values[1];
    a.rightMono = out.values[2];
    a.leftHeight = out.values[3];
    a.rightHeight = out.values[4];
    a.levelled = out.levelled;
    a.entry = buffer ? "buffer" : "image";
    a.lensSize = lensSizeText(job, buffer);
    a.failure = out.reason;
    a.distance = out.distance;
    try {
        const cv::Mat picture = annotate(seen, a);
        std::vector<unsigned char> bytes;
        std::string ending = std::filesystem::path(job.annotated).extension().string();
        // The ending selects the encoder, so "face.JPG" is handed on as ".jpg". The quality
        // setting concerns JPEG alone.
        for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // This text stands unless encoding succeeds; the write's own result then replaces it, and
        // an empty one means the file was written.
        std::string error = "cannot encode the picture";
        if (cv::imencode(ending, picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 92})) {
            error = writeWholeFile(job.annotated, bytes.data(), bytes.size(), 0666);
        }
        if (error.empty()) {
            out.annotated = job.annotated;
        } else {
            out.pictureError = "cannot write " + job.annotated + ": " + error;
        }
    } catch (const std::exception& e) {
        out.pictureError = "cannot write " + job.annotated + ": " + e.what();
    }
}

}  // namespace

Outcome measureOne(KivoOptisal& engine, const Job& job, bool buffer, std::uint64_t maxPixels,
                   const DistanceRequest& distance) {
    // A bad manifest row ends here, before the reader or the engine is touched.
    if (!job.error.empty()) {
        Outcome out;
        out.reason = job.error;
        return out;
    }
    std::string bytes;
    // The file's bytes are kept only when the EXIF will be needed; otherwise `bytes` stays empty.
    const Photo photo = readPhoto(job.file, maxPixels, distance.fromExif ? &bytes : nullptr);
    return measurePhoto(engine, job, buffer, photo, distance, bytes);
}

Outcome measurePhoto(KivoOptisal& engine, const Job& job, bool buffer, const Photo& photo,
                     const DistanceRequest& distance, const std::string& bytes) {
    Outcome out;
    out.width = photo.width;
    out.height = photo.height;
    if (!photo.error.empty()) {
        out.reason = photo.error;
        return out;
    }

    // The engine levels a tilted photo in place: it gets a copy, the original stays to
    // tell whether it did.
    cv::Mat seen = photo.image.clone();
    int status = -1;
    try {
        if (buffer) {
            status = engine.Optisal_dect(seen.data, static_cast<float>(job.lensWidth), seen.cols, seen.rows,
                                         out.values);
        } else {
            // The struct carries the lens size in and the results out. Its sizes are whole
            // millimetres, so the casts drop any fraction: 52.7 would go in as 52.
            FrameDectResults r{};
            r.lensWidth = static_cast<int>(job.lensWidth);
            r.lensHeight = static_cast<int>(job.lensHeight);
            status = engine.Optisal_dect(seen, &r);
            if (status == 0) {
                out.values[0] = r.totalPD;
                out.values[1] = r.leftMonoPD;
                out.values[2] = r.rightMonoPD;
                out.values[3] = r.leftHeight;
                out.values[4] = r.rightHeight;
            }
        }
        // Fetched whatever the status, because failureReason works from these records when the
        // engine gave no result.
        out.haveRecords = engine.Optisal_records(out.lenses) == 0;
    } catch (const std::exception& e) {
        // A model whose run fails inside the runtime, or an error of the image library.
        out.reason = "library error: " + oneLine(e.what());
        return out;
    } catch (...) {
        out.reason = "library error";
        return out;
    }
    // Compares the engine's copy with the untouched original; a single changed byte counts as
    // levelled.
    out.levelled = std::memcmp(seen.data, photo.image.data, photo.image.total() * photo.image.elemSize()) != 0;
    if (status == 0) {
        out.ok = true;
        for (const float v : out.values) {
            if (!std::isfinite(v)) {
                // A lens size near the float range's end: no value to report.
                out.ok = false;
                out.reason = "results out of range (the lens size is too large)";
            }
        }
    } else {
        out.reason = failureReason(out);
    }
    // Placed after the finite check, so no distance is computed for values that were just
    // rejected.
    if (out.ok && distance.wanted) out.distance = distancePD(engine, job, distance, photo.image, bytes);
    // Uses `seen`, not the original, because the lens records refer to the image as the engine
    // left it.
    if (!job.annotated.empty()) drawPicture(job, buffer, seen, out);
    return out;
}

}  // namespace measure
