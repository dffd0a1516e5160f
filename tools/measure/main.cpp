// optisal-measure: measures PD, monocular PDs and fitting heights of photos with the
// KivoOptisal library, prints them as text, JSON lines or CSV, and draws what the engine
// found onto the photo.
//
// It uses the library as any host program would: the public class and its header only.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "Annotate.h"
#include "KivoOptisal.h"

#ifndef OPTISAL_MEASURE_MODEL_DIR
#error "OPTISAL_MEASURE_MODEL_DIR must name the library's model directory"
#endif

namespace fs = std::filesystem;

namespace {

const char* const kProgram = "optisal-measure";

// ---------------------------------------------------------------- options and inputs

enum class Format { Text, Json, Csv };

struct Options {
    std::vector<std::string> inputs;
    std::optional<double> lensWidth, lensHeight;
    bool buffer = false;
    Format format = Format::Text;
    std::string output;    // empty: standard output
    std::string annotate;  // empty: no pictures
    int jobs = 1;
    bool progress = true;
};

// One photo to measure, with the lens size that applies to it.
struct Job {
    std::string file;
    double lensWidth = 0, lensHeight = 0;
    bool hasHeight = false;
    std::string annotated;  // where its picture goes; empty: none
};

struct UsageError {
    std::string message;
};

void printHelp() {
    std::printf(
        "usage: %s [OPTIONS] INPUT...\n"
        "\n"
        "Measures the pupillary distance (PD), both monocular PDs and both fitting heights\n"
        "of a person wearing spectacles, from a photo and the physical size of the lenses.\n"
        "\n"
        "INPUT is a photo, a folder (its photos, by name, not recursive) or a CSV manifest\n"
        "(a file ending in .csv) with the columns photo, lens width, lens height; an optional\n"
        "header row; relative photo paths are taken from the manifest's folder; an empty\n"
        "lens column takes the value of the option.\n"
        "\n"
        "Options (default in brackets):\n"
        "  --lens-width MM    physical width of one lens (boxing A) [none: required unless\n"
        "                     every manifest row gives it]. The image entry takes whole\n"
        "                     millimetres (e.g. 52); with --buffer it may be fractional.\n"
        "  --lens-height MM   physical height of one lens (boxing B), whole millimetres\n"
        "                     [none: required for the image entry, unused with --buffer]\n"
        "  --buffer           measure through the pixel-buffer entry: no lens height, and\n"
        "                     the fitting heights are scaled by the width-based scale\n"
        "                     (lens width over the mean lens box width) [off: image entry,\n"
        "                     heights scaled by lens height over the lens box height]\n"
        "  --json             one JSON object per photo and line [off: text]\n"
        "  --csv              CSV with a header row [off: text]\n"
        "  --output FILE      write the results to FILE [standard output]\n"
        "  --annotate OUT     draw what was found onto the photo as the library saw it\n"
        "                     (levelled when it was levelled) and write it as OUT; with\n"
        "                     several photos OUT is a folder (created when missing) that\n"
        "                     receives one picture per photo [off]\n"
        "  --jobs N           measure with N engines on N threads; the output keeps the\n"
        "                     order of the input [1]\n"
        "  --no-progress      no progress bar [a bar on standard error when it is a\n"
        "                     terminal and there are several photos]\n"
        "  --help             this text\n"
        "\n"
        "Results go to standard output (or --output), messages to standard error. \"Left\"\n"
        "and \"right\" are the image's left and right. All lengths are in the unit of the\n"
        "lens size (millimetres).\n"
        "Exit status: 0 every photo measured, 1 some photo not measured (or the models could\n"
        "not be loaded), 2 usage error.\n"
        "Models: frame.onnx and eyeball.onnx in %s\n",
        kProgram, OPTISAL_MEASURE_MODEL_DIR);
}

double parseLength(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v <= 0) {
        throw UsageError{option + " '" + text + "': not a positive number"};
    }
    return v;
}

int parseJobs(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > 256) {
        throw UsageError{"--jobs '" + text + "': not a whole number from 1 to 256"};
    }
    return static_cast<int>(v);
}

