#include "engine/Levelling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define OPTISAL_LEVELLING_SIMD 1
#endif

namespace {

// The fixed-point scheme of OpenCV's bilinear warp: each destination pixel's source
// position in 1/1024 pixel, rounded to 1/32 pixel; the 32 x 32 sub-pixel cells give
// weights that are products of (32 - f) and f, so a sample is
// (sum of the four neighbours times their weights + 512) >> 10, exactly. Neighbours
// outside the photo count as 0 (the black border).
constexpr int kPositionBits = 10;
constexpr int kCellBits = 5;
constexpr int kCells = 1 << kCellBits;
constexpr int kRoundDelta = (1 << kPositionBits) / kCells / 2;
// Source positions beyond this many pixels (either way) would leave the 16-bit range
// that OpenCV keeps them in; such warps go to cv::warpAffine.
constexpr double kPositionLimit = 16000.0;

// The inverse of the source-to-destination matrix, computed as cv::warpAffine does.
void inverseMap(const cv::Mat& transform, double m[6]) {
    cv::Mat matrix(2, 3, CV_64F, m);
    transform.convertTo(matrix, CV_64F);
    double d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? 1.0 / d : 0;
    const double a11 = m[4] * d, a22 = m[0] * d;
    m[0] = a11;
    m[1] *= -d;
    m[3] *= -d;
    m[4] = a22;
    const double b1 = -m[0] * m[2] - m[1] * m[5];
    const double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
}

// True when every destination pixel maps to a source position within the limit (the
// map is affine: its extremes lie at the corners).
bool positionsInRange(const double m[6], int cols, int rows) {
    for (int corner = 0; corner < 4; ++corner) {
        const double x = (corner & 1) ? cols : 0, y = (corner & 2) ? rows : 0;
        const double sx = m[0] * x + m[1] * y + m[2], sy = m[3] * x + m[4] * y + m[5];
        if (!(std::fabs(sx) < kPositionLimit && std::fabs(sy) < kPositionLimit)) return false;
    }
    return true;
}

// The source rows a band of destination rows reads, held in a ring of `ringRows` rows of
// `step` bytes: photo row y sits in slot y mod ringRows, and slot ringRows repeats slot 0,
// so that the row below any slot is the next slot. `base` is the multiple of ringRows
// at or below the band's first source row: every row the band reads lies within
// [base, base + 2 * ringRows).
struct Source {
    const uint8_t* data;
    size_t step;
    int cols;
    int rows;
    int ringRows;
    int base;

    size_t rowOffset(int y) const {
        int slot = y - base;
        if (slot >= ringRows) slot -= ringRows;
        return static_cast<size_t>(slot) * step;
    }
};

// One destination pixel from source cell (sx, sy) at sub-pixel (fx, fy), the neighbours
// outside the photo taken as 0.
inline void edgePixel(const Source& s, int sx, int sy, int fx, int fy, uint8_t* out) {
    if (sx >= s.cols || sx + 1 < 0 || sy >= s.rows || sy + 1 < 0) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    const int w[4] = {(kCells - fx) * (kCells - fy), fx * (kCells - fy), (kCells - fx) * fy, fx * fy};
    const uint8_t* taps[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int k = 0; k < 4; ++k) {
        const int x = sx + (k & 1), y = sy + (k >> 1);
        if (x >= 0 && x < s.cols && y >= 0 && y < s.rows) taps[k] = s.data + s.rowOffset(y) + 3 * static_cast<size_t>(x);
    }
    for (int c = 0; c < 3; ++c) {
        int sum = 1 << (2 * kCellBits - 1);
        for (int k = 0; k < 4; ++k) {
            if (taps[k] != nullptr) sum += taps[k][c] * w[k];
        }
        out[c] = static_cast<uint8_t>(sum >> (2 * kCellBits));
    }
}

// One destination pixel whose four neighbours all lie inside the photo.
inline void innerPixel(const Source& s, int sx, int sy, int fx, int fy, uint8_t* out) {
    const uint8_t* p = s.data + s.rowOffset(sy) + 3 * static_cast<size_t>(sx);
    const uint8_t* q = p + s.step;
    const int w00 = (kCells - fx) * (kCells - fy), w01 = fx * (kCells - fy), w10 = (kCells - fx) * fy, w11 = fx * fy;
    for (int c = 0; c < 3; ++c) {
        const int sum = p[c] * w00 + p[c + 3] * w01 + q[c] * w10 + q[c + 3] * w11 + (1 << (2 * kCellBits - 1));
        out[c] = static_cast<uint8_t>(sum >> (2 * kCellBits));
    }
}

#ifdef OPTISAL_LEVELLING_SIMD
constexpr int kRun = 8;  // pixels per step of the vector loop

// Two inner pixels at byte offsets `first` and `second` of the source, as four 32-bit
// sums (blue, green, red, 0) in each 128-bit half, rounded and scaled. Each pixel's two
// source rows are loaded 8 bytes each (the source buffer has slack after its last row
// for the 2 bytes beyond a pixel pair), shuffled into byte pairs (left, right neighbour)
// per channel and row, weighted along x with one multiply-add of bytes (wx: byte pairs
// 32 - fx, fx) and along y with one of 16-bit words (wy: word pairs 32 - fy, fy).
__attribute__((target("avx2"))) inline __m256i pixelPairSums(const Source& s, int first, int second, __m256i wx,
                                                             __m256i wy) {
    const auto rows = [&](int offset) {
        const uint8_t* p = s.data + offset;
        const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(top), reinterpret_cast<const __m64*>(p + s.step)));
    };
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(rows(first)), rows(second), 1);
    const __m256i pairs = _mm256_shuffle_epi8(
        both, _mm256_setr_epi8(0, 3, 8, 11, 1, 4, 9, 12, 2, 5, 10, 13, -1, -1, -1, -1, 0, 3, 8, 11, 1, 4, 9, 12, 2, 5, 10,
                               13, -1, -1, -1, -1));
    // Per channel: (top row, bottom row) along x, then both rows along y.
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(pairs, wx), wy);
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << (2 * kCellBits - 1))), 2 * kCellBits);
}

