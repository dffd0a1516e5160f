// Several engines measuring on several threads at once give exactly the results of the
// same photos measured one after another. Also run under ThreadSanitizer (see README,
// "Reliability").
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "KivoOptisal.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "detector/LensDetector.h"

struct KivoOptisalAccess {
    // The in-use mark of the models the engine measures with.
    static std::atomic<bool>& mark(KivoOptisal& e) { return e.lensDetector->inUseMark(); }
};

namespace {

#if defined(__SANITIZE_THREAD__)
// OpenCV's parallel_for_ hands its bodies to oneTBB's workers and joins them inside the
// uninstrumented libopencv_core, so ThreadSanitizer takes every use of a body's data after
// the join for a race. Under it OpenCV runs its loops on the calling thread: the races that
// matter here are between the tests' own threads, which it still sees in full.
struct SerialOpenCv : ::testing::Environment {
    void SetUp() override { cv::setNumThreads(1); }
};
const ::testing::Environment* const kSerialOpenCv = ::testing::AddGlobalTestEnvironment(new SerialOpenCv);
#endif

using reliability::measureBoth;
using reliability::Outcome;
using testsupport::modelFolder;

constexpr int kThreads = 4;
constexpr int kRounds = 3;

// Releases all threads at once, so that their measurements overlap.
class StartLine {
public:
    explicit StartLine(int count) : waiting(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (--waiting == 0) {
            cv.notify_all();
        } else {
            cv.wait(lock, [this] { return waiting == 0; });
        }
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int waiting;
};

// Photos for det_fuzz.onnx: level and tilted pairs (levelling), and some the probe rejects.
std::vector<cv::Mat> fuzzPhotos(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<cv::Mat> photos;
    for (int tilt : {0, 3, 8, 14, 22, 40}) photos.push_back(reliability::fuzzRowPhoto(rng, tilt));
    cv::Mat noPupil = reliability::fuzzRowPhoto(rng, 0);
    noPupil(cv::Range::all(), cv::Range(90, 190)).setTo(cv::Scalar(100, 64, 64));  // presence -28
    photos.push_back(noPupil);
    return photos;
}

// Photos for the fixed-box detectors: pupils moved about inside both lens squares.
std::vector<cv::Mat> squarePhotos() {
    std::vector<cv::Mat> photos;
    for (int k = 0; k < 5; ++k) {
        cv::Mat p = reliability::levelPhoto();
        p(cv::Rect(110, 200, 80, 80)).setTo(cv::Scalar(129 + k, 50 + 7 * k, 60 + 3 * k));
        p(cv::Rect(240, 200, 80, 80)).setTo(cv::Scalar(130, 70 - 4 * k, 50 + 5 * k));
        photos.push_back(p);
    }
    return photos;
}

struct EngineJob {
    const char* frame;
    std::vector<cv::Mat> photos;
};

TEST(Threads, ConcurrentEnginesMatchSerialResults) {
    std::vector<EngineJob> jobs = {
        {"det_fuzz.onnx", fuzzPhotos(1)},
        {"det_pair14.onnx", squarePhotos()},
        {"det_tilt75.onnx", squarePhotos()},
        {"det_fuzz.onnx", fuzzPhotos(2)},
    };
    ASSERT_EQ(static_cast<int>(jobs.size()), kThreads);
    // Engines keep their models once loaded, so each may load different files.
    std::vector<KivoOptisal> engines(jobs.size());
    std::vector<std::vector<Outcome>> serial(jobs.size());
    int successes = 0, levelled = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_EQ(engines[i].Optisal_init(modelFolder(jobs[i].frame, "eye_probe.onnx")), 0);
        for (const cv::Mat& photo : jobs[i].photos) {
            serial[i].push_back(measureBoth(engines[i], photo));
            successes += serial[i].back().bufferResult == 0;
            levelled += cv::norm(serial[i].back().levelled, photo, cv::NORM_INF) != 0.0;
        }
    }
    // The photos take the measurement through its branches: success, levelling, failure.
    EXPECT_GT(successes, 8);
    EXPECT_GT(levelled, 3);
    EXPECT_LT(successes, 22);

