// The distance and near PDs, the camera's distance and the focal length from EXIF.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <libexif/exif-data.h>
#include <opencv2/imgcodecs.hpp>

#include "KivoOptisal.h"

struct KivoOptisalAccess {
    static void setRecords(KivoOptisal& e, const LensRecord& left, const LensRecord& right) {
        e.lensRecords[0] = left;
        e.lensRecords[1] = right;
    }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- a scene computed exactly -------------------------------------------------------
// Millimetres, origin at the bridge centre on the frame's plane, x to the image's right,
// y down, z away from the camera. Two centres of rotation R behind the plane; each eye
// fixates the camera, so its pupil lies on the line from its centre to the camera's
// pinhole; the camera looks along z and its axis meets the photo at its middle column.
struct Scene {
    double pd;             // between the centres of rotation
    double leftOffset;     // the centres' midpoint, left of the bridge centre (an off-centre frame)
    double distance;       // camera to the frame's plane
    double cameraX, cameraY;  // the camera's foot on the plane
    double rotationDepth = 27.0;
    double lensWidth = 52.0, lensHeight = 40.0, bridge = 18.0;
    double focal = 3000.0;  // pixels
    int width = 4000, height = 3000;

    double leftCentreX() const { return -pd / 2 - leftOffset; }
    double rightCentreX() const { return pd / 2 - leftOffset; }

    cv::Point2d project(double x, double y, double z) const {
        const double depth = z + distance;
        return {width * 0.5 + focal * (x - cameraX) / depth, height * 0.5 + focal * (y - cameraY) / depth};
    }

    // A pupil 13.5 mm in front of its centre of rotation, on the axis to the camera.
    cv::Point2d pupil(double centreX) const {
        const double cx = centreX, cy = -2.0, cz = rotationDepth;
        const double dx = cameraX - cx, dy = cameraY - cy, dz = -distance - cz;
        const double t = 13.5 / std::sqrt(dx * dx + dy * dy + dz * dz);
        return project(cx + t * dx, cy + t * dy, cz + t * dz);
    }

    LensRecord lens(double innerX, double outerX, double centreX) const {
        const cv::Point2d a = project(std::min(innerX, outerX), -lensHeight / 2, 0.0);
        const cv::Point2d b = project(std::max(innerX, outerX), lensHeight / 2, 0.0);
        const cv::Point2d p = pupil(centreX);
        return LensRecord{float(a.x), float(a.y), float(b.x - a.x), float(b.y - a.y), float(p.x), float(p.y), 0.9f};
    }