// Columns x, x + 8, ... of one destination row, eight at a time, for as long as all
// eight pixels are inner ones; returns the first column not done. x0 and y0 are the
// row's start positions, as warpRows computes them.
__attribute__((target("avx2"))) int innerRun(const Source& s, int x0, int y0, const int* dx, const int* dy, int x,
                                             int end, uint8_t* out) {
    const __m256i startX = _mm256_set1_epi32(x0), startY = _mm256_set1_epi32(y0);
    const __m256i colLimit = _mm256_set1_epi32(s.cols - 1), rowLimit = _mm256_set1_epi32(s.rows - 1);
    const __m256i none = _mm256_set1_epi32(-1), cellMask = _mm256_set1_epi32(kCells - 1);
    const __m256i cells = _mm256_set1_epi32(kCells), step = _mm256_set1_epi32(static_cast<int>(s.step));
    const __m256i base = _mm256_set1_epi32(s.base), ringRows = _mm256_set1_epi32(s.ringRows);
    const __m256i lastSlot = _mm256_set1_epi32(s.ringRows - 1);
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                           9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    constexpr int kShift = kPositionBits - kCellBits;
    alignas(32) int offsets[kRun];
    for (; x + kRun <= end; x += kRun) {
        const __m256i px = _mm256_srai_epi32(
            _mm256_add_epi32(startX, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dx + x))), kShift);
        const __m256i py = _mm256_srai_epi32(
            _mm256_add_epi32(startY, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dy + x))), kShift);
        const __m256i sx = _mm256_srai_epi32(px, kCellBits), sy = _mm256_srai_epi32(py, kCellBits);
        const __m256i inside =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(sx, none), _mm256_cmpgt_epi32(colLimit, sx)),
                             _mm256_and_si256(_mm256_cmpgt_epi32(sy, none), _mm256_cmpgt_epi32(rowLimit, sy)));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) != 0xFF) break;
        __m256i slot = _mm256_sub_epi32(sy, base);
        slot = _mm256_sub_epi32(slot, _mm256_and_si256(_mm256_cmpgt_epi32(slot, lastSlot), ringRows));
        _mm256_store_si256(reinterpret_cast<__m256i*>(offsets),
                           _mm256_add_epi32(_mm256_mullo_epi32(slot, step), _mm256_add_epi32(sx, _mm256_add_epi32(sx, sx))));
        const __m256i fx = _mm256_and_si256(px, cellMask), fy = _mm256_and_si256(py, cellMask);
        __m256i wx = _mm256_or_si256(_mm256_slli_epi32(fx, 8), _mm256_sub_epi32(cells, fx));
        wx = _mm256_or_si256(wx, _mm256_slli_epi32(wx, 16));
        const __m256i wy = _mm256_or_si256(_mm256_slli_epi32(fy, 16), _mm256_sub_epi32(cells, fy));
        // Pixels k and k + 4 share a register: the weights of each half are its own.
        const __m256i p04 = pixelPairSums(s, offsets[0], offsets[4], _mm256_shuffle_epi32(wx, 0x00), _mm256_shuffle_epi32(wy, 0x00));
        const __m256i p15 = pixelPairSums(s, offsets[1], offsets[5], _mm256_shuffle_epi32(wx, 0x55), _mm256_shuffle_epi32(wy, 0x55));
        const __m256i p26 = pixelPairSums(s, offsets[2], offsets[6], _mm256_shuffle_epi32(wx, 0xAA), _mm256_shuffle_epi32(wy, 0xAA));
        const __m256i p37 = pixelPairSums(s, offsets[3], offsets[7], _mm256_shuffle_epi32(wx, 0xFF), _mm256_shuffle_epi32(wy, 0xFF));
        // b g r 0 for pixels 0-3 in the low half and 4-7 in the high one, each half packed
        // into 12 bytes, then the two joined into 24.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(p04, p15), _mm256_packs_epi32(p26, p37));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, order), gather);
        uint8_t* run = out + 3 * static_cast<size_t>(x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run + 16), _mm256_extracti128_si256(packed, 1));
    }
    return x;
}

