/*
 * Turns a path, standard input or a block of bytes into a decoded colour picture, or into a Photo
 * carrying a short error text. readPhoto passes the bytes that readBytes collects to decodePhoto,
 * which picks a format from the first bytes and lets that format's parser find the width and
 * height. The pixel limit is applied to those header sizes before OpenCV is called, so an
 * oversized picture is refused without being decoded in full. JPEG and PNG streams are also
 * checked for damage at this stage; for the other formats a readable size is enough to go on to
 * OpenCV. The parsers share the Bytes view and must test a range with has() before reading numbers
 * from it.
 */
#include "PhotoReader.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

namespace measure {

namespace {

// ------------------------------------------------------------------ header sizes

struct Size {
    // Zero stands for "not found": decodePhoto refuses a picture with a zero side.
    std::uint64_t width = 0, height = 0;
};

enum class Format { Unknown, Jpeg, Png, Bmp, Pnm, Tiff, Webp, Jp2, J2k };

// A view of the caller's buffer, which must outlive it. le(), be() and direct use of data check no
// bounds; has() and startsWith() do.
class Bytes {
public:
    Bytes(const unsigned char* d, std::size_t n) : data(d), size(n) {}
    // Compares by subtraction because at + n could wrap for offsets taken from a file. With size
    // 12, at 10 and n 4, 4 <= 2 is false.
    bool has(std::size_t at, std::size_t n) const { return at <= size && n <= size - at; }
    bool startsWith(std::size_t at, const char* text) const {
        const std::size_t n = std::strlen(text);
        return has(at, n) && std::memcmp(data + at, text, n) == 0;
    }
    // Little-endian number of n bytes, at most 8 to fit the result: the bytes 34 12 give 0x1234,
    // while be() gives 0x3412.
    std::uint64_t le(std::size_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
        return v;
    }
    std::uint64_t be(std::size_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
        return v;
    }
    const unsigned char* data;
    std::size_t size;
};

// Goes by content alone, not by file name. Some of these marks are just two bytes long, so a match
// is provisional until the format's size parser has accepted the header.
Format sniff(const Bytes& b) {
    if (b.has(0, 3) && b.data[0] == 0xFF && b.data[1] == 0xD8 && b.data[2] == 0xFF) return Format::Jpeg;
    if (b.startsWith(0, "\x89PNG\r\n\x1a\n")) return Format::Png;
    if (b.startsWith(0, "BM")) return Format::Bmp;
    if (b.has(0, 2) && b.data[0] == 'P' && b.data[1] >= '1' && b.data[1] <= '7') return Format::Pnm;
    if (b.startsWith(0, "II*") || b.startsWith(0, "MM") || b.startsWith(0, "II+")) return Format::Tiff;
    if (b.startsWith(0, "RIFF") && b.startsWith(8, "WEBP")) return Format::Webp;
    if (b.has(0, 12) && b.be(0, 4) == 12 && b.startsWith(4, "jP  ")) return Format::Jp2;
    if (b.has(0, 4) && b.be(0, 4) == 0xFF4FFF51) return Format::J2k;
    return Format::Unknown;
}

// The header length at offset 14 selects the layout: 12 means 16-bit unsigned sides, other lengths
// are read as 32-bit signed ones.
bool bmpSize(const Bytes& b, Size& s) {
    if (!b.has(14, 4)) return false;
    const std::uint64_t header = b.le(14, 4);
    if (header == 12) {
        if (!b.has(18, 4)) return false;
        s = {b.le(18, 2), b.le(20, 2)};
        return true;
    }
    if (!b.has(18, 8)) return false;
    const auto w = static_cast<std::int32_t>(b.le(18, 4));
    const auto h = static_cast<std::int32_t>(b.le(22, 4));
    // A negative height marks rows stored top-down, so -480 becomes 480. Widening to 64 bits first
    // keeps the absolute value of the smallest 32-bit number representable.
    s = {static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(w))),
         static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(h)))};
    return true;
}

