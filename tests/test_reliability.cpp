// Hostile and broken models: whatever "frame.onnx" and "eyeball.onnx" hold, the engine
// answers -1 (from Optisal_init or from the measurement) or raises the runtime's
// exception where the measurement entries let it pass; it never crashes or reads past a
// tensor. Run under AddressSanitizer and UndefinedBehaviorSanitizer in CI.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KivoOptisal.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "detector/LensDetector.h"
#include "runtime/ModelChecksums.h"

namespace {

using testsupport::modelFolder;
using testsupport::StdoutCapture;

enum class Expect {
    InitFails,       // Optisal_init answers -1
    MeasureFails,    // init 0; both entries answer -1
    MeasureThrows,   // init 0; both entries raise the runtime's exception (Ort::Exception)
};

struct HostileCase {
    const char* frame;
    const char* eye;
    Expect expect;
    const char* lastLine;  // the last line written by the library: exact; "~text" a line that
                           // holds text; "*" some message (the runtime's, which may end in a
                           // newline of its own); "" nothing
    int lines = -1;        // how many lines in all; -1: not counted
};

std::string describe(const HostileCase& c) { return std::string(c.frame) + " / " + c.eye; }

TEST(HostileModels, Table) {
    const HostileCase cases[] = {
        // Files that are no model at all.
        {"bad_empty.onnx", "eye_probe.onnx", Expect::InitFails, "*"},
        {"bad_det_truncated.onnx", "eye_probe.onnx", Expect::InitFails, "*"},
        {"det_pair13.onnx", "bad_empty.onnx", Expect::InitFails, " ort err 1"},
        {"det_pair13.onnx", "bad_eye_truncated.onnx", Expect::InitFails, " ort err 1"},
        // Paths that are no regular file: refused before the runtime opens them (it would
        // wait forever on a FIFO).
        {"(fifo)", "eye_probe.onnx", Expect::InitFails, "~/frame.onnx is a FIFO, not a regular file", 1},
        {"det_pair13.onnx", "(fifo)", Expect::InitFails, "~/eyeball.onnx is a FIFO, not a regular file", 1},
        {"(directory)", "eye_probe.onnx", Expect::InitFails, "~/frame.onnx is a directory, not a regular file", 1},
        // Detector inputs and outputs of other names, shapes, ranks or types: refused at
        // load, with a line naming the file and what differs.
        {"bad_det_input_name.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: inputs \"pixels\", expected \"images\"", 1},
        {"bad_det_input_shape.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: input \"images\" has shape [1, 3, 320, 320], expected [1, 3, 640, 640]", 1},
        {"bad_det_input_rank.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: input \"images\" has rank 3 [3, 640, 640], expected 4 [1, 3, 640, 640]", 1},
        {"bad_det_input_type.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: input \"images\" has element type uint8, expected float", 1},
        {"bad_det_output_name.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: no output \"output0\" (outputs \"boxes\")", 1},
        {"bad_det_int64.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: output \"output0\" has element type int64, expected float", 1},
        {"bad_det_rank4.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: output \"output0\" has rank 4 [1, 1, 2, 6], expected 3", 1},
        {"det_k5.onnx", "eye_probe.onnx", Expect::InitFails,
         "~/frame.onnx: output \"output0\" has shape [1, 1, 5], dimension 2 must be at least 6", 1},
        // The two models in each other's place: each file is refused.
        {"eye_probe.onnx", "det_pair13.onnx", Expect::InitFails,
         "~/eyeball.onnx: inputs \"images\", expected \"input\"", 2},
        // A detector that meets the contract as declared but fails while running: the
        // measurement entries let the runtime's exception pass.
        {"bad_det_fails_at_run.onnx", "eye_probe.onnx", Expect::MeasureThrows, ""},
        // Detector outputs that break the contract only at run time: refused before they
        // are read.
        {"bad_det_lie_k3.onnx", "eye_probe.onnx", Expect::MeasureFails, ""},      // declared [1,2,6], runs [1,2,3]
        {"bad_det_lie_n0.onnx", "eye_probe.onnx", Expect::MeasureFails, ""},      // runs [1,0,6]
        {"bad_det_lie_batch0.onnx", "eye_probe.onnx", Expect::MeasureFails, ""},  // runs [0,2,6]: no values
        {"bad_det_huge_zero.onnx", "eye_probe.onnx", Expect::MeasureFails, ""},   // 2,000,000 rows, none kept
        {"bad_det_huge_same.onnx", "eye_probe.onnx", Expect::MeasureFails, ""},   // 500,000 copies of one box
        // Locator inputs and outputs that break the contract: refused at load.
        {"det_pair13.onnx", "bad_eye_input_name.onnx", Expect::InitFails,
         "~/eyeball.onnx: inputs \"image\", expected \"input\"", 1},
        {"det_pair13.onnx", "bad_eye_input_shape.onnx", Expect::InitFails,
         "~/eyeball.onnx: input \"input\" has shape [1, 3, 256, 256], expected [1, 3, 512, 512]", 1},
        {"det_pair13.onnx", "bad_eye_one_output.onnx", Expect::InitFails,
         "~/eyeball.onnx: no output \"output2\" (outputs \"output1\")", 1},
        {"det_pair13.onnx", "bad_eye_int64.onnx", Expect::InitFails,
         "~/eyeball.onnx: output \"output1\" has element type int64, expected float", 1},
        {"det_pair13.onnx", "eye_small.onnx", Expect::InitFails,
         "~/eyeball.onnx: output \"output1\" has shape [1, 1, 10, 10], fewer than the 16384 values read from it", 1},
        // A locator whose run fails: a model fault, raised as the detector's is, never
        // taken for a lens without a pupil.
        {"det_pair13.onnx", "bad_eye_fails_at_run.onnx", Expect::MeasureThrows, ""},
        // Locator outputs that break the contract only at run time: refused silently.
        {"det_pair13.onnx", "bad_eye_lie_small.onnx", Expect::MeasureFails, ""},  // 127 x 128 at run time
        {"det_pair13.onnx", "bad_eye_lie_empty.onnx", Expect::MeasureFails, ""},  // no values at run time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        const std::string models = modelFolder(c.frame, c.eye);
        StdoutCapture out;
        KivoOptisal engine;
        const int init = engine.Optisal_init(models);
        cv::Mat photo = reliability::levelPhoto();
        FrameDectResults r{};
        r.lensWidth = 50;
        r.lensHeight = 30;
        r.totalPD = -7.0f;
        const FrameDectResults before = r;
        float buffer[5] = {1, 2, 3, 4, 5};
        int image = 99, pixels = 99;
        bool imageThrew = false, pixelsThrew = false;
        try {
            image = engine.Optisal_dect(photo, &r);
        } catch (const Ort::Exception& e) {
            imageThrew = true;
            EXPECT_NE(std::string(e.what()), "");
        }
        try {
            pixels = engine.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, buffer);
        } catch (const Ort::Exception& e) {
            pixelsThrew = true;
            EXPECT_NE(std::string(e.what()), "");
        }

        EXPECT_EQ(init, c.expect == Expect::InitFails ? -1 : 0);
        if (c.expect == Expect::MeasureThrows) {
            EXPECT_TRUE(imageThrew);
            EXPECT_TRUE(pixelsThrew);
        } else {
            EXPECT_EQ(image, -1);
            EXPECT_EQ(pixels, -1);
        }
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "a failed measurement wrote results";
        if (c.expect == Expect::InitFails) {
            EXPECT_EQ(buffer[0], 1.0f);  // refused before the results were cleared
        } else {
            for (float v : buffer) EXPECT_EQ(v, 0.0f);
        }

        const std::vector<std::string> lines = out.lines();
        const std::string last = lines.empty() ? std::string() : lines.back();
        if (std::strcmp(c.lastLine, "*") == 0) {
            EXPECT_NE(out.text().find_first_not_of(" \n"), std::string::npos) << "expected the runtime's message";
        } else if (c.lastLine[0] == '\0') {
            EXPECT_EQ(out.text(), "");
        } else {
            EXPECT_TRUE(testsupport::lineMatches(last, c.lastLine)) << last;
        }
        if (c.lines >= 0) {
            EXPECT_EQ(lines.size(), static_cast<size_t>(c.lines)) << out.text();
        }
    }
}

