// Reading a photo for measuring: the file's bytes (regular files and standard input
// only), the picture size from the format's header, checked against a pixel limit before
// anything is decoded, checks that refuse corrupt or truncated JPEG and PNG data, and
// OpenCV's decoder (cv::imdecode, the EXIF orientation applied).
//
// What is here is what OpenCV does not do: it would open a FIFO and wait; its pixel limit
// (OPENCV_IO_MAX_IMAGE_PIXELS) is fixed when the library loads; it decodes a truncated or
// damaged JPEG into a picture whose rest is grey; and a damaged PNG, which it refuses,
// leaves libpng's lines on standard error.
#ifndef OPTISAL_MEASURE_PHOTO_READER_H
#define OPTISAL_MEASURE_PHOTO_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace measure {

// The default pixel limit: 100 megapixels.
constexpr std::uint64_t kDefaultMaxPixels = 100000000;

// The name that stands for standard input.
inline const char* const kStandardInput = "-";

// A photo as read: `image` is 8-bit BGR when `error` is empty; otherwise `error` is the
// failure's reason ("not a regular file", "image too large", "corrupt image", ...).
// width and height are the header's when it was read, else 0.
struct Photo {
    cv::Mat image;
    std::string error;
    int width = 0;
    int height = 0;
};

// The largest file read for a limit of maxPixels: room for an uncompressed picture of
// four bytes a pixel, plus 64 MiB of other content.
std::uint64_t maxFileBytes(std::uint64_t maxPixels);

// Opens `path` for reading when it is a regular file (through links): answers the
// descriptor, with the file's size in *size when asked, or -1 with `error` set to
// "unreadable file: <system message>" or "not a regular file". A FIFO, a device or a
// folder is never opened for reading, so that it cannot block.
int openRegularFile(const std::string& path, std::string& error, std::uint64_t* size = nullptr);

// Reads all bytes of `path` (kStandardInput: standard input) into `bytes`. Answers "" or
// the reason: "unreadable file: <system message>", "not a regular file", "file too large".
// A FIFO, a device or a folder is never opened for reading, so that it cannot block.
std::string readBytes(const std::string& path, std::uint64_t maxBytes, std::string& bytes);

// Decodes a photo from memory, after reading its size from the header and checking it
// against maxPixels.
Photo decodePhoto(const unsigned char* data, std::size_t size, std::uint64_t maxPixels);

// readBytes and decodePhoto; the file's bytes are left in `bytes` when it is not null.
Photo readPhoto(const std::string& path, std::uint64_t maxPixels, std::string* bytes = nullptr);

}  // namespace measure

#endif
