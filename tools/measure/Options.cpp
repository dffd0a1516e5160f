/*
 * Builds the Options from the command line, along with the help text. CLI11 handles the syntax,
 * the integer ranges and the folder check, while lengths and distances arrive as text and are
 * converted afterwards by the number parsers here. Both kinds of mistake leave as UsageError. Help
 * and version requests return early, before those conversions and before an input is required.
 * parseLength also serves the manifest reader, so a lens size obeys one rule wherever it is given.
 */
#include "Options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "KivoOptisal.h"
#include "PhotoReader.h"


namespace measure {

namespace {

// A decimal number (with an exponent, if any), blanks around it allowed on both sides:
// false for any other text; `range` is set for a number beyond a double's range.
bool decimal(const std::string& text, double& v, bool& range) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    // For empty or blank text both pointers end up at the end of the text; from_chars then finds
    // no number and the result is false.
    const char* begin = first == std::string::npos ? text.data() + text.size() : text.data() + first;
    const char* end = first == std::string::npos ? begin : text.data() + last + 1;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over first.
    if (begin != end && *begin == '+') ++begin;
    // from_chars leaves its target alone when it fails, so the value is set beforehand.
    v = 0;
    // Unlike strtod, from_chars ignores the locale: the decimal sign is a point everywhere. It
    // does accept "inf" and "nan", which is why the callers test for a finite value.
    const auto [stop, error] = std::from_chars(begin, end, v, std::chars_format::general);
    range = error == std::errc::result_out_of_range;
    // The number must reach the end of the text: "52mm" stops at the first m and is refused. A
    // number out of range still counts as well formed, so that the caller can word that case
    // differently.
    return (error == std::errc() || range) && stop == end;
}

}  // namespace

// Returns the double, but only if it is also usable as a float, the type the buffer entry takes.
// "-3" and "abc" get the first message. "1e400" exceeds a double and "1e39" only a float, and both
// get the second.
double parseLength(const std::string& what, const std::string& text) {
    double v = 0;
    bool range = false;
    if (!decimal(text, v, range) || (!range && (!std::isfinite(v) || v <= 0))) {
        throw UsageError(what + " '" + text + "': not a positive number");
    }
    const float f = static_cast<float>(v);
    // The test for zero catches the other end: a tiny positive double can round to 0 as a float.
    if (range || !std::isfinite(f) || !(f > 0.0f)) {
        throw UsageError(what + " '" + text + "': out of range (a lens size lies between 1.5e-45 and 3.4e38)");
    }
    return v;
}

// The limit `above` is exclusive: a value equal to it is refused. With a limit of 0 the first test
// already rejects everything the second would. A number beyond a double's range gets the first
// message here, not one of its own.
double parseDistance(const std::string& what, const std::string& text, double above) {
    double v = 0;
    bool range = false;
    if (!decimal(text, v, range) || range || !std::isfinite(v) || v <= 0) {
        throw UsageError(what + " '" + text + "': not a positive number of millimetres");
    }
    if (!(v > above)) {
        std::ostringstream s;
        s << what << " '" << text << "': not beyond the eyes' centres of rotation, " << above
          << " mm behind the frame";
        throw UsageError(s.str());
    }
    return v;
}