// Netpbm: "P1".."P6" then width and height as decimal tokens (comments from '#' to the end
// of the line); "P7" (PAM) has WIDTH and HEIGHT lines.
bool pnmSize(const Bytes& b, Size& s) {
    // Starts past the two magic bytes, whose presence sniff() has already established; that also
    // makes the read of data[1] below valid.
    std::size_t at = 2;
    // Skips white space and comments, then collects one token; false at the end of the data. The
    // 32-character cap bounds memory on binary input, and the rest of a longer run comes back as
    // the next token.
    auto token = [&](std::string& out) {
        out.clear();
        while (at < b.size) {
            const char c = static_cast<char>(b.data[at]);
            if (c == '#') {
                while (at < b.size && b.data[at] != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
            } else {
                break;
            }
        }
        while (at < b.size && !std::isspace(b.data[at]) && b.data[at] != '#' && out.size() < 32) {
            out += static_cast<char>(b.data[at++]);
        }
        return !out.empty();
    };
    // Up to 18 decimal digits fit in 64 bits, so stoull cannot throw out of range here.
    auto number = [](const std::string& t, std::uint64_t& v) {
        if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        v = std::stoull(t);
        return true;
    };
    std::string t;
    if (b.data[1] != '7') {
        return token(t) && number(t, s.width) && token(t) && number(t, s.height);
    }
    bool haveW = false, haveH = false;
    // A key that is not wanted is passed over, and its value then comes round as another unknown
    // key: "DEPTH 3" takes two turns. The bound of 64 turns ends the search in data without
    // ENDHDR.
    for (int n = 0; n < 64 && token(t) && t != "ENDHDR"; ++n) {
        if (t == "WIDTH") haveW = token(t) && number(t, s.width);
        else if (t == "HEIGHT") haveH = token(t) && number(t, s.height);
    }
    return haveW && haveH;
}

// TIFF and BigTIFF: ImageWidth (256) and ImageLength (257) of the first directory.
bool tiffSize(const Bytes& b, Size& s) {
    if (!b.has(0, 8)) return false;
    const bool little = b.data[0] == 'I';
    auto get = [&](std::size_t at, int n) { return little ? b.le(at, n) : b.be(at, n); };
    const bool big = get(2, 2) == 43;
    if (!big && get(2, 2) != 42) return false;
    if (big && !b.has(0, 16)) return false;
    const std::uint64_t dir = big ? get(8, 8) : get(4, 4);
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, valueAt = big ? 12 : 8;
    // The 64-bit offset is compared with the size before it is narrowed to size_t, so a huge one
    // cannot be cut down to a plausible position.
    if (dir > b.size || !b.has(static_cast<std::size_t>(dir), static_cast<std::size_t>(countBytes))) return false;
    const std::uint64_t count = get(static_cast<std::size_t>(dir), countBytes);
    bool haveW = false, haveH = false;
    // The entry count comes from the file, so the walk is capped, and each entry is range-checked
    // before it is read.
    for (std::uint64_t i = 0; i < count && i < 4096; ++i) {
        // In a classic file with the directory at 8, entry 1 starts at 8 + 2 + 12 = 22.
        const std::size_t e = static_cast<std::size_t>(dir) + static_cast<std::size_t>(countBytes) +
                              static_cast<std::size_t>(i) * static_cast<std::size_t>(entryBytes);
        if (!b.has(e, static_cast<std::size_t>(entryBytes))) return false;
        const std::uint64_t tag = get(e, 2), type = get(e + 2, 2);
        if (tag != 256 && tag != 257) continue;
        std::uint64_t v;
        // A short value sits at the start of its field, so it must be read at its own width.
        // Big-endian 640 is stored as 02 80 00 00; reading four bytes would give 41943040.
        if (type == 3) v = get(e + static_cast<std::size_t>(valueAt), 2);        // SHORT
        else if (type == 4) v = get(e + static_cast<std::size_t>(valueAt), 4);   // LONG
        else if (type == 16 && big) v = get(e + static_cast<std::size_t>(valueAt), 8);  // LONG8
        else return false;
        (tag == 256 ? s.width : s.height) = v;
        (tag == 256 ? haveW : haveH) = true;
    }
    return haveW && haveH;
}

bool webpSize(const Bytes& b, Size& s) {
    if (!b.has(12, 8)) return false;
    // Payload of the first chunk: 12 bytes of RIFF header, then 8 of chunk name and length.
    const std::size_t d = 20;
    if (b.startsWith(12, "VP8 ")) {
        if (!b.has(d, 10) || b.data[d + 3] != 0x9d || b.data[d + 4] != 0x01 || b.data[d + 5] != 0x2a) return false;
        // The low 14 bits are the side; the top two hold a scaling hint and are masked off.
        s = {b.le(d + 6, 2) & 0x3fff, b.le(d + 8, 2) & 0x3fff};
        return true;
    }
    if (b.startsWith(12, "VP8L")) {
        if (!b.has(d, 5) || b.data[d] != 0x2f) return false;
        const std::uint64_t bits = b.le(d + 1, 4);
        // Both sides are stored less one, packed in 14 bits each: fields of 639 and 479 mean 640 x
        // 480.
        s = {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
        return true;
    }
    if (b.startsWith(12, "VP8X")) {
        if (!b.has(d, 10)) return false;
        // The canvas sides are 24-bit numbers, also stored less one.
        s = {b.le(d + 4, 3) + 1, b.le(d + 7, 3) + 1};
        return true;
    }
    return false;
}

// JPEG 2000: the image header box ("ihdr" inside "jp2h") of a JP2 file, or the SIZ
// marker segment of a bare codestream.
bool jp2Size(const Bytes& b, Size& s, bool bare) {
    if (bare) {
        if (!b.has(4, 36)) return false;
        const std::uint64_t xs = b.be(8, 4), ys = b.be(12, 4), xo = b.be(16, 4), yo = b.be(20, 4);
        // The picture is the grid's extent less its offset; this test keeps the unsigned
        // subtraction from wrapping and rules out an empty picture.
        if (xo >= xs || yo >= ys) return false;
        s = {xs - xo, ys - yo};
        return true;
    }
    // `end` is the end of the enclosing box. Since accepted lengths fit within it, `at` does not
    // pass it and end - at cannot wrap.
    std::size_t at = 0, end = b.size;
    for (int n = 0; n < 256 && b.has(at, 8); ++n) {
        std::uint64_t length = b.be(at, 4);
        std::size_t header = 8;
        // A length of 1 announces a 64-bit length after the box name; 0 means that the box runs to
        // the end of its container.
        if (length == 1) {
            if (!b.has(at, 16)) return false;
            length = b.be(at + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = end - at;
        }
        // A box shorter than its own header would stall the walk or land it inside that header.
        if (length < header || length > end - at) return false;
        if (b.startsWith(at + 4, "jp2h")) {
            // Descend into the header box.
            end = at + static_cast<std::size_t>(length);
            at += header;
            continue;
        }
        if (b.startsWith(at + 4, "ihdr")) {
            if (!b.has(at + header, 8)) return false;
            // The box stores the height first, hence the width at + 4.
            s = {b.be(at + header + 4, 4), b.be(at + header, 4)};
            return true;
        }
        at += static_cast<std::size_t>(length);
    }
    return false;
}

// ------------------------------------------------------------------ JPEG

struct JpegError {
    // Must stay the first member: the callbacks get a pointer to it and cast that to JpegError.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool corrupt;
};

// libjpeg requires that error_exit not return, and its default one ends the process. The jump
// lands in checkJpeg, which then cleans up.
void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings that mean the entropy-coded data is damaged or ends early (libjpeg decodes on
// and fills the rest of the picture with grey); the others (an unknown JFIF revision, an
// odd Adobe marker...) leave the picture whole.
void jpegMessage(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; the others are trace messages.
    if (level >= 0) return;
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    switch (err->pub.msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_EXTRANEOUS_DATA:
            err->corrupt = true;
            break;
        default:
            break;
    }
}

// For formats other than JPEG and PNG, Whole says just that a size was read, not that the pixel
// data is intact.
enum class Check { Whole, NoHeader, TooLarge, Corrupt };

// Reads the header, checks the size and decodes the whole stream at 1/8 scale, which runs
// every entropy-coded segment (where damage shows) at little cost. OpenCV then decodes the
// picture itself, with its colour conversions and the EXIF orientation.
Check checkJpeg(const unsigned char* data, std::size_t size, std::uint64_t maxPixels, Size& s) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.pub.emit_message = jpegMessage;
    err.corrupt = false;
    // These locals change after setjmp and are read after a longjmp, where non-volatile ones would
    // have indeterminate values. For `row` it is the pointer itself that is volatile.
    volatile bool haveHeader = false;
    volatile Check result = Check::Corrupt;
    JSAMPLE* volatile row = nullptr;
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump) == 0) {
        jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
        jpeg_read_header(&cinfo, TRUE);
        haveHeader = true;
        s = {cinfo.image_width, cinfo.image_height};
        // JPEG sides are 16-bit, so the product cannot overflow.
        if (s.width * s.height > maxPixels) {
            result = Check::TooLarge;
        } else {
            // A 4000 x 3000 photo comes out as 500 x 375.
            cinfo.scale_num = 1;
            cinfo.scale_denom = 8;
            cinfo.do_fancy_upsampling = FALSE;
            cinfo.dct_method = JDCT_IFAST;
            if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_GRAYSCALE) {
                cinfo.out_color_space = JCS_GRAYSCALE;
            }
            jpeg_start_decompress(&cinfo);
            // One row, overwritten by each scanline, since the pixels are not used. It is plain
            // malloc memory because a longjmp runs no destructors; the free below serves both
            // paths.
            row = static_cast<JSAMPLE*>(
                std::malloc(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components)));
            if (row != nullptr) {
                JSAMPLE* rows[1] = {row};
                while (cinfo.output_scanline < cinfo.output_height && !err.corrupt) jpeg_read_scanlines(&cinfo, rows, 1);
                // Finishing before the last scanline is itself a libjpeg error, so it is skipped
                // after damage. It reads on to the end marker and may raise new warnings, hence
                // the second look at `corrupt`.
                if (!err.corrupt) jpeg_finish_decompress(&cinfo);
                result = err.corrupt ? Check::Corrupt : Check::Whole;
            }
        }
    } else {
        // Reached by longjmp: a failure before the header was complete is told apart from one in
        // the picture data.
        result = haveHeader ? Check::Corrupt : Check::NoHeader;
    }
    std::free(row);
    jpeg_destroy_decompress(&cinfo);
    return result;
}

