// The command line's options: what they mean, their defaults and their checks.
#ifndef OPTISAL_MEASURE_OPTIONS_H
#define OPTISAL_MEASURE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace measure {

inline const char* const kProgram = "optisal-measure";

// Exit statuses.
enum Status {
    kAllMeasured = 0,     // every photo measured, every requested output written
    kSomeFailed = 1,      // some photo not measured, or some requested output not written
    kUsage = 2,           // a usage error: nothing was measured
    kModelsFailed = 3,    // the models could not be loaded: nothing was measured
};

enum class Format { Text, Json, Csv };

// The distance PD asked for (--camera-distance, --reading-distance).
struct DistanceRequest {
    bool wanted = false;
    bool fromExif = false;        // "auto": the camera's distance from the photo's EXIF
    double cameraDistance = 0;    // given, in mm
    double readingDistance = 400; // for the near PD, in mm
};

struct Options {
    std::vector<std::string> inputs;
    std::optional<double> lensWidth, lensHeight;
    bool buffer = false;
    Format format = Format::Text;
    std::string output;      // empty or "-": standard output
    std::string annotate;    // empty: no pictures
    std::string models;      // the folder of frame.onnx and eyeball.onnx; empty: the library's
    int jobs = 1;
    int threads = 0;         // per engine; 0: the CPUs shared among the engines
    std::uint64_t maxPixels = 0;
    DistanceRequest distance;
    bool progress = true;
    bool help = false, version = false;
    std::string helpText;    // filled when help is asked for
};

// A mistake in the command line or in an input list: reported, then exit kUsage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The folder the models are loaded from: --models, else the library's own.
std::string modelFolder(const Options& o);

// Parses the command line; throws UsageError.
Options parseOptions(int argc, char** argv);

// A lens size given as text: a positive number that a 32-bit float holds as a positive
// finite value (the library computes in floats). Throws UsageError naming `what`.
double parseLength(const std::string& what, const std::string& text);

// A distance given as text: a finite number of millimetres greater than `above`. Throws
// UsageError naming `what`.
double parseDistance(const std::string& what, const std::string& text, double above);

}  // namespace measure

#endif