// The detector's own message names the file it failed to load.
TEST(HostileModels, DetectorLoadFailureNamesTheFile) {
    const std::string models = modelFolder("bad_det_truncated.onnx", "eye_probe.onnx");
    StdoutCapture out;
    KivoOptisal engine;
    EXPECT_EQ(engine.Optisal_init(models), -1);
    EXPECT_NE(out.text().find("frame.onnx"), std::string::npos) << out.text();
}

// Rows of NaN, infinities and numbers far out of range: boxes stay inside the photo and
// class columns the int range cannot hold saturate (NaN gives 0) instead of being
// converted with undefined behaviour.
TEST(HostileModels, WildRowsStayInsideThePhoto) {
    LensDetector detector(testsupport::fixture("bad_det_wild_rows.onnx"));
    ASSERT_TRUE(detector.hasModel());
    const cv::Mat photo(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    std::vector<Detection> found;
    detector.detect(photo, 0.4f, 0.4f, found);
    ASSERT_FALSE(found.empty());
    std::vector<int> classes;
    for (const Detection& d : found) {
        SCOPED_TRACE(d.box);
        EXPECT_GE(d.box.x, 0);
        EXPECT_GE(d.box.y, 0);
        EXPECT_GE(d.box.width, 0);
        EXPECT_GE(d.box.height, 0);
        EXPECT_LE(d.box.x + d.box.width, photo.cols);
        EXPECT_LE(d.box.y + d.box.height, photo.rows);
        classes.push_back(d.classId);
    }
    // The two ordinary boxes carry the saturated classes.
    EXPECT_NE(std::find(classes.begin(), classes.end(), INT_MAX), classes.end());
    EXPECT_NE(std::find(classes.begin(), classes.end(), INT_MIN), classes.end());

    // Through the engine: an answer, not a crash.
    KivoOptisal engine;
    ASSERT_EQ(engine.Optisal_init(modelFolder("bad_det_wild_rows.onnx", "eye_probe.onnx")), 0);
    cv::Mat level = reliability::levelPhoto();
    FrameDectResults r{};
    r.lensWidth = 50;
    r.lensHeight = 30;
    const int result = engine.Optisal_dect(level, &r);
    EXPECT_TRUE(result == 0 || result == -1);
}

// --- re-initialisation ----------------------------------------------------------------

namespace fs = std::filesystem;

// A model folder that this test may change (modelFolder's are shared within the process),
// holding the named fixtures and no checksum list.
fs::path scratchFolder(const std::string& frame, const std::string& eye) {
    const fs::path dir = fs::path(modelFolder("", "")).parent_path() / "scratch";
    testsupport::writeModels(dir, frame, eye);
    return dir;
}

// A failed Optisal_init, whatever failed, leaves the engine unable to measure: it has let
// go of the models it held. An engine assigned from it before keeps them; a later call
// that succeeds measures again.
TEST(Reinitialisation, FailureLeavesTheEngineUnableToMeasure) {
    const struct {
        const char* frame;
        const char* eye;
        const char* change;  // "stale list": a checksum list that does not fit frame.onnx;
                             // "missing": a folder that does not exist; "empty": no name
    } cases[] = {
        {"(fifo)", "eye_probe.onnx", ""},                  // refused before anything is loaded
        {"bad_det_truncated.onnx", "eye_probe.onnx", ""},  // the runtime refuses it
        {"det_pair13.onnx", "bad_eye_truncated.onnx", ""},
        {"det_pair13.onnx", "(directory)", ""},
        {"det_pair13.onnx", "eye_probe.onnx", "stale list"},
        {"det_pair13.onnx", "eye_probe.onnx", "missing"},
        {"det_pair13.onnx", "eye_probe.onnx", "empty"},
    };
    const std::string good = modelFolder("det_pair13.onnx", "eye_probe.onnx");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " / " + c.eye + " " + c.change);
        KivoOptisal engine;
        ASSERT_EQ(engine.Optisal_init(good), 0);
        const KivoOptisal before(engine);
        const fs::path folder = scratchFolder(c.frame, c.eye);
        std::string name = folder.string();
        if (std::string(c.change) == "stale list") {
            std::ofstream(folder / optisal::kChecksumList) << std::string(64, '0') << "  frame.onnx\n";
        } else if (std::string(c.change) == "missing") {
            name += "/missing";
        } else if (std::string(c.change) == "empty") {
            name.clear();
        }
        {
            StdoutCapture out;
            EXPECT_EQ(engine.Optisal_init(name), -1);
            EXPECT_NE(out.text(), "");
        }
        cv::Mat photo = reliability::levelPhoto();
        FrameDectResults r{};
        r.lensWidth = 50;
        r.lensHeight = 30;
        float buffer[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(engine.Optisal_dect(photo, &r), -1);
        EXPECT_EQ(engine.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, buffer), -1);
        EXPECT_EQ(buffer[0], 1.0f);                // refused before the results were cleared
        EXPECT_EQ(engine.Optisal_threads(2), -1);  // still counts as initialised

        KivoOptisal copy(before);
        EXPECT_EQ(copy.Optisal_dect(photo.clone(), &r), 0);
        EXPECT_FLOAT_EQ(r.totalPD, 75.0f);

        ASSERT_EQ(engine.Optisal_init(good), 0);
        EXPECT_EQ(engine.Optisal_dect(photo.clone(), &r), 0);
    }
}