#endif

// True when this CPU runs the vector loop; without it OpenCV's warp is as fast as this one.
bool vectorLoop() {
#ifdef OPTISAL_LEVELLING_SIMD
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// The destination rows [begin, end): source positions of each row from its start and the
// per-column steps, as OpenCV computes them. (Whole rows: in tiles of a few hundred
// columns a wide photo took half as long again.)
void warpRows(const Source& s, cv::Mat& dst, const double m[6], const int* dx, const int* dy, int begin, int end) {
    const int cols = dst.cols;
    const unsigned innerCols = static_cast<unsigned>(std::max(s.cols - 1, 0));
    const unsigned innerRows = static_cast<unsigned>(std::max(s.rows - 1, 0));
    constexpr int kShift = kPositionBits - kCellBits;
    for (int y = begin; y < end; ++y) {
        const int x0 = cv::saturate_cast<int>((m[1] * y + m[2]) * (1 << kPositionBits)) + kRoundDelta;
        const int y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * (1 << kPositionBits)) + kRoundDelta;
        uint8_t* out = dst.ptr<uint8_t>(y);
        // One pixel at a time: where the vector loop stops, and to the row's end.
        const auto one = [&](int x) {
            const int px = (x0 + dx[x]) >> kShift, py = (y0 + dy[x]) >> kShift;
            const int sx = px >> kCellBits, sy = py >> kCellBits, fx = px & (kCells - 1), fy = py & (kCells - 1);
            uint8_t* pixel = out + 3 * static_cast<size_t>(x);
            if (static_cast<unsigned>(sx) < innerCols && static_cast<unsigned>(sy) < innerRows) {
                innerPixel(s, sx, sy, fx, fy, pixel);
            } else {
                edgePixel(s, sx, sy, fx, fy, pixel);
            }
        };
        int x = 0;
#ifdef OPTISAL_LEVELLING_SIMD
        while (x + kRun <= cols) {
            x = innerRun(s, x0, y0, dx, dy, x, cols, out);
            if (x + kRun > cols) break;
            for (const int next = x + kRun; x < next; ++x) one(x);
        }
#endif
        for (; x < cols; ++x) one(x);
    }
}

// A band of destination rows [first, end) and the photo rows [firstSource, lastSource]
// it reads.
struct Band {
    int first;
    int end;
    int firstSource;
    int lastSource;
};

// The photo is warped in bands, top to bottom, each band's source rows copied into a ring
// just before the band is written: rows above the band are written over already, so
// what the band reads of them must still be in the ring. The source row of a pixel is
// monotonic along a row and down a column (the positions are sums of monotonic rounded
// terms), so a band's rows are bounded by its four corners. Each band also reaches at
// least to its own last row, so that the next band copies only rows not yet written.
// Where the rows do not move down with the bands (a turn beyond 90 degrees, a flip) or
// the ring would hold the whole photo, there is one band over a copy of the whole photo.
// Bands per photo: fewer bands mean a larger ring, more mean more waits for OpenCV's
// threads (one per band).
constexpr int kBands = 4;