Options parseArguments(int argc, char** argv, bool& help) {
    Options o;
    bool json = false, csv = false, onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const std::string& name) -> std::string {
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            return argv[++i];
        };
        if (onlyInputs || a.empty() || a[0] != '-' || a == "-") {
            o.inputs.push_back(a);
        } else if (a == "--") {
            onlyInputs = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--lens-width") {
            o.lensWidth = parseLength(a, value(a));
        } else if (a == "--lens-height") {
            o.lensHeight = parseLength(a, value(a));
        } else if (a == "--buffer") {
            o.buffer = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--csv") {
            csv = true;
        } else if (a == "--output") {
            o.output = value(a);
        } else if (a == "--annotate") {
            o.annotate = value(a);
        } else if (a == "--jobs") {
            o.jobs = parseJobs(value(a));
        } else if (a == "--no-progress") {
            o.progress = false;
        } else {
            throw UsageError{"unknown option '" + a + "' (see --help)"};
        }
    }
    if (help) return o;
    if (json && csv) throw UsageError{"--json and --csv exclude each other"};
    if (json) o.format = Format::Json;
    if (csv) o.format = Format::Csv;
    if (o.inputs.empty()) throw UsageError{"no photo given (see --help)"};
    if (o.output == "") o.output.clear();
    return o;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool isPhotoName(const fs::path& p) {
    static const std::set<std::string> kExtensions = {".jpg", ".jpeg", ".png", ".bmp", ".tif",  ".tiff",
                                                      ".webp", ".jp2", ".pbm", ".pgm", ".ppm", ".pnm"};
    return kExtensions.count(lower(p.extension().string())) > 0;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Splits one CSV line (double quotes, doubled inside quotes).
std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(trim(cur));
    return out;
}

bool looksNumeric(const std::string& s) {
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return !s.empty() && end != s.c_str() && *end == '\0';
}

void readManifest(const fs::path& manifest, const Options& o, std::vector<Job>& jobs) {
    std::ifstream in(manifest);
    if (!in) throw UsageError{manifest.string() + ": cannot read the manifest (" + std::strerror(errno) + ")"};
    const fs::path base = manifest.parent_path();
    std::string line;
    int number = 0;
    bool first = true;
    size_t added = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::vector<std::string> f = csvFields(t);
        const std::string where = manifest.string() + ":" + std::to_string(number) + ": ";
        if (first) {
            first = false;
            // A header row: its lens width column is no number.
            if (f.size() >= 2 && !f[1].empty() && !looksNumeric(f[1])) continue;
            if (f.size() == 1 && !isPhotoName(f[0])) continue;
        }
        if (f.size() > 3) throw UsageError{where + "expected photo, lens width, lens height"};
        if (f[0].empty()) throw UsageError{where + "no photo"};
        Job j;
        const fs::path photo(f[0]);
        j.file = (photo.is_absolute() || base.empty()) ? photo.string() : (base / photo).string();
        const std::string w = f.size() > 1 ? f[1] : "", h = f.size() > 2 ? f[2] : "";
        if (!w.empty()) {
            j.lensWidth = parseLength(where + "lens width", w);
        } else if (o.lensWidth) {
            j.lensWidth = *o.lensWidth;
        } else {
            throw UsageError{where + "no lens width (give it in the row or with --lens-width)"};
        }
        if (!h.empty()) {
            j.lensHeight = parseLength(where + "lens height", h);
            j.hasHeight = true;
        } else if (o.lensHeight) {
            j.lensHeight = *o.lensHeight;
            j.hasHeight = true;
        }
        jobs.push_back(j);
        ++added;
    }
    if (added == 0) throw UsageError{manifest.string() + ": the manifest lists no photo"};
}