// --- the checksum list -----------------------------------------------------------------

void writeList(const fs::path& dir, const std::string& text) {
    std::ofstream(dir / optisal::kChecksumList, std::ios::binary) << text;
}

std::string listLine(const fs::path& dir, const std::string& name) {
    return optisal::fileSha256(dir / name) + "  " + name + "\n";
}

TEST(Checksums, FileSha256KnownAnswers) {
    const fs::path dir = scratchFolder("", "");
    std::ofstream(dir / "abc", std::ios::binary) << "abc";
    EXPECT_EQ(optisal::fileSha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::ofstream(dir / "empty", std::ios::binary).flush();
    EXPECT_EQ(optisal::fileSha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(optisal::fileSha256(dir / "missing"), "");
}

// With a list beside the models, Optisal_init loads only what it vouches for, and says
// which file is wrong; without one nothing is checked.
TEST(Checksums, InitHoldsTheModelsAgainstTheList) {
    const std::string zeros(64, '0');
    const struct {
        const char* name;
        std::string list;  // "FRAME" and "EYE" stand for the right lines
        int result;
        const char* line;  // the line written, "~text" for a line that holds text
    } cases[] = {
        {"both listed", "FRAME" "EYE", 0, ""},
        {"no list", "(none)", 0, ""},
        {"upper case, binary mode, blank lines, CRLF", "(upper)", 0, ""},
        {"frame.onnx differs", zeros + "  frame.onnx\nEYE", -1, "~/frame.onnx: SHA-256 "},
        {"eyeball.onnx differs", "FRAME" + zeros + "  eyeball.onnx\n", -1, "~/eyeball.onnx: SHA-256 "},
        {"eyeball.onnx not listed", "FRAME", -1, "~/eyeball.onnx is not listed in "},
        {"empty list", "", -1, "~/frame.onnx is not listed in "},
        {"malformed line", "FRAME" "eyeball.onnx " + zeros + "\n", -1,
         "~/SHA256SUMS: line 2 is not \"SHA-256  file name\""},
        {"list is a directory", "(directory)", -1, "~/SHA256SUMS is not a regular file"},
        {"list is a FIFO", "(fifo)", -1, "~/SHA256SUMS is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratchFolder("det_pair13.onnx", "eye_probe.onnx");
        const fs::path list = dir / optisal::kChecksumList;
        if (c.list == "(directory)") {
            fs::create_directory(list);
        } else if (c.list == "(fifo)") {
            ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
        } else if (c.list == "(upper)") {
            std::string frame = listLine(dir, "frame.onnx"), eye = listLine(dir, "eyeball.onnx");
            for (char& ch : frame) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            frame = frame.substr(0, 64) + "  frame.onnx\r\n";
            eye[65] = '*';
            writeList(dir, "\n" + frame + "\n" + eye);
        } else if (c.list != "(none)") {
            std::string text = c.list;
            for (const auto& [key, name] :
                 {std::pair<std::string, std::string>{"FRAME", "frame.onnx"}, {"EYE", "eyeball.onnx"}}) {
                const size_t at = text.find(key);
                if (at != std::string::npos) text.replace(at, key.size(), listLine(dir, name));
            }
            writeList(dir, text);
        }
        StdoutCapture out;
        KivoOptisal engine;
        EXPECT_EQ(engine.Optisal_init(dir.string()), c.result);
        const std::vector<std::string> lines = out.lines();
        if (c.line[0] == '\0') {
            EXPECT_EQ(out.text(), "");
        } else {
            ASSERT_EQ(lines.size(), 1u) << out.text();
            EXPECT_TRUE(testsupport::lineMatches(lines[0], c.line)) << lines[0];
        }
    }
}

// One flipped bit anywhere in either model is refused, naming the file, where without the
// list many such models load and some measure.
TEST(Checksums, BitFlippedModelsAreRefused) {
    for (const char* name : {"frame.onnx", "eyeball.onnx"}) {
        const fs::path dir = scratchFolder("det_pair13.onnx", "eye_probe.onnx");
        writeList(dir, listLine(dir, "frame.onnx") + listLine(dir, "eyeball.onnx"));
        const fs::path model = dir / name;
        std::string bytes(fs::file_size(model), '\0');
        std::ifstream(model, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_GT(bytes.size(), 100u);
        for (int k = 0; k < 12; ++k) {
            const size_t at = bytes.size() * static_cast<size_t>(k) / 12 + 7;
            SCOPED_TRACE(::testing::Message() << name << " byte " << at);
            std::string flipped = bytes;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << (k % 8)));
            std::ofstream(model, std::ios::binary | std::ios::trunc) << flipped;
            StdoutCapture out;
            KivoOptisal engine;
            EXPECT_EQ(engine.Optisal_init(dir.string()), -1);
            EXPECT_TRUE(testsupport::lineMatches(out.text(), std::string("~/") + name + ": SHA-256 ")) << out.text();
        }
    }
}

// The list committed beside the shipped models is theirs: the library loads them through it.
TEST(Checksums, CommittedListFitsTheCommittedModels) {
    ASSERT_TRUE(fs::is_regular_file(fs::path(OPTISAL_SOURCE_MODEL_DIR) / optisal::kChecksumList));
    StdoutCapture out;
    KivoOptisal engine;
    EXPECT_EQ(engine.Optisal_init(OPTISAL_SOURCE_MODEL_DIR), 0) << out.text();
}

}  // namespace