std::vector<Band> bandsOf(const double m[6], const int* dy, int cols, int rows) {
    constexpr int kShift = kPositionBits - kCellBits;
    const auto sourceRow = [&](int x, int y) {
        const int y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * (1 << kPositionBits)) + kRoundDelta;
        return ((y0 + dy[x]) >> kShift) >> kCellBits;
    };
    const int height = std::max(32, (rows + kBands - 1) / kBands);
    std::vector<Band> bands;
    int ringRows = 0;
    bool ordered = true;
    for (int first = 0; first < rows && ordered; first += height) {
        const int end = std::min(rows, first + height);
        const int corners[4] = {sourceRow(0, first), sourceRow(cols - 1, first), sourceRow(0, end - 1),
                                sourceRow(cols - 1, end - 1)};
        const int low = *std::min_element(corners, corners + 4), high = *std::max_element(corners, corners + 4);
        Band band{first, end, std::clamp(low, 0, rows - 1), std::clamp(high, -1, rows - 2) + 1};
        band.lastSource = std::max(band.lastSource, end - 1);
        if (!bands.empty()) {
            ordered = band.firstSource >= bands.back().firstSource && band.lastSource >= bands.back().lastSource;
        }
        ringRows = std::max(ringRows, band.lastSource - band.firstSource + 1);
        bands.push_back(band);
    }
    if (!ordered || ringRows >= rows) return {Band{0, rows, 0, rows - 1}};
    return bands;
}

}  // namespace

namespace optisal {

void warpInPlace(cv::Mat& image, const cv::Mat& transform, std::vector<uint8_t>& source) {
    double m[6];
    const bool supported = image.type() == CV_8UC3 && !image.empty() && transform.rows == 2 && transform.cols == 3 &&
                           (transform.type() == CV_64F || transform.type() == CV_32F) && vectorLoop() &&
                           // byte offsets into the copy are 32-bit
                           static_cast<double>(image.total()) * 3 < static_cast<double>(INT32_MAX / 2);
    if (supported) inverseMap(transform, m);
    if (!supported || !positionsInRange(m, image.cols, image.rows)) {
        cv::warpAffine(image, image, transform, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        return;
    }

    std::vector<int> steps(2 * static_cast<size_t>(image.cols));
    int* dx = steps.data();
    int* dy = dx + image.cols;
    for (int x = 0; x < image.cols; ++x) {
        dx[x] = cv::saturate_cast<int>(m[0] * x * (1 << kPositionBits));
        dy[x] = cv::saturate_cast<int>(m[3] * x * (1 << kPositionBits));
    }
    const std::vector<Band> bands = bandsOf(m, dy, image.cols, image.rows);
    int ringRows = 0;
    for (const Band& band : bands) ringRows = std::max(ringRows, band.lastSource - band.firstSource + 1);

    // The ring and the repeat of its first slot, with 16 bytes of slack for the vector loads.
    const size_t rowBytes = static_cast<size_t>(image.cols) * 3;
    source.resize(rowBytes * (static_cast<size_t>(ringRows) + 1) + 16);
    Source s{source.data(), rowBytes, image.cols, image.rows, ringRows, 0};
    int loaded = -1;  // the last photo row copied into the ring
    for (const Band& band : bands) {
        // The rows this band reads that the ring does not hold yet, none of them written over.
        for (int y = std::max(loaded + 1, band.firstSource); y <= band.lastSource; ++y) {
            const int slot = y % ringRows;
            uint8_t* row = source.data() + static_cast<size_t>(slot) * rowBytes;
            std::memcpy(row, image.ptr<uint8_t>(y), rowBytes);
            if (slot == 0) std::memcpy(source.data() + static_cast<size_t>(ringRows) * rowBytes, row, rowBytes);
        }
        loaded = std::max(loaded, band.lastSource);
        s.base = band.firstSource - band.firstSource % ringRows;
        // Rows are independent: OpenCV's threads share them, in stripes of about 64K pixels
        // but at least two per thread.
        const double stripes = std::max(static_cast<double>(band.end - band.first) * image.cols / (1 << 16),
                                        2.0 * cv::getNumThreads());
        cv::parallel_for_(
            cv::Range(band.first, band.end),
            [&](const cv::Range& rows) { warpRows(s, image, m, dx, dy, rows.start, rows.end); }, stripes);
    }
}

}  // namespace optisal