namespace {

const char* const kDescription =
    "Measures the pupillary distance (PD), both monocular PDs and both fitting heights of a\n"
    "person wearing spectacles, from a photo and the physical size of the lenses.";

const char* const kInputs =
    "a photo, '-' (a photo read from standard input), a folder (its photos, by name, not "
    "recursive) or a CSV manifest (a file ending in .csv)";

// A function rather than a constant, because the last line names the model folder, which the
// library supplies at run time.
std::string footer() {
    std::string f =
        "CSV manifests: a first row that names a column photo, lens_width or lens_height is the\n"
        "header; it gives the columns by name, in any order, and other columns (a customer or order\n"
        "id) are carried into the output records. Any other first row is a photo's row, and the\n"
        "columns are photo, lens width, lens height. Relative photo paths are taken from the\n"
        "manifest's folder; an empty lens column takes the value of the option. Every row is\n"
        "measured or is a failed record: a row without a photo, or with a lens size that is not a\n"
        "number, names its line; a photo that cannot be read, its file. Lines of nothing but\n"
        "blanks are skipped; no other line is special ('#' starts no comment). A malformed row (a\n"
        "stray or unterminated quote, a NUL byte, too many fields) is a usage error naming its\n"
        "line.\n"
        "\n"
        "Only regular files (and standard input) are read. A photo is a failed record when its\n"
        "header gives more pixels than --max-pixels (\"image too large\", before decoding) or its\n"
        "decoder reports corrupt or truncated data (\"corrupt image\").\n"
        "\n"
        "Results go to standard output (or --output), messages to standard error. A file output\n"
        "(--output, --annotate) is written beside its place and takes it only when written whole:\n"
        "one that fails, or a run that cannot load the models, leaves the file as it was. No two\n"
        "outputs may be one file, nor an output an input. \"Left\" and \"right\" are the image's\n"
        "left and right. All lengths are in the unit of the lens size (millimetres).\n"
        "\n"
        "Exit status: 0 every photo measured and every requested output written; 1 some photo not\n"
        "measured or some output (a result, an annotated picture, a distance PD asked for) not\n"
        "written; 2 usage error;\n"
        "3 the models could not be loaded.\n"
        "Models: frame.onnx and eyeball.onnx in ";
    return f + KivoOptisal::Optisal_modelDir() + " (or --models DIR)";
}

// Wraps an option's description into lines of at most `width` characters (the help
// formatter indents the lines after the first).
std::string wrap(const std::string& text, std::size_t width = 58) {
    // `line` collects words until the next one no longer fits, and `out` holds the finished lines.
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Steps over the blank just found, or to the end after the last word, which ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
        // The extra 1 is the blank between words. At width 10, "one two three" breaks after "one
        // two", as 7 + 1 + 5 is 13. A word longer than the width gets a line of its own and is not
        // cut.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is added without a line end, so the text can be handed straight to the
    // formatter.
    return out + line;
}

// A file name option: an empty name is a mistake, not the option's default.
const CLI::Validator kFileName(
    [](const std::string& name) { return name.empty() ? std::string("an empty file name") : std::string(); }, "");

// A folder that is there.
const CLI::Validator kFolder(
    [](const std::string& name) {
        // A CLI11 validator returns an empty string to accept and a message to refuse. The error
        // code keeps status from throwing, so a path that cannot be examined is answered with a
        // message as well. Links are followed, so a link to a folder passes.
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::status(name, ec);
        // Tested before existence, since an empty name would otherwise be reported as a folder
        // that is not there.
        if (name.empty()) return std::string("an empty folder name");
        if (!std::filesystem::exists(st)) return name + ": no such folder";
        if (!std::filesystem::is_directory(st)) return name + " is not a folder";
        return std::string();
    },
    "");

// CLI11's formatter, but an exclusion is said in the option's description, not beside its
// name, where it would push the description out of its column.
class Formatter : public CLI::Formatter {
public:
    // An option with an exclusion loses everything beside its name, its type name included. Here
    // that touches only --json and --csv, flags that have no type to show.
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_excludes().empty() ? CLI::Formatter::make_option_opts(opt) : std::string();
    }
};

}  // namespace

// The folder given with --models wins over the library's own.
std::string modelFolder(const Options& o) { return o.models.empty() ? KivoOptisal::Optisal_modelDir() : o.models; }

