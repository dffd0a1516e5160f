/*
 * Turns the command line's inputs into a list of measuring jobs, then settles where each result
 * goes. collectJobs has to run first, since planOutputs works on the jobs in its batch: it refuses
 * any output that would land on an input or on another output, and gives the jobs their picture
 * names. A mistake on the command line stops the run with UsageError, while a lens size a manifest
 * row lacks or gets wrong is stored in that job, so the other rows can still go ahead.
 */
#include "Inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "Manifest.h"
#include "OutputFile.h"
#include "PhotoReader.h"

namespace fs = std::filesystem;

namespace measure {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold in non-ASCII names.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string numShort(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// The upper bound is the largest 32-bit int; it also rejects infinity, which equals its own floor.
// NaN fails the first comparison.
bool isWhole(double v) { return v == std::floor(v) && v <= 2147483647.0; }

// The lens size a job still lacks, from the options, and the entry's own rules. A photo
// named on the command line throws UsageError; a manifest row gets the reason as its error.
void completeLensSize(const Options& o, Job& j, bool fromManifest) {
    // A job that already has an error keeps it, so the first reason is the one reported.
    if (!j.error.empty()) return;
    std::string error;
    // The job's own size wins; the option only fills a gap.
    if (!j.hasWidth && o.lensWidth) {
        j.lensWidth = *o.lensWidth;
        j.hasWidth = true;
    }
    if (!j.hasHeight && o.lensHeight) {
        j.lensHeight = *o.lensHeight;
        j.hasHeight = true;
    }
    // Both entries need a width, but only the image entry needs a height and whole numbers: 52.5
    // is refused without --buffer and accepted with it.
    if (!j.hasWidth) {
        error = "no lens width: give --lens-width MM (see --help)";
    } else if (!o.buffer && !j.hasHeight) {
        error = "no lens height: give --lens-height MM, or use --buffer (see --help)";
    } else if (!o.buffer && (!isWhole(j.lensWidth) || !isWhole(j.lensHeight))) {
        error = "the image entry takes whole millimetres for the lens size (got " + numShort(j.lensWidth) + " x " +
                numShort(j.lensHeight) + "); use --buffer for a fractional lens width";
    }
    if (error.empty()) return;
    if (!fromManifest) throw UsageError(error);
    j.error = j.origin + ": " + error;
}

struct PhotoFormat {
    const char* extension;
    bool picture;   // also written as an annotated picture
};

// Extensions are in lower case because isPhotoName lowers the name before comparing.
const PhotoFormat kFormats[] = {{".jpg", true},  {".jpeg", true}, {".png", true},  {".bmp", true},
                                {".tif", true},  {".tiff", true}, {".webp", true}, {".jp2", false},
                                {".pbm", false}, {".pgm", false}, {".ppm", false}, {".pnm", false}};

// ".jpg, .jpeg, ... or .webp": the endings of the formats pictures are written in.
std::string pictureEndings() {
    std::vector<std::string> endings;
    for (const PhotoFormat& f : kFormats) {
        if (f.picture) endings.emplace_back(f.extension);
    }
    std::string text;
    for (std::size_t i = 0; i < endings.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == endings.size() ? " or " : ", ") + endings[i];
    }
    return text;
}

// Files by resolved name and by identity (a hard link or another name of the same file
// counts too), each with the name a message gives it (the input's path, "--output FILE"),
// to tell whether an output would write over an input or over another output.
class FileSet {
public:
    void add(const fs::path& p, const std::string& what) {
        // emplace keeps the first description when the same file is added twice. A path that does
        // not exist yet fails stat and is known by its name alone.
        names.emplace(resolvedPath(p), what);
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) ids.emplace(std::make_pair(st.st_dev, st.st_ino), what);
    }
    // What the set holds under p's name or identity, or nullptr.
    const std::string* find(const fs::path& p) const {
        struct stat st {};
        // Identity is tried first, as it catches hard links that resolve to different names; the
        // name check covers files not yet created.
        if (::stat(p.c_str(), &st) == 0) {
            const auto id = ids.find({st.st_dev, st.st_ino});
            if (id != ids.end()) return &id->second;
        }
        const auto name = names.find(resolvedPath(p));
        return name == names.end() ? nullptr : &name->second;
    }

private:
    std::map<fs::path, std::string> names;
    std::map<std::pair<dev_t, ino_t>, std::string> ids;
};

}  // namespace

bool isPhotoName(const fs::path& p, bool picture) {
    const std::string ext = lower(p.extension().string());
    return std::any_of(std::begin(kFormats), std::end(kFormats),
                       [&](const PhotoFormat& f) { return ext == f.extension && (f.picture || !picture); });
}

