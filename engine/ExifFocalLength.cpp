// The camera's focal length in pixels, from a photo's EXIF block (read by libexif).
#include "KivoOptisal.h"

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>

#include <libexif/exif-data.h>

namespace {

constexpr double kFullFrameDiagonal = 43.266615305567875;  // mm: the 36 x 24 mm frame
constexpr double kMillimetresPerInch = 25.4;

struct ExifDataRelease {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataRelease>;

class Tags {
public:
    explicit Tags(ExifData* d) : data(d), order(exif_data_get_byte_order(d)) {}

    bool empty() const {
        for (ExifContent* content : data->ifd) {
            if (content != nullptr && content->count > 0) return false;
        }
        return true;
    }

    // A SHORT or LONG tag's value.
    std::optional<double> integer(ExifIfd ifd, ExifTag tag) const {
        const ExifEntry* e = entry(ifd, tag);
        if (e == nullptr) return std::nullopt;
        if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) return exif_get_short(e->data, order);
        if (e->format == EXIF_FORMAT_LONG && e->size >= 4) return exif_get_long(e->data, order);
        return std::nullopt;
    }

    // A RATIONAL tag's value; a zero denominator gives none.
    std::optional<double> rational(ExifIfd ifd, ExifTag tag) const {
        const ExifEntry* e = entry(ifd, tag);
        if (e == nullptr || e->format != EXIF_FORMAT_RATIONAL || e->size < 8) return std::nullopt;
        const ExifRational r = exif_get_rational(e->data, order);
        if (r.denominator == 0) return std::nullopt;
        return static_cast<double>(r.numerator) / r.denominator;
    }

private:
    const ExifEntry* entry(ExifIfd ifd, ExifTag tag) const {
        return data->ifd[ifd] == nullptr ? nullptr : exif_content_get_entry(data->ifd[ifd], tag);
    }

    ExifData* data;
    ExifByteOrder order;
};

// A tag value usable as a length: present, finite and greater than 0 (EXIF writes 0 for
// "unknown").
bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; }

// Millimetres per unit of FocalPlaneResolutionUnit: 2 inch (also the tag's default), 3
// centimetre, and the 4 millimetre and 5 micrometre that some cameras write.
std::optional<double> millimetresPerUnit(const std::optional<double>& unit) {
    if (!unit) return kMillimetresPerInch;
    // Compared as read: a LONG may hold values that no int does.
    if (*unit == 2.0) return kMillimetresPerInch;
    if (*unit == 3.0) return 10.0;
    if (*unit == 4.0) return 1.0;
    if (*unit == 5.0) return 0.001;
    return std::nullopt;
}

int refuse(std::string* explanation, const std::string& why) {
    if (explanation != nullptr) *explanation = why;
    return -1;
}

}  // namespace

int KivoOptisal::Optisal_exifFocalLength(const unsigned char* bytes, std::size_t size, int imageWidth,
                                         int imageHeight, double* focalPixels, std::string* explanation) {
    if (focalPixels == nullptr || imageWidth < 1 || imageHeight < 1) {
        return refuse(explanation, "no photo size or no place for the focal length");
    }
    if (bytes == nullptr || size == 0 || size > UINT_MAX) return refuse(explanation, "no EXIF");

    ExifPtr data(exif_data_new());
    if (!data) throw std::bad_alloc();
    // Read what the file holds, without the defaults libexif would add for missing tags.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), bytes, static_cast<unsigned int>(size));
    const Tags tags(data.get());
    if (tags.empty()) return refuse(explanation, "no EXIF");

    const auto focal = tags.rational(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH);
    const auto focal35 = tags.integer(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM);
    const auto planeX = tags.rational(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION);
    const auto planeY = tags.rational(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION);
    const auto unit = millimetresPerUnit(tags.integer(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT));
    const bool fromSensor = usable(focal) && usable(planeX) && usable(planeY) && unit;
    if (!fromSensor && !usable(focal35)) {
        if (usable(focal)) {
            return refuse(explanation,
                          "EXIF gives FocalLength but neither FocalLengthIn35mmFilm nor the focal-plane "
                          "resolution: the sensor's size is unknown");
        }
        return refuse(explanation, "EXIF gives no focal length");
    }

    // The photo must be the one the EXIF describes, at the size the camera wrote it.
    const auto exifWidth = tags.integer(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION);
    const auto exifHeight = tags.integer(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION);
    if (!usable(exifWidth) || !usable(exifHeight)) {
        return refuse(explanation, "EXIF gives no pixel size (PixelXDimension, PixelYDimension) to check the "
                                   "photo against");
    }
    const auto orientation = tags.integer(EXIF_IFD_0, EXIF_TAG_ORIENTATION);
    const bool taggedTurned = orientation && *orientation >= 5 && *orientation <= 8;
    const bool asStored = *exifWidth == imageWidth && *exifHeight == imageHeight;
    const bool turned = *exifWidth == imageHeight && *exifHeight == imageWidth;
    if (!asStored && !turned) {
        std::ostringstream why;
        why << "EXIF gives " << *exifWidth << " x " << *exifHeight << " pixels, the photo is " << imageWidth << " x "
            << imageHeight << " (cropped or resized after it was taken)";
        return refuse(explanation, why.str());
    }
    // The photo's rows run along the stored picture's columns when it was turned upright.
    const bool rowsAreColumns = turned && (!asStored || taggedTurned);

    std::ostringstream used;
    double f = 0.0;
    if (fromSensor) {
        const double pixelsPerMillimetre = (rowsAreColumns ? *planeY : *planeX) / *unit;
        f = *focal * pixelsPerMillimetre;
        used << "FocalLength " << *focal << " mm at " << pixelsPerMillimetre << " px/mm on the sensor";
    } else {
        const double diagonal = std::hypot(static_cast<double>(imageWidth), static_cast<double>(imageHeight));
        f = *focal35 * diagonal / kFullFrameDiagonal;
        used << "FocalLengthIn35mmFilm " << *focal35 << " mm, photo diagonal " << diagonal << " px";
    }
    if (!(std::isfinite(f) && f > 0.0)) return refuse(explanation, "EXIF gives a focal length out of range");
    *focalPixels = f;
    if (explanation != nullptr) *explanation = used.str();
    return 0;
}