// ------------------------------------------------------------------ PNG

// Walks the chunks: the header's size, and a stream that is cut short (no IEND) or whose
// critical chunks (IHDR, PLTE, IDAT, IEND) fail their CRC is damage. OpenCV would refuse
// both as well, but through libpng's default handler, which prints "libpng error: ..." on
// standard error; the decoding itself, with the eXIf orientation, is OpenCV's.
Check checkPng(const Bytes& b, Size& s) {
    std::size_t at = 8;
    bool header = false, data = false;
    for (;;) {
        if (!b.has(at, 8)) return header ? Check::Corrupt : Check::NoHeader;
        const std::uint64_t length = b.be(at, 4);
        const unsigned char* type = b.data + at + 4;
        // The 4 extra bytes are the CRC after the data. PNG limits a chunk to 2^31 - 1 bytes,
        // which also keeps 4 + n within zlib's 32-bit length.
        if (length > 0x7fffffff || !b.has(at + 8, static_cast<std::size_t>(length) + 4)) {
            return header ? Check::Corrupt : Check::NoHeader;
        }
        const auto n = static_cast<std::size_t>(length);
        // A lower-case first letter (bit 0x20) marks an optional chunk: IDAT is critical, tEXt is
        // not. A bad CRC in an optional chunk is tolerated.
        const bool critical = (type[0] & 0x20) == 0;
        // The CRC covers the type and the data but not the length field.
        const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), type, static_cast<uInt>(4 + n));
        if (critical && crc != b.be(at + 8 + n, 4)) return header ? Check::Corrupt : Check::NoHeader;
        if (!header) {
            if (std::memcmp(type, "IHDR", 4) != 0 || n != 13) return Check::NoHeader;
            s = {b.be(at + 8, 4), b.be(at + 12, 4)};
            header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            data = true;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            // An end without any IDAT is damage. Bytes after IEND are not looked at.
            return data ? Check::Whole : Check::Corrupt;
        }
        // Length, type and CRC take 12 bytes: after the 13-byte IHDR at 8 the next chunk starts at
        // 33.
        at += 12 + n;
    }
}