    void into(KivoOptisal& e) const {
        KivoOptisalAccess::setRecords(e, lens(-bridge / 2, -bridge / 2 - lensWidth, leftCentreX()),
                                      lens(bridge / 2, bridge / 2 + lensWidth, rightCentreX()));
    }
};

// The plane's crossing point of the line from a centre of rotation to a point straight
// ahead of the bridge centre at distance w: the near PD's geometry, computed apart.
double nearCrossing(double centreX, double w, double r) {
    // From (centreX, r) towards (0, -w); the plane is z = 0.
    const double t = r / (r + w);
    return centreX + (0.0 - centreX) * t;
}

TEST(DistancePD, ExactSceneOverDistancesPDsAndCameraPlaces) {
    struct Place {
        double x, y;
    };
    const Place places[] = {{0, 0}, {45, 0}, {-30, 120}, {60, -100}};
    for (const double distance : {250.0, 400.0, 650.0, 1000.0, 2000.0}) {
        for (const double pd : {50.0, 57.5, 64.0, 70.0, 75.0}) {
            for (const Place& place : places) {
                Scene s{pd, 1.3, distance, place.x, place.y};
                SCOPED_TRACE(testing::Message() << "distance " << distance << " pd " << pd << " camera at "
                                                << place.x << ", " << place.y);
                KivoOptisal e;
                s.into(e);
                DistancePDResults r{};
                const double reading = 350.0;
                ASSERT_EQ(e.Optisal_distancePD(s.lensWidth, s.width, distance, &r, reading), 0);
                EXPECT_NEAR(r.totalPD, pd, 0.05);
                EXPECT_NEAR(r.leftMonoPD, -s.leftCentreX(), 0.05);
                EXPECT_NEAR(r.rightMonoPD, s.rightCentreX(), 0.05);
                EXPECT_FLOAT_EQ(r.leftMonoPD + r.rightMonoPD, r.totalPD);
                const double nearLeft = -nearCrossing(s.leftCentreX(), reading, s.rotationDepth);
                const double nearRight = nearCrossing(s.rightCentreX(), reading, s.rotationDepth);
                EXPECT_NEAR(r.nearPD, nearLeft + nearRight, 0.05);
                EXPECT_NEAR(r.nearLeftMonoPD, nearLeft, 0.05);
                EXPECT_NEAR(r.nearRightMonoPD, nearRight, 0.05);

                double estimated = 0;
                ASSERT_EQ(e.Optisal_cameraDistance(s.lensWidth, s.focal, &estimated), 0);
                EXPECT_NEAR(estimated, distance, distance * 1e-5);
            }
        }
    }
}

// Uncorrected, the same scene's photo PD is short by P * R / (d + R), and the near PD for
// a reading distance equal to the camera's distance is the photo's own PD.
TEST(DistancePD, PhotoPDIsTheNearPDAtTheCameraDistance) {
    Scene s{64.0, 0.0, 400.0, 0.0, 0.0};
    KivoOptisal e;
    s.into(e);
    DistancePDResults r{};
    ASSERT_EQ(e.Optisal_distancePD(s.lensWidth, s.width, s.distance, &r, s.distance), 0);
    const double photoPD = 64.0 * 400.0 / 427.0;
    EXPECT_NEAR(r.nearPD, photoPD, 0.01);
    EXPECT_NEAR(static_cast<double>(r.totalPD) - photoPD, 4.05, 0.01);
    // The default reading distance is 400 mm and R 27 mm.
    DistancePDResults d{};
    ASSERT_EQ(e.Optisal_distancePD(s.lensWidth, s.width, s.distance, &d), 0);
    EXPECT_FLOAT_EQ(d.nearPD, r.nearPD);
    // A deeper R lengthens the distance PD.
    ASSERT_EQ(e.Optisal_distancePD(s.lensWidth, s.width, s.distance, &d, 400.0, 30.0), 0);
    EXPECT_NEAR(d.totalPD, photoPD * 430.0 / 400.0, 0.01);
}

TEST(DistancePD, BadInputsWriteNothing) {
    Scene s{64.0, 0.0, 500.0, 0.0, 0.0};
    KivoOptisal e;
    s.into(e);
    struct Case {
        const char* what;
        double lensWidth;
        int width;
        double distance, reading, depth;
    };
    const Case cases[] = {
        {"camera distance 0", 52, 4000, 0.0, 400, 27},
        {"negative camera distance", 52, 4000, -500, 400, 27},
        {"camera distance NaN", 52, 4000, kNaN, 400, 27},
        {"camera distance infinite", 52, 4000, kInf, 400, 27},
        {"reading distance equal to R", 52, 4000, 500, 27, 27},
        {"reading distance shorter than R", 52, 4000, 500, 20, 27},
        {"reading distance NaN", 52, 4000, 500, kNaN, 27},
        {"reading distance infinite", 52, 4000, 500, kInf, 27},
        {"R 0", 52, 4000, 500, 400, 0},
        {"R infinite", 52, 4000, 500, 400, kInf},
        {"lens width 0", 0, 4000, 500, 400, 27},
        {"lens width NaN", kNaN, 4000, 500, 400, 27},
        {"image width 0", 52, 0, 500, 400, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DistancePDResults r{};
        r.totalPD = -7.0f;
        EXPECT_EQ(e.Optisal_distancePD(c.lensWidth, c.width, c.distance, &r, c.reading, c.depth), -1);
        EXPECT_EQ(r.totalPD, -7.0f);
    }
    EXPECT_EQ(e.Optisal_distancePD(52, 4000, 500, nullptr), -1);
    double d = -7.0;
    for (const double focal : {0.0, -1.0, kNaN, kInf}) EXPECT_EQ(e.Optisal_cameraDistance(52, focal, &d), -1);
    EXPECT_EQ(e.Optisal_cameraDistance(0, 3000, &d), -1);
    EXPECT_EQ(e.Optisal_cameraDistance(52, 3000, nullptr), -1);
    EXPECT_EQ(d, -7.0);

    // Without a measurement that found both pupils there is nothing to correct.
    KivoOptisal fresh;
    DistancePDResults r{};
    EXPECT_EQ(fresh.Optisal_distancePD(52, 4000, 500, &r), -1);
    EXPECT_EQ(fresh.Optisal_cameraDistance(52, 3000, &d), -1);
    LensRecord left{}, right{};
    left.boxWidth = right.boxWidth = 100;
    left.pupilScore = 0.8f;  // the right pupil not found
    KivoOptisalAccess::setRecords(fresh, left, right);
    EXPECT_EQ(fresh.Optisal_distancePD(52, 4000, 500, &r), -1);
    EXPECT_EQ(fresh.Optisal_cameraDistance(52, 3000, &d), -1);
}

// --- the focal length from EXIF -------------------------------------------------------

// EXIF tags for a fixture, written by libexif.
struct Tag {
    ExifIfd ifd;
    ExifTag tag;
    ExifFormat format;
    unsigned numerator;
    unsigned denominator = 1;
};

std::vector<unsigned char> exifBlock(const std::vector<Tag>& tags, ExifByteOrder order) {
    ExifData* data = exif_data_new();
    exif_data_set_byte_order(data, order);
    for (const Tag& t : tags) {
        ExifEntry* e = exif_entry_new();
        e->tag = t.tag;
        e->format = t.format;
        e->components = 1;
        e->size = exif_format_get_size(t.format);
        e->data = static_cast<unsigned char*>(calloc(1, e->size));
        if (t.format == EXIF_FORMAT_SHORT) exif_set_short(e->data, order, static_cast<ExifShort>(t.numerator));
        if (t.format == EXIF_FORMAT_LONG) exif_set_long(e->data, order, t.numerator);
        if (t.format == EXIF_FORMAT_RATIONAL) exif_set_rational(e->data, order, ExifRational{t.numerator, t.denominator});
        if (t.format == EXIF_FORMAT_ASCII) std::memcpy(e->data, "X", 1);
        exif_content_add_entry(data->ifd[t.ifd], e);
        exif_entry_unref(e);
    }
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data, &bytes, &size);
    std::vector<unsigned char> block(bytes, bytes + size);
    free(bytes);
    exif_data_unref(data);
    return block;
}

// A small JPEG with the EXIF block as its APP1 segment, right after the start marker.
std::vector<unsigned char> jpegWith(const std::vector<unsigned char>& exif) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", cv::Mat(16, 24, CV_8UC3, cv::Scalar(40, 90, 200)), jpeg);
    if (exif.empty()) return jpeg;
    const size_t length = exif.size() + 2;
    std::vector<unsigned char> app1 = {0xFF, 0xE1, static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length & 0xFF)};
    app1.insert(app1.end(), exif.begin(), exif.end());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