std::string numShort(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

bool isWhole(double v) { return v == std::floor(v) && v <= 2147483647.0; }

// Expands the inputs into the list of photos, in the order given, and checks every lens
// size before anything is measured.
std::vector<Job> collectJobs(const Options& o) {
    std::vector<Job> jobs;
    for (const std::string& input : o.inputs) {
        const fs::path p(input);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> photos;
            for (const auto& e : fs::directory_iterator(p, ec)) {
                std::error_code ec2;
                if (e.is_regular_file(ec2) && isPhotoName(e.path())) photos.push_back(e.path());
            }
            if (ec) throw UsageError{input + ": cannot list the folder (" + ec.message() + ")"};
            if (photos.empty()) throw UsageError{input + ": the folder holds no photo"};
            std::sort(photos.begin(), photos.end());
            for (const fs::path& photo : photos) {
                Job j;
                j.file = photo.string();
                jobs.push_back(j);
            }
        } else if (lower(p.extension().string()) == ".csv") {
            readManifest(p, o, jobs);
            continue;
        } else {
            Job j;
            j.file = input;
            jobs.push_back(j);
        }
    }
    for (Job& j : jobs) {
        if (j.lensWidth == 0) {
            if (!o.lensWidth) throw UsageError{"no lens width: give --lens-width MM (see --help)"};
            j.lensWidth = *o.lensWidth;
        }
        if (!j.hasHeight && o.lensHeight) {
            j.lensHeight = *o.lensHeight;
            j.hasHeight = true;
        }
        if (!o.buffer) {
            if (!j.hasHeight) throw UsageError{"no lens height: give --lens-height MM, or use --buffer (see --help)"};
            if (!isWhole(j.lensWidth) || !isWhole(j.lensHeight)) {
                throw UsageError{"the image entry takes whole millimetres for the lens size (got " +
                                 numShort(j.lensWidth) + " x " + numShort(j.lensHeight) +
                                 "); use --buffer for a fractional lens width"};
            }
        } else if (!std::isfinite(static_cast<float>(j.lensWidth))) {
            throw UsageError{"lens width " + numShort(j.lensWidth) + " is out of range"};
        }
    }
    return jobs;
}

// Chooses where each picture goes: OUT itself for one photo (unless OUT is a folder),
// else OUT/<name>.jpg with a number added when two photos share a name.
void planPictures(const Options& o, std::vector<Job>& jobs) {
    if (o.annotate.empty()) return;
    const fs::path out(o.annotate);
    std::error_code ec;
    const bool folder = jobs.size() > 1 || fs::is_directory(out, ec) || o.annotate.back() == '/';
    if (!folder) {
        const std::string ext = lower(out.extension().string());
        if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".bmp" && ext != ".tif" && ext != ".tiff" &&
            ext != ".webp") {
            throw UsageError{"--annotate " + o.annotate + ": give a picture name ending in .jpg or .png"};
        }
        jobs[0].annotated = o.annotate;
        return;
    }
    fs::create_directories(out, ec);
    if (!fs::is_directory(out)) {
        throw UsageError{"--annotate " + o.annotate + ": cannot make the folder (" + ec.message() + ")"};
    }
    std::set<std::string> used;
    for (Job& j : jobs) {
        const std::string stem = fs::path(j.file).stem().string();
        std::string name = (stem.empty() ? "photo" : stem) + ".jpg";
        for (int n = 2; used.count(name); ++n) name = stem + "-" + std::to_string(n) + ".jpg";
        used.insert(name);
        j.annotated = (out / name).string();
    }
}

// ---------------------------------------------------------------- measuring

struct Outcome {
    bool ok = false;
    std::string reason;           // why not, when !ok
    float values[5] = {};         // pd, left mono, right mono, left height, right height
    LensRecord lenses[2] = {};
    bool haveRecords = false;     // the engine ran and its records are meaningful
    bool levelled = false;
    int width = 0, height = 0;
    std::string annotated;        // the picture written, if any
    std::string pictureError;     // why the picture could not be written
};

std::string readError(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return std::string("unreadable file: ") + std::strerror(errno);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    const int err = errno;
    ::close(fd);
    if (n < 0) return std::string("unreadable file: ") + std::strerror(err);
    return "";
}

std::string lensSizeText(const Job& j, bool buffer) {
    std::ostringstream s;
    if (buffer) {
        s << j.lensWidth << " mm wide";
    } else {
        s << j.lensWidth << " x " << j.lensHeight << " mm";
    }
    return s.str();
}