Batch collectJobs(const Options& o) {
    Batch batch;
    int standardInput = 0;
    for (const std::string& input : o.inputs) {
        const fs::path p(input);
        std::error_code ec;
        if (input == kStandardInput) {
            if (++standardInput > 1) throw UsageError("'-' (standard input) given twice");
            Job j;
            j.file = input;
            completeLensSize(o, j, false);
            batch.jobs.push_back(j);
        } else if (fs::is_directory(p, ec)) {
            std::vector<fs::path> photos;
            for (const auto& e : fs::directory_iterator(p, ec)) {
                // A separate error code, so that an entry that cannot be examined is skipped
                // without disturbing ec, which is tested after the loop.
                std::error_code ec2;
                if (e.is_regular_file(ec2) && isPhotoName(e.path())) photos.push_back(e.path());
            }
            if (ec) throw UsageError(input + ": cannot list the folder (" + ec.message() + ")");
            if (photos.empty()) throw UsageError(input + ": the folder holds no photo");
            // Directory order is unspecified; sorting makes the job order, and the numbering of
            // equal picture names, repeatable.
            std::sort(photos.begin(), photos.end());
            for (const fs::path& photo : photos) {
                Job j;
                j.file = photo.string();
                completeLensSize(o, j, false);
                batch.jobs.push_back(j);
            }
        } else if (lower(p.extension().string()) == ".csv") {
            // Jobs before this index came from earlier inputs and are already completed.
            const std::size_t before = batch.jobs.size();
            readManifest(p, o, batch);
            for (std::size_t i = before; i < batch.jobs.size(); ++i) completeLensSize(o, batch.jobs[i], true);
        } else {
            Job j;
            j.file = input;
            completeLensSize(o, j, false);
            batch.jobs.push_back(j);
        }
    }
    return batch;
}

void planOutputs(const Options& o, Batch& batch) {
    std::vector<Job>& jobs = batch.jobs;
    FileSet inputs, outputs;
    // Manifests and folders are added here as given, the photos they lead to in the next loop.
    // Both must be in before the first claim.
    for (const std::string& input : o.inputs) {
        if (input != kStandardInput) inputs.add(input, input);
    }
    for (const Job& j : jobs) {
        if (!j.file.empty() && j.file != kStandardInput) inputs.add(j.file, j.file);
    }
    // Every output: never an input, never the file of another output.
    auto claim = [&](const fs::path& out, const std::string& option) {
        if (inputs.find(out)) throw UsageError(option + " " + out.string() + ": that is an input; it is never written over");
        if (const std::string* other = outputs.find(out)) {
            throw UsageError(option + " " + out.string() + ": the same file as " + *other);
        }
        outputs.add(out, option + " " + out.string());
    };
    if (!o.output.empty()) claim(o.output, "--output");

    if (o.annotate.empty()) return;
    const fs::path out(o.annotate);
    std::error_code ec;
    // Several jobs always mean a folder, even if the name looks like a picture's. back() is valid
    // because an empty name has returned above.
    const bool folder = jobs.size() > 1 || fs::is_directory(out, ec) || o.annotate.back() == '/';
    if (!folder) {
        if (!isPhotoName(out, true)) {
            throw UsageError("--annotate " + o.annotate + ": give a picture name ending in " + pictureEndings());
        }
        // A bare file name has an empty parent, which stands for the current folder.
        const fs::path parent = out.parent_path().empty() ? fs::path(".") : out.parent_path();
        if (!fs::is_directory(parent, ec)) {
            throw UsageError("--annotate " + o.annotate + ": no folder " + parent.string());
        }
        claim(out, "--annotate");
        jobs[0].annotated = o.annotate;
        return;
    }
    fs::create_directories(out, ec);
    // Tested separately because create_directories also returns false for a folder that already
    // exists.
    if (!fs::is_directory(out)) {
        throw UsageError("--annotate " + o.annotate + ": cannot make the folder (" + ec.message() + ")");
    }
    std::set<std::string> used;
    for (Job& j : jobs) {
        const std::string stem = j.file == kStandardInput ? "stdin" : fs::path(j.file).stem().string();
        const std::string base = stem.empty() ? "photo" : stem;
        std::string name = base + ".jpg";
        // Photos a/x.png and b/x.jpg become x.jpg and x-2.jpg; a third x becomes x-3.jpg.
        for (int n = 2; used.count(name); ++n) name = base + "-" + std::to_string(n) + ".jpg";
        used.insert(name);
        j.annotated = (out / name).string();
        // Unique names can still hit an input: annotating x.jpg into its own folder is refused
        // here.
        claim(j.annotated, "--annotate");
    }
}

}  // namespace measure