const Tag kWidth4000{EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, EXIF_FORMAT_LONG, 4000};
const Tag kHeight3000{EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, EXIF_FORMAT_SHORT, 3000};
const Tag kFocal35{EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, EXIF_FORMAT_SHORT, 26};
const Tag kFocal{EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, EXIF_FORMAT_RATIONAL, 425, 100};
// 1000 pixels per millimetre across, 800 down: unequal, so that a swapped axis shows.
const Tag kPlaneX{EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION, EXIF_FORMAT_RATIONAL, 10000};
const Tag kPlaneY{EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, 8000};
const Tag kUnitCm{EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, 3};
const Tag kTurned{EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 6};
const Tag kMake{EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, 0};

const double kFrom35 = 26.0 * 5000.0 / std::hypot(36.0, 24.0);  // 3004.6 px for 4000 x 3000

TEST(ExifFocalLength, FixturesWithAndWithoutTheTags) {
    struct Case {
        const char* what;
        std::vector<Tag> tags;
        int width, height;
        double focal;             // 0: refused
        const char* explanation;  // a part of it
    };
    const Case cases[] = {
        {"35 mm equivalent and the photo's diagonal", {kWidth4000, kHeight3000, kFocal35}, 4000, 3000, kFrom35,
         "FocalLengthIn35mmFilm 26"},
        {"the sensor's figures before the 35 mm equivalent",
         {kWidth4000, kHeight3000, kFocal35, kFocal, kPlaneX, kPlaneY, kUnitCm}, 4000, 3000, 4250.0, "FocalLength 4.25"},
        {"focal-plane resolution in inches when no unit is given",
         {kWidth4000, kHeight3000, kFocal, {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION, EXIF_FORMAT_RATIONAL, 25400},
          {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, 25400}},
         4000, 3000, 4250.0, ""},
        {"turned upright: rows along the sensor's columns",
         {kWidth4000, kHeight3000, kFocal, kPlaneX, kPlaneY, kUnitCm, kTurned}, 3000, 4000, 3400.0, ""},
        {"turned upright, 35 mm equivalent", {kWidth4000, kHeight3000, kFocal35, kTurned}, 3000, 4000, kFrom35, ""},
        {"decoded without turning", {kWidth4000, kHeight3000, kFocal, kPlaneX, kPlaneY, kUnitCm, kTurned}, 4000, 3000,
         4250.0, ""},
        {"resized", {kWidth4000, kHeight3000, kFocal35}, 2000, 1500, 0, "EXIF gives 4000 x 3000 pixels, the photo is 2000 x 1500"},
        {"cropped", {kWidth4000, kHeight3000, kFocal35, kTurned}, 3000, 3000, 0, "cropped or resized"},
        {"no pixel size", {kFocal35}, 4000, 3000, 0, "no pixel size"},
        {"no focal length", {kWidth4000, kHeight3000, kMake}, 4000, 3000, 0, "EXIF gives no focal length"},
        {"35 mm equivalent 0 (unknown)",
         {kWidth4000, kHeight3000, {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, EXIF_FORMAT_SHORT, 0}}, 4000,
         3000, 0, "no focal length"},
        {"focal length without the sensor's size", {kWidth4000, kHeight3000, kFocal}, 4000, 3000, 0,
         "the sensor's size is unknown"},
        {"focal-plane resolution of unknown unit",
         {kWidth4000, kHeight3000, kFocal, kPlaneX, kPlaneY,
          {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, 9}},
         4000, 3000, 0, "the sensor's size is unknown"},
        {"focal-plane resolution unit beyond an int (found by fuzz_exif)",
         {kWidth4000, kHeight3000, kFocal, kPlaneX, kPlaneY,
          {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, EXIF_FORMAT_LONG, 0xA2100004u}},
         4000, 3000, 0, "the sensor's size is unknown"},
    };
    for (const Case& c : cases) {
        for (const ExifByteOrder order : {EXIF_BYTE_ORDER_INTEL, EXIF_BYTE_ORDER_MOTOROLA}) {
            SCOPED_TRACE(testing::Message() << c.what << (order == EXIF_BYTE_ORDER_INTEL ? " (II)" : " (MM)"));
            const std::vector<unsigned char> block = exifBlock(c.tags, order);
            // As a JPEG file and as the bare block.
            for (const std::vector<unsigned char>& bytes : {jpegWith(block), block}) {
                double focal = -7.0;
                std::string explanation;
                const int status =
                    KivoOptisal::Optisal_exifFocalLength(bytes.data(), bytes.size(), c.width, c.height, &focal, &explanation);
                if (c.focal > 0) {
                    ASSERT_EQ(status, 0) << explanation;
                    EXPECT_NEAR(focal, c.focal, 1e-6 * c.focal);
                } else {
                    EXPECT_EQ(status, -1);
                    EXPECT_EQ(focal, -7.0);
                }
                EXPECT_NE(explanation.find(c.explanation), std::string::npos) << explanation;
            }
        }
    }
}