Outcome measureOne(KivoOptisal& engine, const Job& job, bool buffer) {
    Outcome out;
    const std::string unreadable = readError(job.file);
    if (!unreadable.empty()) {
        out.reason = unreadable;
        return out;
    }
    cv::Mat photo;
    try {
        photo = cv::imread(job.file, cv::IMREAD_COLOR);
    } catch (const std::exception&) {
        photo.release();
    }
    if (photo.empty()) {
        out.reason = "not an image";
        return out;
    }
    out.width = photo.cols;
    out.height = photo.rows;

    // The engine levels a tilted photo in place: it gets a copy, the original stays to
    // tell whether it did.
    cv::Mat seen = photo.clone();
    int status = -1;
    try {
        if (buffer) {
            status = engine.Optisal_dect(seen.data, static_cast<float>(job.lensWidth), seen.cols, seen.rows,
                                         out.values);
        } else {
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
        out.haveRecords = engine.Optisal_records(out.lenses) == 0;
    } catch (const std::exception& e) {
        out.reason = std::string("library error: ") + e.what();
        return out;
    } catch (...) {
        out.reason = "library error";
        return out;
    }
    out.levelled = std::memcmp(seen.data, photo.data, photo.total() * photo.elemSize()) != 0;
    if (status == 0) {
        out.ok = true;
    } else {
        const LensRecord& l = out.lenses[0];
        const LensRecord& r = out.lenses[1];
        if (!out.haveRecords || l.boxWidth <= 0 || r.boxWidth <= 0) {
            out.reason = "fewer than two lenses";
        } else if (!(l.pupilScore > 0) && !(r.pupilScore > 0)) {
            out.reason = "pupil not found (both lenses)";
        } else if (!(l.pupilScore > 0)) {
            out.reason = "pupil not found (image-left lens)";
        } else {
            out.reason = "pupil not found (image-right lens)";
        }
    }

    if (!job.annotated.empty()) {
        measure::Annotation a;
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
        try {
            const cv::Mat picture = measure::annotate(seen, a);
            if (cv::imwrite(job.annotated, picture, {cv::IMWRITE_JPEG_QUALITY, 92})) {
                out.annotated = job.annotated;
            } else {
                out.pictureError = "cannot write " + job.annotated;
            }
        } catch (const std::exception& e) {
            out.pictureError = "cannot write " + job.annotated + ": " + e.what();
        }
    }
    return out;
}

// ---------------------------------------------------------------- output

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string num(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

const char* const kNames[5] = {"pd", "left_mono_pd", "right_mono_pd", "left_height", "right_height"};

bool pupilFound(const LensRecord& r) { return r.pupilScore > 0; }

std::string jsonLine(const Job& j, const Outcome& o, bool buffer) {
    std::ostringstream s;
    s << "{\"file\":" << jsonString(j.file) << ",\"status\":" << (o.ok ? "\"ok\"" : "\"failed\"")
      << ",\"reason\":" << (o.ok ? "null" : jsonString(o.reason)) << ",\"entry\":\"" << (buffer ? "buffer" : "image")
      << "\",\"lens_width\":" << numShort(j.lensWidth)
      << ",\"lens_height\":" << (buffer ? "null" : numShort(j.lensHeight)) << ",\"unit\":\"mm\"";
    for (int i = 0; i < 5; ++i) s << ",\"" << kNames[i] << "\":" << (o.ok ? num(o.values[i]) : "null");
    s << ",\"width\":" << o.width << ",\"height\":" << o.height;
    s << ",\"levelled\":" << (o.haveRecords ? (o.levelled ? "true" : "false") : "null");
    s << ",\"lenses\":";
    const bool boxes = o.haveRecords && o.lenses[0].boxWidth > 0 && o.lenses[1].boxWidth > 0;
    if (!boxes) {
        s << "null";
    } else {
        s << "[";
        for (int i = 0; i < 2; ++i) {
            const LensRecord& r = o.lenses[i];
            s << (i ? "," : "") << "{\"box\":[" << num(r.boxX) << "," << num(r.boxY) << "," << num(r.boxWidth) << ","
              << num(r.boxHeight) << "],\"pupil\":";
            if (pupilFound(r)) {
                s << "[" << num(r.pupilX) << "," << num(r.pupilY) << "]";
            } else {
                s << "null";
            }
            s << ",\"pupil_score\":" << num(r.pupilScore) << "}";
        }
        s << "]";
    }
    s << ",\"annotated\":" << (o.annotated.empty() ? "null" : jsonString(o.annotated)) << "}\n";
    return s.str();
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string csvHeader() {
    std::string h = "file,status,reason,entry,lens_width,lens_height";
    for (const char* n : kNames) h += std::string(",") + n;
    h += ",width,height,levelled";
    for (const char* side : {"left", "right"}) {
        for (const char* f : {"box_x", "box_y", "box_w", "box_h", "pupil_x", "pupil_y", "pupil_score"}) {
            h += std::string(",") + side + "_" + f;
        }
    }
    return h + ",annotated\n";
}

std::string csvLine(const Job& j, const Outcome& o, bool buffer) {
    std::ostringstream s;
    s << csvField(j.file) << "," << (o.ok ? "ok" : "failed") << "," << csvField(o.reason) << ","
      << (buffer ? "buffer" : "image") << "," << numShort(j.lensWidth) << ","
      << (buffer ? "" : numShort(j.lensHeight));
    for (int i = 0; i < 5; ++i) s << "," << (o.ok ? num(o.values[i]) : "");
    s << "," << o.width << "," << o.height << "," << (o.haveRecords ? (o.levelled ? "1" : "0") : "");
    const bool boxes = o.haveRecords && o.lenses[0].boxWidth > 0 && o.lenses[1].boxWidth > 0;
    for (int i = 0; i < 2; ++i) {
        const LensRecord& r = o.lenses[i];
        if (!boxes) {
            s << ",,,,,,,";
            continue;
        }
        s << "," << num(r.boxX) << "," << num(r.boxY) << "," << num(r.boxWidth) << "," << num(r.boxHeight);
        if (pupilFound(r)) {
            s << "," << num(r.pupilX) << "," << num(r.pupilY);
        } else {
            s << ",,";
        }
        s << "," << num(r.pupilScore);
    }
    s << "," << csvField(o.annotated) << "\n";
    return s.str();
}

std::string textBlock(const Job& j, const Outcome& o, bool buffer) {
    static const char* const kLabels[5] = {"PD", "mono PD, image-left", "mono PD, image-right",
                                           "fitting height, image-left", "fitting height, image-right"};
    std::ostringstream s;
    s << j.file << "  (" << (buffer ? "pixel-buffer" : "image") << " entry, lens " << lensSizeText(j, buffer) << ")\n";
    for (int i = 0; i < 5; ++i) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %-28s %7.2f mm\n", kLabels[i], static_cast<double>(o.values[i]));
        s << buf;
    }
    s << (buffer ? "  heights scaled by the width-based scale (lens width over the mean lens box width)\n"
                 : "  heights scaled by the lens height over each lens box's height\n");
    if (o.levelled) s << "  the frame was tilted: the photo was levelled before measuring\n";
    if (!o.annotated.empty()) s << "  annotated picture: " << o.annotated << "\n";
    return s.str();
}

// ---------------------------------------------------------------- standard streams

// The library writes its diagnostics to standard output. Results get a descriptor of
// their own; descriptor 1 (and with it std::cout and printf) goes to standard error.
int separateResults() {
    std::fflush(stdout);
    const int results = ::dup(STDOUT_FILENO);
    if (results < 0) return -1;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
    ::fcntl(results, F_SETFD, FD_CLOEXEC);
    return results;
}

// Runs `f` with descriptors 1 and 2 written into a temporary file and answers what was
// written, so that the library's and the runtime's load messages can be summarised.
template <typename F>
std::string captureOutput(F&& f) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    FILE* tmp = std::tmpfile();
    if (tmp == nullptr) {
        f();
        return "";
    }
    const int saved1 = ::dup(STDOUT_FILENO), saved2 = ::dup(STDERR_FILENO);
    ::dup2(fileno(tmp), STDOUT_FILENO);
    ::dup2(fileno(tmp), STDERR_FILENO);
    try {
        f();
    } catch (...) {
        std::cout.flush();
        ::dup2(saved1, STDOUT_FILENO);
        ::dup2(saved2, STDERR_FILENO);
        ::close(saved1);
        ::close(saved2);
        std::fclose(tmp);
        throw;
    }
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved1, STDOUT_FILENO);
    ::dup2(saved2, STDERR_FILENO);
    ::close(saved1);
    ::close(saved2);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

std::string firstLine(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (!line.empty()) return line;
    }
    return "";
}