    StartLine start(kThreads);
    std::vector<int> mismatches(jobs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            for (int round = 0; round < kRounds; ++round) {
                for (size_t p = 0; p < jobs[i].photos.size(); ++p) {
                    if (!(measureBoth(engines[i], jobs[i].photos[p]) == serial[i][p])) ++mismatches[i];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(mismatches[i], 0) << "engine " << i << " (" << jobs[i].frame << ")";
}

// One call through one entry, as the caller sees it.
struct Call {
    int result = 0;
    std::array<float, 5> values{};  // the buffer entry's results, or the image entry's five outputs
    cv::Mat photo;                  // the caller's pixels after the call

    bool operator==(const Call& o) const {
        return result == o.result && std::memcmp(values.data(), o.values.data(), sizeof values) == 0 &&
               cv::norm(photo, o.photo, cv::NORM_INF) == 0.0;
    }
};

Call measureOnce(KivoOptisal& engine, const cv::Mat& source, bool buffer) {
    Call c;
    c.photo = source.clone();
    if (buffer) {
        c.values.fill(7.0f);
        c.result = engine.Optisal_dect(c.photo.data, 50.0f, c.photo.cols, c.photo.rows, c.values.data());
    } else {
        FrameDectResults r{};
        r.lensWidth = 50;
        r.lensHeight = 30;
        r.leftMonoPD = r.rightMonoPD = r.totalPD = r.leftHeight = r.rightHeight = 7.0f;
        c.result = engine.Optisal_dect(c.photo, &r);
        c.values = {r.totalPD, r.leftMonoPD, r.rightMonoPD, r.leftHeight, r.rightHeight};
    }
    return c;
}

// What a refused call leaves: -1, the photo untouched, the image entry's outputs untouched
// and the buffer entry's set to 0 (its input checks passed).
bool refused(const Call& c, const cv::Mat& source, bool buffer) {
    const float expected = buffer ? 0.0f : 7.0f;
    for (float v : c.values) {
        if (v != expected) return false;
    }
    return c.result == -1 && cv::norm(c.photo, source, cv::NORM_INF) == 0.0;
}

// Engines that share their models (a copy-constructed one and an assigned one) measuring
// on two threads at once: every call either gives exactly the answer of the same call made
// alone or is refused; never another answer.
TEST(Threads, EnginesSharingModelsNeverAnswerWrongly) {
    KivoOptisal source;
    ASSERT_EQ(source.Optisal_init(modelFolder("det_fuzz.onnx", "eye_probe.onnx")), 0);
    KivoOptisal copied(source);
    KivoOptisal assigned;
    assigned = source;
    const std::vector<cv::Mat> photos = fuzzPhotos(4);
    std::vector<std::array<Call, 2>> serial;
    for (const cv::Mat& p : photos) serial.push_back({measureOnce(source, p, false), measureOnce(source, p, true)});

    constexpr int kCallRounds = 10;
    StartLine start(2);
    std::atomic<int> wrong{0}, answered{0}, refusals{0};
    std::vector<std::thread> threads;
    for (KivoOptisal* engine : {&copied, &assigned}) {
        threads.emplace_back([&, engine] {
            start.arriveAndWait();
            for (int round = 0; round < kCallRounds; ++round) {
                for (size_t p = 0; p < photos.size(); ++p) {
                    for (const bool buffer : {false, true}) {
                        const Call c = measureOnce(*engine, photos[p], buffer);
                        if (c == serial[p][buffer]) {
                            ++answered;
                        } else if (refused(c, photos[p], buffer)) {
                            ++refusals;
                        } else {
                            ++wrong;
                        }
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << answered.load() << " answered alike, " << refusals.load() << " refused";
    EXPECT_GT(answered.load(), 0);
}

// While a measurement holds the models, a second call on an engine that shares them is
// refused at once and touches nothing; an engine with models of its own is not held up.
// An exception inside a measurement gives the models back.
TEST(Threads, OverlappingCallIsRefusedAtOnce) {
    KivoOptisal engine, other;
    ASSERT_EQ(engine.Optisal_init(modelFolder("det_pair13.onnx", "eye_probe.onnx")), 0);
    ASSERT_EQ(other.Optisal_init(modelFolder("det_pair13.onnx", "eye_probe.onnx")), 0);
    KivoOptisal copy(engine);
    const cv::Mat photo = reliability::levelPhoto();
    const Call alone = measureOnce(engine, photo, false);
    ASSERT_EQ(alone.result, 0);
    LensRecord before[2];
    copy.Optisal_records(before);

    KivoOptisalAccess::mark(engine) = true;  // as while a measurement runs
    for (KivoOptisal* e : {&engine, &copy}) {
        for (const bool buffer : {false, true}) {
            EXPECT_TRUE(refused(measureOnce(*e, photo, buffer), photo, buffer));
        }
    }
    LensRecord after[2];
    copy.Optisal_records(after);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    EXPECT_TRUE(measureOnce(other, photo, false) == alone);
    KivoOptisalAccess::mark(engine) = false;
    EXPECT_TRUE(measureOnce(copy, photo, false) == alone);

    KivoOptisal failing;
    ASSERT_EQ(failing.Optisal_init(modelFolder("bad_det_fails_at_run.onnx", "eye_probe.onnx")), 0);
    for (int i = 0; i < 2; ++i) EXPECT_THROW(measureOnce(failing, photo, true), Ort::Exception);
    EXPECT_FALSE(KivoOptisalAccess::mark(failing).load());
}

// Engines created, initialised, measuring and destroyed on their own threads at once
// (the runtime's environment is shared by all of them).
TEST(Threads, ConcurrentInitialisationAndTeardown) {
    const std::string models = modelFolder("det_fuzz.onnx", "eye_probe.onnx");
    const std::vector<cv::Mat> photos = fuzzPhotos(3);
    std::vector<Outcome> serial;
    {
        KivoOptisal reference;
        ASSERT_EQ(reference.Optisal_init(models), 0);
        for (const cv::Mat& p : photos) serial.push_back(measureBoth(reference, p));
    }
    StartLine start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (int round = 0; round < kRounds; ++round) {
                KivoOptisal engine;
                if (engine.Optisal_init(models) != 0) {
                    ++failures;
                    continue;
                }
                KivoOptisal copy;
                copy = engine;  // shares the models: used by this thread only
                for (size_t p = static_cast<size_t>(t) % photos.size(); p < photos.size(); p += 2) {
                    if (!(measureBoth(round % 2 ? copy : engine, photos[p]) == serial[p])) ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
