// The engine's own levelling warp against cv::warpAffine, pixel for pixel.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/Levelling.h"

namespace {

// The reference: OpenCV's warp of the whole photo, with the engine's interpolation and black border.
cv::Mat opencvLevelled(const cv::Mat& photo, const cv::Mat& rotation) {
    cv::Mat image = photo.clone();
    cv::warpAffine(image, image, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return image;
}

// Pixels that differ between two images of one size and type.
int differingSamples(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1));
}

cv::Mat noise(int rows, int cols, int type, std::mt19937& rng) {
    cv::Mat m(rows, cols, type);
    cv::theRNG().state = rng();
    cv::randu(m, 0, 256);
    return m;
}

// Sizes from one pixel up to a camera photo, turns of both signs from a fraction of a
// degree (a 7-pixel tilt across a wide photo) to beyond 90 degrees, and centres inside
// and outside the photo: every pixel the same as OpenCV's, edges and corners included.
TEST(Levelling, SamePixelsAsOpenCvWarp) {
    std::mt19937 rng(20261225);
    std::uniform_real_distribution<float> place(-0.25f, 1.25f);
    const cv::Size sizes[] = {{1, 1}, {2, 1}, {1, 5}, {2, 2}, {3, 7}, {17, 4}, {64, 64}, {333, 101}, {640, 480}, {1280, 960}};
    const double angles[] = {-150.0, -89.0, -45.0, -30.0, -12.5, -7.0, -3.3, -0.7, -0.12, 0.0,
                             0.2, 0.9, 4.1, 7.0, 19.0, 45.0, 60.0, 120.0, 180.0};
    std::vector<uint8_t> buffer;
    for (const cv::Size& size : sizes) {
        for (double angle : angles) {
            const cv::Mat photo = noise(size.height, size.width, CV_8UC3, rng);
            const cv::Point2f centre(place(rng) * static_cast<float>(size.width), place(rng) * static_cast<float>(size.height));
            const cv::Mat rotation = cv::getRotationMatrix2D(centre, angle, 1.0);
            cv::Mat image = photo.clone();
            optisal::warpInPlace(image, rotation, buffer);
            EXPECT_EQ(differingSamples(image, opencvLevelled(photo, rotation)), 0)
                << size << " turned " << angle << " degrees about " << centre;
        }
    }
}

// A view into a larger picture (rows not packed) is warped in place, and the pixels
// around the view are left alone; the buffer, reused from a larger photo, holds nothing
// that leaks into a smaller one.
TEST(Levelling, ViewIsWarpedInPlace) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buffer;
    cv::Mat first = noise(300, 400, CV_8UC3, rng);
    optisal::warpInPlace(first, cv::getRotationMatrix2D(cv::Point2f(200, 150), 10.0, 1.0), buffer);

    const cv::Mat picture = noise(120, 160, CV_8UC3, rng);
    cv::Mat target = picture.clone();
    const cv::Rect region(13, 9, 101, 77);
    cv::Mat view = target(region);
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(40.5f, 30.0f), -8.0, 1.0);
    optisal::warpInPlace(view, rotation, buffer);
    EXPECT_EQ(view.data, target.data + target.step * 9 + 13 * 3);
    EXPECT_EQ(differingSamples(view, opencvLevelled(picture(region), rotation)), 0);
    cv::Mat outside = target.clone(), expected = picture.clone();
    outside(region).setTo(0);
    expected(region).setTo(0);
    EXPECT_EQ(differingSamples(outside, expected), 0);
}

// What the fast path does not take goes to OpenCV: other channel counts, and positions
// far outside the photo (a centre thousands of pixels away).
TEST(Levelling, OtherImagesGoToOpenCv) {
    std::mt19937 rng(3);
    std::vector<uint8_t> buffer;
    struct Case {
        int type;
        cv::Point2f centre;
        double angle;
    };
    const Case cases[] = {{CV_8UC1, {50, 40}, 9.0}, {CV_8UC4, {50, 40}, -9.0}, {CV_8UC3, {60000, -50000}, 20.0}};
    for (const Case& c : cases) {
        const cv::Mat photo = noise(80, 100, c.type, rng);
        const cv::Mat rotation = cv::getRotationMatrix2D(c.centre, c.angle, 1.0);
        cv::Mat image = photo.clone();
        optisal::warpInPlace(image, rotation, buffer);
        EXPECT_EQ(differingSamples(image, opencvLevelled(photo, rotation)), 0) << "type " << c.type;
    }
}

// A photo turned by a few degrees is warped band by band: the working copy holds the
// rows a band reads, not the whole photo.
TEST(Levelling, SmallTurnKeepsAPartOfThePhoto) {
    std::mt19937 rng(11);
    const cv::Mat photo = noise(960, 1280, CV_8UC3, rng);
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(600, 500), 6.0, 1.0);
    std::vector<uint8_t> buffer;
    cv::Mat image = photo.clone();
    optisal::warpInPlace(image, rotation, buffer);
    EXPECT_EQ(differingSamples(image, opencvLevelled(photo, rotation)), 0);
    EXPECT_LT(buffer.size(), photo.total() * 3 / 2);
}

}  // namespace