std::string systemError(int err) { return std::string("unreadable file: ") + std::strerror(err); }

}  // namespace

// Allows four bytes per pixel plus 64 MiB: a limit of 1000000 pixels gives 71108864 bytes.
// Saturates at UINT64_MAX where the sum would overflow.
std::uint64_t maxFileBytes(std::uint64_t maxPixels) {
    const std::uint64_t room = 64ull << 20;
    return maxPixels > (UINT64_MAX - room) / 4 ? UINT64_MAX : maxPixels * 4 + room;
}

int openRegularFile(const std::string& path, std::string& error, std::uint64_t* size) {
    // O_NONBLOCK: opening a FIFO for reading does not wait for a writer. A regular file
    // reads as ever with it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = systemError(errno);
        return -1;
    }
    // Examines the open descriptor rather than the path, so the type and size belong to the very
    // file that will be read, even if the path is replaced meanwhile.
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        error = stated ? "not a regular file" : systemError(errno);
        ::close(fd);
        return -1;
    }
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// Returns "" on success, else the message, with `bytes` left empty. Exactly maxBytes bytes are
// still accepted.
std::string readBytes(const std::string& path, std::uint64_t maxBytes, std::string& bytes) {
    bytes.clear();
    const bool standardInput = path == kStandardInput;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        std::string error;
        std::uint64_t size = 0;
        fd = openRegularFile(path, error, &size);
        if (fd < 0) return error;
        if (size > maxBytes) {
            ::close(fd);
            return "file too large";
        }
        // Comes after the size check, so a huge file cannot cause a huge reservation.
        bytes.reserve(static_cast<std::size_t>(size));
    }
    std::string error;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = systemError(errno);
            break;
        }
        if (n == 0) break;
        // Needed besides the check above: standard input has no size known beforehand, and a file
        // may grow while it is read. Testing before the append keeps `bytes` within the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            error = "file too large";
            break;
        }
        bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Standard input was not opened here, so it stays open.
    if (!standardInput) ::close(fd);
    if (!error.empty()) bytes.clear();
    return error;
}

