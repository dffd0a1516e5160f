// Many cycles of construct, initialise, measure and destroy, and of copy assignment
// between engines, leave nothing behind: no leak under LeakSanitizer (the sanitizer build
// runs this binary with detect_leaks=1) and no growth of resident memory (normal build).
#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>
#include <iostream>
#include <string>

#include "KivoOptisal.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "runtime/OrtRuntime.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OPTISAL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OPTISAL_SANITIZED 1
#endif
#endif

namespace {

using testsupport::modelFolder;
using testsupport::StdoutCapture;

// Resident memory of this process in kB, from /proc/self/status.
long residentKb() {
    // Freed memory that the allocator still holds (whether it keeps or returns a freed
    // buffer depends on where the buffer lay) would move the reading by megabytes either
    // way: it is returned first, so that only memory in use counts.
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One cycle through every way an engine is made, used and dropped: construction,
// initialisation, both entries (a level and a levelled photo), copy construction and copy
// assignment (also onto an engine that holds models of its own), re-initialisation of an
// engine whose models are shared, and destruction in changing order.
void engineCycle(const std::string& models, const cv::Mat& level, const cv::Mat& tilted) {
    KivoOptisal a;
    ASSERT_EQ(a.Optisal_init(models), 0);
    ASSERT_EQ(reliability::measureBoth(a, level).bufferResult, 0);
    KivoOptisal b(a);
    KivoOptisal c;
    ASSERT_EQ(c.Optisal_init(models), 0);
    c = b;                           // c's own models are released here
    ASSERT_EQ(b.Optisal_init(models), 0);  // b leaves the models it shared with a and c
    {
        KivoOptisal d;
        d = a;
        a = KivoOptisal();  // a drops its share; c and d still hold the models
        cv::Mat photo = tilted.clone();
        float out[5];
        d.Optisal_dect(photo.data, 50.0f, photo.cols, photo.rows, out);
    }
    cv::Mat photo = level.clone();
    FrameDectResults r{};
    r.lensWidth = 50;
    r.lensHeight = 30;
    ASSERT_EQ(c.Optisal_dect(photo, &r), 0);
}

// Cycles through the ways out on failure: loads that fail (" ort err 1", " ort err 2",
// the detector's own message, models that break the contract) and runs that throw from
// inside the runtime.
void failureCycle(const cv::Mat& level) {
    StdoutCapture quiet;
    for (const auto& [frame, eye] : {std::pair<const char*, const char*>{"bad_det_truncated.onnx", "eye_probe.onnx"},
                                     {"det_pair13.onnx", "bad_eye_truncated.onnx"},
                                     {"det_pair13.onnx", "eye_noinput.onnx"},
                                     {"bad_det_input_name.onnx", "bad_eye_one_output.onnx"}}) {
        KivoOptisal e;
        ASSERT_EQ(e.Optisal_init(modelFolder(frame, eye)), -1);
    }
    KivoOptisal e;
    ASSERT_EQ(e.Optisal_init(modelFolder("bad_det_fails_at_run.onnx", "eye_probe.onnx")), 0);
    cv::Mat photo = level.clone();
    FrameDectResults r{};
    r.lensWidth = 50;
    r.lensHeight = 30;
    EXPECT_THROW(e.Optisal_dect(photo, &r), Ort::Exception);
    ASSERT_EQ(e.Optisal_init(modelFolder("det_pair13.onnx", "bad_eye_fails_at_run.onnx")), 0);  // replaces the models of the engine
    EXPECT_THROW(e.Optisal_dect(photo, &r), Ort::Exception);
}

cv::Mat tiltedPhoto() {
    std::mt19937 rng(5);
    return reliability::fuzzRowPhoto(rng, 20);
}

// Resident memory may not grow by more than 8 MB over the measured cycles. Under a
// sanitizer resident memory means nothing (its quarantine holds freed blocks):
// LeakSanitizer checks at exit instead, and its exit status fails the test. (A skip would
// hide that status: ctest reports a skipped test as skipped whatever the process returns.)
void expectFlat(long warm, long after) {
#ifdef OPTISAL_SANITIZED
    (void)warm;
    (void)after;
    std::cout << "resident-memory check left to LeakSanitizer in this build" << std::endl;
#else
    EXPECT_LT(after - warm, 8 * 1024);
#endif
}

TEST(Leaks, EngineCyclesKeepMemoryFlat) {
    const std::string models = modelFolder("det_fuzz.onnx", "eye_probe.onnx");
    std::mt19937 rng(4);
    const cv::Mat level = reliability::fuzzRowPhoto(rng, 0);
    const cv::Mat tilted = tiltedPhoto();
    for (int i = 0; i < 5; ++i) engineCycle(models, level, tilted);  // warm-up: allocator pools, runtime statics
    const long warm = residentKb();
    const int cycles = 30;
    for (int i = 0; i < cycles; ++i) {
        engineCycle(models, level, tilted);
        if (HasFatalFailure()) return;
    }
    const long after = residentKb();
    std::cout << "VmRSS after warm-up " << warm << " kB, after " << cycles << " more cycles " << after
              << " kB (" << (after - warm) << " kB)" << std::endl;
    ASSERT_GT(warm, 0);
    // Each cycle makes 6 sessions and 4 measurements, each with a 4.9 MB input tensor and
    // photo copies: leaking any of the buffers of one cycle would show as megabytes.
    expectFlat(warm, after);
}

TEST(Leaks, FailureCyclesKeepMemoryFlat) {
    const cv::Mat level = reliability::levelPhoto();
    for (int i = 0; i < 3; ++i) failureCycle(level);
    const long warm = residentKb();
    const int cycles = 15;
    for (int i = 0; i < cycles; ++i) {
        failureCycle(level);
        if (HasFatalFailure()) return;
    }
    const long after = residentKb();
    std::cout << "VmRSS after warm-up " << warm << " kB, after " << cycles << " more failure cycles " << after
              << " kB (" << (after - warm) << " kB)" << std::endl;
    expectFlat(warm, after);
}

}  // namespace