Options parseOptions(int argc, char** argv) {
    Options o;
    CLI::App app{kDescription, kProgram};
    auto formatter = std::make_shared<Formatter>();
    // Goes together with wrap's default width: descriptions begin after 30 columns and run for at
    // most 58, which makes lines of up to 88. Changing one calls for a look at the other.
    formatter->column_width(30);
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "this text, then exit");
    app.footer(footer());

    // Kept as text so that parseLength decides what a number is and words the error, as it does
    // for manifest cells.
    std::string width, height;
    bool json = false, csv = false;
    std::uint64_t maxPixels = kDefaultMaxPixels;

    app.add_option("INPUT", o.inputs, wrap(kInputs))->type_name("");

    const char* lens = "Lens size";
    app.add_option("--lens-width", width,
                   wrap("physical width of one lens (boxing A); required unless every manifest row gives it. "
                        "The image entry takes whole millimetres (e.g. 52); with --buffer it may be fractional"))
        ->type_name("MM")
        ->group(lens);
    app.add_option("--lens-height", height,
                   wrap("physical height of one lens (boxing B), whole millimetres; required for the image "
                        "entry, unused with --buffer"))
        ->type_name("MM")
        ->group(lens);

    const char* measuring = "Measuring";
    app.add_flag("--buffer", o.buffer,
                 wrap("measure through the pixel-buffer entry: no lens height, and the fitting heights are "
                      "scaled by the width-based scale (lens width over the mean lens box width) [off: the "
                      "image entry, heights scaled by lens height over the lens box height]"))
        ->group(measuring);
    // The empty description on the range keeps CLI11 from printing its own range text in the help;
    // the limits still apply.
    app.add_option("--jobs", o.jobs,
                   wrap("measure with N engines on N threads, at most as many as the CPUs this process may use "
                        "(its affinity and CPU quota) and the memory available can hold, and one a photo; "
                        "the output keeps the order of the input [1]"))
        ->type_name("N")
        ->check(CLI::Range(1, 256).description(""))
        ->group(measuring);
    app.add_option("--threads", o.threads,
                   wrap("threads of the inference runtime in each engine (the library's Optisal_threads) "
                        "[one engine: the library's own choice; several: the CPUs this process may use, "
                        "shared among them, at least 1 each]"))
        ->type_name("N")
        ->check(CLI::Range(1, 256).description(""))
        ->group(measuring);
    // Both bounds are spelled as 64-bit values because 1 << 40 does not fit an int, and the range
    // needs one type for the two.
    app.add_option("--max-pixels", maxPixels,
                   wrap("largest photo measured, in pixels (width x height, read from the file's header "
                        "before decoding); a larger one is a failed record, \"image too large\" [100000000]"))
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40).description(""))
        ->group(measuring);

    // Text again, as the camera distance may be the word "auto" instead of a number.
    std::string cameraDistance, readingDistance;
    app.add_option("--camera-distance", cameraDistance,
                   wrap("also give the distance PD (eyes looking far, as distance glasses are centred) and "
                        "the near PD: the photo's PD is the near PD for the camera's distance, since the "
                        "eyes converge on the camera. MM: the camera's distance to the frame in "
                        "millimetres; auto: from the photo's EXIF (its focal length and the lens size), "
                        "none when the EXIF is missing or no longer fits the photo [off]"))
        ->type_name("MM|auto")
        ->group(measuring);
    app.add_option("--reading-distance", readingDistance,
                   wrap("working distance of the near PD, from the frame in millimetres; with "
                        "--camera-distance [400]"))
        ->type_name("MM")
        ->group(measuring);

    const char* output = "Output";
    // The option is kept in a variable so that --csv can name it as its opposite. CLI11 then
    // refuses the two together, and at most one of `json` and `csv` is true after parsing.
    CLI::Option* jsonFlag = app.add_flag("--json", json, wrap("one JSON object per photo and line; excludes --csv [off: text]"))
                                ->group(output);
    app.add_flag("--csv", csv, wrap("CSV with a header row; excludes --json [off: text]"))->excludes(jsonFlag)->group(output);
    app.add_option("--output", o.output, wrap("write the results to FILE; '-' (and /dev/stdout) is standard output [standard output]"))
        ->type_name("FILE")
        ->check(kFileName)
        ->group(output);
    app.add_option("--annotate", o.annotate,
                   wrap("draw what was found onto the photo as the library saw it (levelled when it was "
                        "levelled) and write it as OUT, a picture name ending in .jpg, .png, .bmp, .tif or "
                        ".webp; with several photos OUT is a folder (created when missing) that receives "
                        "one JPEG per photo. An input is never written over, nor another output [off]"))
        ->type_name("OUT")
        ->check(kFileName)
        ->group(output);
    bool noProgress = false;
    app.add_flag("--no-progress", noProgress,
                 wrap("no progress line [a line on standard error with the rate and the time left, when "
                      "standard error is a terminal and there are several photos]"))
        ->group(output);
    // The folder is checked while parsing, so a missing one is a usage error even when only
    // --version was asked for.
    app.add_option("--models", o.models,
                   wrap(std::string("load frame.onnx and eyeball.onnx from the folder DIR; --version then names "
                                    "and hashes those [the library's folder, ") +
                        KivoOptisal::Optisal_modelDir() + "]"))
        ->type_name("DIR")
        ->check(kFolder)
        ->group(measuring);
    app.add_flag("--version", o.version,
                 wrap("the library's version and the SHA-256 of both model files, then exit"));

    try {
        // Fills the fields of `o` and the local variables bound above; the locals are carried over
        // into `o` further down.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a kind of ParseError, so its handler has to come first, or --help
        // would end as a usage error. The text is rendered here because the parser lives only in
        // this function.
        o.help = true;
        o.helpText = app.help();
        return o;
    } catch (const CLI::ParseError& e) {
        throw UsageError(std::string(e.what()) + " (see --help)");
    }
    o.progress = !noProgress;
    // Leaves before any length is parsed and before an input is required, so --version works
    // alone. The format and pixel limit keep their defaults in that case.
    if (o.version) return o;
    if (json) o.format = Format::Json;
    if (csv) o.format = Format::Csv;
    o.maxPixels = maxPixels;
    // The count notices an option given with an empty value: --lens-width "" is parsed and refused
    // instead of passing as not given. An option left out stays unset, which lets the manifest
    // reader tell it from a number.
    if (!width.empty() || app.count("--lens-width")) o.lensWidth = parseLength("--lens-width", width);
    if (!height.empty() || app.count("--lens-height")) o.lensHeight = parseLength("--lens-height", height);
    if (app.count("--camera-distance")) {
        o.distance.wanted = true;
        // Only the exact word "auto" selects the EXIF; anything else, "AUTO" included, is parsed
        // as a number and refused if it is not one.
        o.distance.fromExif = cameraDistance == "auto";
        if (!o.distance.fromExif) o.distance.cameraDistance = parseDistance("--camera-distance", cameraDistance, 0);
    }
    if (app.count("--reading-distance")) {
        // The near PD is produced only along with the distance PD, so a reading distance alone
        // would have no effect and is refused.
        if (!o.distance.wanted) throw UsageError("--reading-distance needs --camera-distance");
        // The limit is the depth of the eyes' centres of rotation, so the reading distance must be
        // greater than that, not merely positive.
        o.distance.readingDistance = parseDistance("--reading-distance", readingDistance, KivoOptisal::kRotationDepth);
    }
    // Comes after the value checks, so a bad number is reported ahead of a missing photo.
    if (o.inputs.empty()) throw UsageError("no photo given (see --help)");
    // The names of standard output: descriptor 1 is standard error once the results have
    // their own descriptor, so these go to the results' descriptor as '-' does.
    if (o.output == "-" || o.output == "/dev/stdout" || o.output == "/dev/fd/1" || o.output == "/proc/self/fd/1") {
        // All these spellings end as the empty name, the same as when --output is left out. A user
        // cannot give an empty name directly, since kFileName refuses it.
        o.output.clear();
    }
    return o;
}

}  // namespace measure