// On failure `error` is set and `image` is empty. The header's sides are still filled in for a
// picture refused as too large, or as corrupt after its header was read.
Photo decodePhoto(const unsigned char* data, std::size_t size, std::uint64_t maxPixels) {
    Photo photo;
    const Bytes b(data, size);
    Size s;
    const Format format = sniff(b);
    Check check = Check::Whole;
    switch (format) {
        case Format::Jpeg: check = checkJpeg(data, size, maxPixels, s); break;
        case Format::Png: check = checkPng(b, s); break;
        case Format::Bmp: check = bmpSize(b, s) ? Check::Whole : Check::NoHeader; break;
        case Format::Pnm: check = pnmSize(b, s) ? Check::Whole : Check::NoHeader; break;
        case Format::Tiff: check = tiffSize(b, s) ? Check::Whole : Check::NoHeader; break;
        case Format::Webp: check = webpSize(b, s) ? Check::Whole : Check::NoHeader; break;
        case Format::Jp2: check = jp2Size(b, s, false) ? Check::Whole : Check::NoHeader; break;
        case Format::J2k: check = jp2Size(b, s, true) ? Check::Whole : Check::NoHeader; break;
        case Format::Unknown: check = Check::NoHeader; break;
    }
    // JPEG and PNG have signatures that no other file starts with: past one, a header that
    // cannot be read is damage.
    const bool strongSignature = format == Format::Jpeg || format == Format::Png;
    if (check == Check::NoHeader || s.width == 0 || s.height == 0) {
        photo.error = strongSignature ? "corrupt image" : "not an image";
        return photo;
    }
    if (s.width <= 0x7fffffff && s.height <= 0x7fffffff) {
        photo.width = static_cast<int>(s.width);
        photo.height = static_cast<int>(s.height);
    }
    // The side tests come before the product: two sides below 2^31 multiply to less than 2^62, so
    // it cannot wrap. Size is judged before damage, so an oversized, damaged PNG reports "image
    // too large".
    if (check == Check::TooLarge || s.width > 0x7fffffff || s.height > 0x7fffffff || s.width * s.height > maxPixels) {
        photo.error = "image too large";
        return photo;
    }
    if (check == Check::Corrupt) {
        photo.error = "corrupt image";
        return photo;
    }
    try {
        // Wraps the caller's bytes without copying; the const_cast is there because cv::Mat takes
        // a non-const pointer. The column count is an int, hence the cap.
        const cv::Mat encoded(1, static_cast<int>(std::min<std::size_t>(size, 0x7fffffff)), CV_8UC1,
                              const_cast<unsigned char*>(data));
        photo.image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        // An exception from OpenCV is treated like an empty result, so both end in the error
        // below.
        photo.image.release();
    }
    if (photo.image.empty()) {
        photo.error = strongSignature ? "corrupt image" : "not an image";
        return photo;
    }
    // Replaces the header's sides, since the EXIF orientation may have swapped them: 4000 x 3000
    // turned by 90 degrees becomes 3000 x 4000.
    photo.width = photo.image.cols;
    photo.height = photo.image.rows;
    return photo;
}

// With `keep`, the file's bytes are read straight into the caller's string and remain there even
// if decoding fails; a failed read leaves it empty.
Photo readPhoto(const std::string& path, std::uint64_t maxPixels, std::string* keep) {
    std::string own;
    std::string& bytes = keep != nullptr ? *keep : own;
    const std::string error = readBytes(path, maxFileBytes(maxPixels), bytes);
    if (!error.empty()) {
        Photo photo;
        photo.error = error;
        return photo;
    }
    return decodePhoto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), maxPixels);
}

}  // namespace measure