class Progress {
public:
    Progress(size_t count, bool wanted) : total(count), on(wanted && count > 1 && ::isatty(STDERR_FILENO)) {}
    void update(size_t done, size_t failed) {
        if (!on) return;
        const int width = 30;
        const int filled = static_cast<int>(width * done / total);
        std::fprintf(stderr, "\r[%s%s] %zu/%zu photos, %zu not measured ", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), done, total, failed);
        std::fflush(stderr);
    }
    void finish() {
        if (!on) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

private:
    size_t total;
    bool on;
};

void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot write the results: ") + std::strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
}

int run(int argc, char** argv, int resultFd) {
    bool help = false;
    Options o;
    std::vector<Job> jobs;
    try {
        o = parseArguments(argc, argv, help);
        if (help) {
            std::fflush(stdout);
            const int saved = ::dup(STDOUT_FILENO);
            ::dup2(resultFd, STDOUT_FILENO);
            printHelp();
            std::fflush(stdout);
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
            return 0;
        }
        jobs = collectJobs(o);
        planPictures(o, jobs);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 2;
    }

    int out = resultFd;
    if (!o.output.empty()) {
        out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "%s: --output %s: %s\n", kProgram, o.output.c_str(), std::strerror(errno));
            return 2;
        }
    }

    // One engine per thread, loaded here, one after another, so that a broken model gives
    // one clear message.
    const size_t threads = std::min(static_cast<size_t>(o.jobs), jobs.size());
    std::vector<KivoOptisal> engines(threads);
    bool loaded = true;
    const std::string said = captureOutput([&] {
        for (KivoOptisal& e : engines) {
            if (e.Optisal_init() != 0) {
                loaded = false;
                break;
            }
        }
    });
    if (!loaded) {
        const std::string why = firstLine(said);
        std::fprintf(stderr, "%s: cannot load the models frame.onnx and eyeball.onnx from %s%s%s\n", kProgram,
                     OPTISAL_MEASURE_MODEL_DIR, why.empty() ? "" : ": ", why.c_str());
        return 1;
    }
    if (!said.empty()) std::fputs(said.c_str(), stderr);

    std::vector<std::optional<Outcome>> results(jobs.size());
    std::mutex m;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    auto worker = [&](KivoOptisal& engine) {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            Outcome r;
            try {
                r = measureOne(engine, jobs[i], o.buffer);
            } catch (const std::exception& e) {
                r.reason = std::string("error: ") + e.what();
            }
            {
                std::lock_guard<std::mutex> lock(m);
                results[i] = std::move(r);
            }
            ready.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker, std::ref(engines[t]));

    Progress progress(jobs.size(), o.progress);
    size_t failed = 0;
    int status = 0;
    try {
        if (o.format == Format::Csv) writeAll(out, csvHeader());
        for (size_t i = 0; i < jobs.size(); ++i) {
            Outcome r;
            {
                std::unique_lock<std::mutex> lock(m);
                ready.wait(lock, [&] { return results[i].has_value(); });
                r = std::move(*results[i]);
                results[i].reset();
            }
            if (!r.ok) {
                ++failed;
                progress.finish();
                std::fprintf(stderr, "%s: %s: %s\n", kProgram, jobs[i].file.c_str(), r.reason.c_str());
            }
            if (!r.pictureError.empty()) {
                progress.finish();
                std::fprintf(stderr, "%s: %s\n", kProgram, r.pictureError.c_str());
            }
            if (o.format == Format::Json) {
                writeAll(out, jsonLine(jobs[i], r, o.buffer));
            } else if (o.format == Format::Csv) {
                writeAll(out, csvLine(jobs[i], r, o.buffer));
            } else if (r.ok) {
                writeAll(out, textBlock(jobs[i], r, o.buffer));
            }
            progress.update(i + 1, failed);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        status = 1;
        next = jobs.size();
    }
    for (std::thread& t : pool) t.join();
    progress.finish();
    if (out != resultFd) ::close(out);
    if (failed > 0) status = 1;
    if (failed > 0 && jobs.size() > 1) {
        std::fprintf(stderr, "%s: %zu of %zu photos not measured\n", kProgram, failed, jobs.size());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int resultFd = separateResults();
    if (resultFd < 0) {
        std::fprintf(stderr, "%s: cannot set up the output: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    try {
        return run(argc, argv, resultFd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}