TEST(ExifFocalLength, NoExifAtAll) {
    const std::vector<unsigned char> plain = jpegWith({});
    const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'};
    std::vector<unsigned char> png;
    cv::imencode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), png);
    for (const std::vector<unsigned char>* bytes : {&plain, &junk, static_cast<const std::vector<unsigned char>*>(&png)}) {
        double focal = -7.0;
        std::string explanation;
        EXPECT_EQ(KivoOptisal::Optisal_exifFocalLength(bytes->data(), bytes->size(), 8, 8, &focal, &explanation), -1);
        EXPECT_EQ(explanation, "no EXIF");
        EXPECT_EQ(focal, -7.0);
    }
    double focal = 0;
    EXPECT_EQ(KivoOptisal::Optisal_exifFocalLength(nullptr, 0, 8, 8, &focal), -1);
    const std::vector<unsigned char> good = jpegWith(exifBlock({kWidth4000, kHeight3000, kFocal35}, EXIF_BYTE_ORDER_INTEL));
    EXPECT_EQ(KivoOptisal::Optisal_exifFocalLength(good.data(), good.size(), 4000, 3000, nullptr), -1);
    EXPECT_EQ(KivoOptisal::Optisal_exifFocalLength(good.data(), good.size(), 0, 3000, &focal), -1);
    // Every cut of the file is read safely (the sanitizer builds watch the reads), and a
    // cut that keeps the tags still gives the same figure.
    for (size_t size = 1; size < good.size(); size += 7) {
        double f = 0;
        if (KivoOptisal::Optisal_exifFocalLength(good.data(), size, 4000, 3000, &f) == 0) {
            EXPECT_NEAR(f, kFrom35, 1e-6);
        }
    }
}

}  // namespace
