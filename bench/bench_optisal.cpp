// Latency of the library: whole measurements, every stage of one, the model runs, a
// YOLOv8n-sized peer detector and the machine's peak multiply rate, all through the same
// runtime.
//
//   optisal_bench --models=DIR [--photo=PHOTO] [--steered] [--tilt=DEG] [--samples=N]
//                 [--peer=peer_yolov8n.onnx] [--matmul=matmul2048.onnx] [benchmark flags]
//
// Every benchmark times N single calls itself (default 15, after two warm-up calls) and
// reports the median in milliseconds as
// counters ("ms" for the whole, "<stage>_ms" for the parts); Google Benchmark's own time
// column is the mean of the same samples. The runtime's default pool starts one worker
// per core of the machine and pins each to its core, so taskset alone does not choose the
// cores: run it inside a cpuset cgroup (scripts/bench.sh does where it can).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <sched.h>

#include "BenchSupport.h"
#include "KivoOptisal.h"
#include "detector/LensDetector.h"
#include "engine/LensGeometry.h"
#include "pupil/PupilLocator.h"

struct KivoOptisalAccess {
    static LensDetector& detector(KivoOptisal& e) { return *e.lensDetector; }
    static PupilLocator& locator(KivoOptisal& e) { return *e.pupilLocator; }
};

struct LensDetectorAccess {
    static std::vector<Ort::Value> preprocess(LensDetector& d, const cv::Mat& image) { return d.preprocess(image); }
    static std::vector<Ort::Value> infer(LensDetector& d, std::vector<Ort::Value>& in) { return d.infer(in); }
    static void postprocess(LensDetector& d, std::vector<Ort::Value>& out, std::vector<Detection>& detections) {
        d.postprocess(out, 0.4f, 0.4f, detections);
    }
};

struct PupilLocatorAccess {
    static bool padToSquare(PupilLocator& p, const cv::Mat& crop, cv::Mat& square) { return p.padToSquare(crop, square); }
    static bool resizeAndPreprocess(PupilLocator& p, const cv::Mat& square) {
        cv::resize(square, p.workImage, cv::Size(static_cast<int>(p.inputShape[3]), static_cast<int>(p.inputShape[2])),
                   0, 0, cv::INTER_LINEAR);
        return p.preprocess(p.workImage);
    }
    static bool infer(PupilLocator& p) { return p.infer(); }
    static bool decode(PupilLocator& p) { return p.decodeHeatmap(); }
    static const std::vector<float>& inputBuffer(const PupilLocator& p) { return p.inputBuffer; }
    // What locate() does after decoding: crop pixels and the border test.
    static PupilResult answer(const PupilLocator& p, const cv::Mat& crop, const cv::Mat& square) {
        const float s = static_cast<float>(square.rows) / static_cast<float>(p.heatmapHeight);
        PupilResult r{p.lastResult.x * s - static_cast<float>(p.cropRegion.x),
                      p.lastResult.y * s - static_cast<float>(p.cropRegion.y), p.lastResult.score * s};
        const bool inside = static_cast<float>(static_cast<int>(crop.cols * 0.1)) < r.x &&
                            r.x < static_cast<float>(static_cast<int>(crop.cols * 0.9)) &&
                            static_cast<float>(static_cast<int>(crop.rows * 0.1)) < r.y &&
                            r.y < static_cast<float>(static_cast<int>(crop.rows * 0.9));
        if (!inside) r.score = -1.0f;
        return r;
    }
};

namespace {

using Clock = std::chrono::steady_clock;
using bench::PhotoSize;

bench::Options gOptions;
std::unique_ptr<bench::Photos> gPhotos;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Named lists of samples in milliseconds; report() turns each into a median counter.
class Samples {
public:
    void add(const std::string& name, double ms) { lists[name].push_back(ms); }
    void report(benchmark::State& state) {
        for (auto& [name, list] : lists) state.counters[name] = bench::steadyMedian(list);
    }

private:
    std::map<std::string, std::vector<double>> lists;
};

// One engine for the single-threaded benchmarks, initialised once.
KivoOptisal& engine() {
    static KivoOptisal e;
    static const int status = e.Optisal_init();
    if (status != 0) throw std::runtime_error("Optisal_init failed");
    return e;
}

const PhotoSize& sizeOf(const benchmark::State& state) { return bench::photoSizes().at(static_cast<size_t>(state.range(0))); }

// --- the whole measurement --------------------------------------------------------------

void measureWhole(benchmark::State& state) {
    const PhotoSize& size = sizeOf(state);
    const bool tilted = state.range(1) != 0;
    const cv::Mat& photo = gPhotos->get(size, tilted);
    KivoOptisal& e = engine();
    cv::Mat work = photo.clone();
    std::vector<double> ms;
    int ok = 0, levelled = 0;
    for (auto _ : state) {
        photo.copyTo(work);  // the call levels in place: every run starts from the photo
        FrameDectResults r{};
        r.lensWidth = 52;
        r.lensHeight = 38;
        const auto start = Clock::now();
        const int status = e.Optisal_dect(work, &r);
        const double t = msSince(start);
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
        ok += status == 0;
        if (ms.size() == 1) levelled = cv::norm(work, photo, cv::NORM_INF) > 0 ? 1 : 0;
    }
    state.counters["ms"] = bench::steadyMedian(ms);
    state.counters["ok"] = static_cast<double>(ok) / static_cast<double>(ms.size());
    state.counters["levelled"] = levelled;
}

// --- one measurement, stage by stage ----------------------------------------------------
// The engine's steps done one at a time with its own detector and locator, so that each
// can be timed. The answer is checked against the engine's own.

struct Split {
    std::vector<Detection> detections;
    LensRecord records[2]{};
    bool levelled = false;
};

void detectTimed(LensDetector& d, const cv::Mat& image, std::vector<Detection>& detections, Samples& s,
                 double& modelMs, double& totalMs) {
    auto t0 = Clock::now();
    std::vector<Ort::Value> in = LensDetectorAccess::preprocess(d, image);
    const double pre = msSince(t0);
    t0 = Clock::now();
    std::vector<Ort::Value> out = LensDetectorAccess::infer(d, in);
    const double run = msSince(t0);
    t0 = Clock::now();
    LensDetectorAccess::postprocess(d, out, detections);
    optisal::selectLensPair(detections);
    const double post = msSince(t0);
    s.add("det_letterbox_ms", pre);
    s.add("det_run_ms", run);
    s.add("det_decode_ms", post);
    modelMs += run;
    totalMs += pre + run + post;
}

// Returns the stage times of one measurement in `s` and the answer in `split`.
bool splitOnce(cv::Mat& image, Split& split, Samples& s) {
    KivoOptisal& e = engine();
    LensDetector& d = KivoOptisalAccess::detector(e);
    PupilLocator& p = KivoOptisalAccess::locator(e);
    double modelMs = 0, totalMs = 0;
    double detectionMs = 0;

    detectTimed(d, image, split.detections, s, modelMs, detectionMs);
    if (split.detections.size() != 2) return false;
    const optisal::Centre c0 = optisal::boxCentre(split.detections[0].box);
    const optisal::Centre c1 = optisal::boxCentre(split.detections[1].box);
    const float dy = std::fabs(c0.y - c1.y);
    split.levelled = dy > 7.0f;
    double levelMs = 0;
    if (split.levelled) {
        const auto t0 = Clock::now();
        const float mx = static_cast<float>(static_cast<double>(c0.x) * 0.5 + static_cast<double>(c1.x) * 0.5);
        const float my = static_cast<float>(static_cast<double>(c0.y) * 0.5 + static_cast<double>(c1.y) * 0.5);
        const float dx = std::fabs(c0.x - c1.x);
        float angle = static_cast<float>(static_cast<double>(atanf(dy / dx) * 180.0f) / 3.141592653589793);
        if (c0.y > c1.y) angle = -angle;
        const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(mx, my), angle, 1.0);
        cv::warpAffine(image, image, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        levelMs = msSince(t0);
        detectTimed(d, image, split.detections, s, modelMs, detectionMs);
        if (split.detections.size() != 2) return false;
    }
    totalMs += detectionMs + levelMs;
    s.add("detection_ms", detectionMs);
    s.add("levelling_ms", levelMs);

    for (int i = 0; i < 2; ++i) {
        const cv::Rect& box = split.detections[static_cast<size_t>(i)].box;
        LensRecord& rec = split.records[i];
        rec = LensRecord{static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
                         static_cast<float>(box.height), 0, 0, 0};
        auto t0 = Clock::now();
        const cv::Rect square = optisal::lensSquare(box);
        cv::Mat crop = image(square).clone();
        cv::Mat padded;
        PupilLocatorAccess::padToSquare(p, crop, padded);
        PupilLocatorAccess::resizeAndPreprocess(p, padded);
        const double pre = msSince(t0);
        t0 = Clock::now();
        const bool ran = PupilLocatorAccess::infer(p);
        const double run = msSince(t0);
        t0 = Clock::now();
        const bool decoded = ran && PupilLocatorAccess::decode(p);
        const PupilResult r = decoded ? PupilLocatorAccess::answer(p, crop, padded) : PupilResult{0, 0, 0};
        if (!(r.score < 0.0f)) {
            rec.pupilX = static_cast<float>(square.x) + r.x;
            rec.pupilY = static_cast<float>(square.y) + r.y;
            rec.pupilScore = r.score;
        }
        const double post = msSince(t0);
        s.add("loc_crop_pre_ms", pre);
        s.add("loc_run_ms", run);
        s.add("loc_decode_ms", post);
        s.add(i == 0 ? "pupil_left_ms" : "pupil_right_ms", pre + run + post);
        modelMs += run;
        totalMs += pre + run + post;
    }
    s.add("total_ms", totalMs);
    s.add("model_runs_ms", modelMs);
    // The library's own share: everything but the model runs, over the model runs.
    s.add("overhead", (totalMs - modelMs) / modelMs);
    return split.records[0].pupilScore > 0.0f && split.records[1].pupilScore > 0.0f;
}

void measureSplit(benchmark::State& state) {
    const PhotoSize& size = sizeOf(state);
    const cv::Mat& photo = gPhotos->get(size, state.range(1) != 0);
    cv::Mat work = photo.clone();

    // The engine's own answer on the same photo, to check the split against.
    FrameDectResults r{};
    r.lensWidth = 52;
    r.lensHeight = 38;
    engine().Optisal_dect(work, &r);
    LensRecord engineRecords[2];
    engine().Optisal_records(engineRecords);

    Samples s;
    int ok = 0, iterations = 0, same = 1, levelled = 0;
    for (auto _ : state) {
        photo.copyTo(work);
        Split split;
        const auto start = Clock::now();
        ok += splitOnce(work, split, s);
        state.SetIterationTime(msSince(start) / 1e3);
        ++iterations;
        levelled = split.levelled;
        for (int i = 0; i < 2; ++i) {
            const LensRecord& a = split.records[i];
            const LensRecord& b = engineRecords[i];
            same &= a.boxX == b.boxX && a.boxY == b.boxY && a.boxWidth == b.boxWidth && a.boxHeight == b.boxHeight &&
                    a.pupilX == b.pupilX && a.pupilY == b.pupilY && a.pupilScore == b.pupilScore;
        }
    }
    s.report(state);
    state.counters["ok"] = static_cast<double>(ok) / iterations;
    state.counters["same_as_engine"] = same;
    state.counters["levelled"] = levelled;
}

// --- the detector and the locator on their own -----------------------------------------

void detectorStages(benchmark::State& state) {
    const cv::Mat& photo = gPhotos->get(sizeOf(state), false);
    LensDetector& d = KivoOptisalAccess::detector(engine());
    Samples s;
    std::vector<Detection> detections;
    for (auto _ : state) {
        double model = 0, total = 0;
        const auto start = Clock::now();
        detectTimed(d, photo, detections, s, model, total);
        state.SetIterationTime(msSince(start) / 1e3);
        s.add("detect_ms", total);
    }
    s.report(state);
    state.counters["boxes"] = static_cast<double>(detections.size());
}

// The public detect() as a whole.
void detectWhole(benchmark::State& state) {
    const cv::Mat& photo = gPhotos->get(sizeOf(state), false);
    LensDetector& d = KivoOptisalAccess::detector(engine());
    std::vector<double> ms;
    std::vector<Detection> detections;
    for (auto _ : state) {
        const auto start = Clock::now();
        d.detect(photo, 0.4f, 0.4f, detections);
        const double t = msSince(start);
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
    }
    state.counters["ms"] = bench::steadyMedian(ms);
}

// A 240 x 240 crop around the left lens of the level 1280 x 960 photo.
cv::Mat lensCrop() {
    const cv::Mat& photo = gPhotos->get(bench::photoSizes()[1], false);
    std::vector<Detection> detections;
    KivoOptisalAccess::detector(engine()).detect(photo, 0.4f, 0.4f, detections);
    cv::Point centre(photo.cols / 3, photo.rows / 2);
    if (optisal::selectLensPair(detections) == 0) {
        const cv::Rect& b = detections[0].box;
        centre = cv::Point(b.x + b.width / 2, b.y + b.height / 2);
    }
    cv::Rect r(centre.x - 120, centre.y - 120, 240, 240);
    r.x = std::clamp(r.x, 0, photo.cols - 240);
    r.y = std::clamp(r.y, 0, photo.rows - 240);
    return photo(r).clone();
}

void locatorStages(benchmark::State& state) {
    const cv::Mat crop = lensCrop();
    PupilLocator& p = KivoOptisalAccess::locator(engine());
    Samples s;
    for (auto _ : state) {
        auto t0 = Clock::now();
        cv::Mat padded;
        PupilLocatorAccess::padToSquare(p, crop, padded);
        PupilLocatorAccess::resizeAndPreprocess(p, padded);
        const double pre = msSince(t0);
        t0 = Clock::now();
        PupilLocatorAccess::infer(p);
        const double run = msSince(t0);
        t0 = Clock::now();
        PupilLocatorAccess::decode(p);
        benchmark::DoNotOptimize(PupilLocatorAccess::answer(p, crop, padded));
        const double post = msSince(t0);
        state.SetIterationTime((pre + run + post) / 1e3);
        s.add("loc_crop_pre_ms", pre);
        s.add("loc_run_ms", run);
        s.add("loc_decode_ms", post);
        s.add("locate_ms", pre + run + post);
    }
    s.report(state);
}

void locateWhole(benchmark::State& state) {
    const cv::Mat crop = lensCrop();
    PupilLocator& p = KivoOptisalAccess::locator(engine());
    std::vector<double> ms;
    for (auto _ : state) {
        PupilResult r{0, 0, 0};
        const auto start = Clock::now();
        p.locate(crop, &r);
        const double t = msSince(start);
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
    }
    state.counters["ms"] = bench::steadyMedian(ms);
}

void levelling(benchmark::State& state) {
    const cv::Mat& photo = gPhotos->get(sizeOf(state), true);
    cv::Mat work = photo.clone();
    const cv::Point2f centre(static_cast<float>(photo.cols) * 0.5f, static_cast<float>(photo.rows) * 0.5f);
    std::vector<double> ms;
    for (auto _ : state) {
        photo.copyTo(work);
        const auto start = Clock::now();
        const cv::Mat rotation = cv::getRotationMatrix2D(centre, -gOptions.tiltDegrees, 1.0);
        cv::warpAffine(work, work, rotation, work.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        const double t = msSince(start);
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
    }
    state.counters["ms"] = bench::steadyMedian(ms);
}

// --- models through the runtime on their own -------------------------------------------

// A session as the detector makes one: default options; or with the runtime's worker
// threads set to `threads`.
struct PlainSession {
    Ort::Env env{nullptr};
    Ort::Session session{nullptr};
    explicit PlainSession(const std::string& path, int threads = 0) {
        env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "bench");
        Ort::SessionOptions options;
        if (threads > 0) options.SetIntraOpNumThreads(threads);
        session = Ort::Session(env, path.c_str(), options);
    }
    std::vector<std::string> names(bool inputs) {
        Ort::AllocatorWithDefaultOptions allocator;
        std::vector<std::string> out;
        const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
        for (size_t i = 0; i < n; ++i) {
            out.emplace_back(inputs ? session.GetInputNameAllocated(i, allocator).get()
                                    : session.GetOutputNameAllocated(i, allocator).get());
        }
        return out;
    }
};

void runModel(benchmark::State& state, PlainSession& model, std::vector<std::vector<float>>& data,
              const std::vector<std::vector<int64_t>>& shapes, double flops) {
    const std::vector<std::string> in = model.names(true), out = model.names(false);
    std::vector<const char*> inPtr, outPtr;
    for (const auto& n : in) inPtr.push_back(n.c_str());
    for (const auto& n : out) outPtr.push_back(n.c_str());
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    for (size_t i = 0; i < data.size(); ++i) {
        values.push_back(Ort::Value::CreateTensor<float>(memory, data[i].data(), data[i].size(), shapes[i].data(),
                                                         shapes[i].size()));
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto outputs = model.session.Run(Ort::RunOptions{nullptr}, inPtr.data(), values.data(), values.size(),
                                         outPtr.data(), outPtr.size());
        const double t = msSince(start);
        benchmark::DoNotOptimize(outputs);
        state.SetIterationTime(t / 1e3);
        ms.push_back(t);
    }
    const double m = bench::steadyMedian(ms);
    state.counters["ms"] = m;
    if (flops > 0) state.counters["gflops_per_s"] = flops / (m * 1e6);
}

// The CPUs this process may run on. The runtime sizes its default pool by the machine's
// cores whatever the affinity, which is why the fitted runs are measured too.
int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

void peerRun(benchmark::State& state) {
    if (gOptions.peer.empty() || !std::filesystem::exists(gOptions.peer)) {
        state.SkipWithError("no peer model: run bench/make_peer.py and pass --peer=FILE");
        return;
    }
    static PlainSession peer(gOptions.peer);
    // The same photo as the library's detector gets, letterboxed the same way.
    const cv::Mat& photo = gPhotos->get(bench::photoSizes()[1], false);
    LensDetector& d = KivoOptisalAccess::detector(engine());
    std::vector<Ort::Value> in = LensDetectorAccess::preprocess(d, photo);
    const float* p = in[0].GetTensorData<float>();
    std::vector<std::vector<float>> data{std::vector<float>(p, p + 3 * 640 * 640)};
    runModel(state, peer, data, {{1, 3, 640, 640}}, 0);
}

// The shipped models in sessions of their own, on the inputs the library makes from the
// photo: with the runtime's default threads (as the library runs them) and with the
// threads fitted to the allowed CPUs.
void modelRun(benchmark::State& state) {
    const bool eyeball = state.range(0) != 0;
    const bool fitted = state.range(1) != 0;
    const std::string path = optisal::modelDirectory() + (eyeball ? "/eyeball.onnx" : "/frame.onnx");
    static std::map<std::pair<bool, bool>, std::unique_ptr<PlainSession>> sessions;
    auto& session = sessions[{eyeball, fitted}];
    if (!session) session = std::make_unique<PlainSession>(path, fitted ? allowedCpus() : 0);
    std::vector<std::vector<float>> data;
    if (eyeball) {
        PupilLocator& p = KivoOptisalAccess::locator(engine());
        const cv::Mat crop = lensCrop();
        cv::Mat padded;
        PupilLocatorAccess::padToSquare(p, crop, padded);
        PupilLocatorAccess::resizeAndPreprocess(p, padded);
        data.push_back(PupilLocatorAccess::inputBuffer(p));
    } else {
        LensDetector& d = KivoOptisalAccess::detector(engine());
        std::vector<Ort::Value> in = LensDetectorAccess::preprocess(d, gPhotos->get(bench::photoSizes()[1], false));
        const float* f = in[0].GetTensorData<float>();
        data.emplace_back(f, f + 3 * 640 * 640);
    }
    const int64_t side = eyeball ? 512 : 640;
    runModel(state, *session, data, {{1, 3, side, side}}, 0);
    state.counters["threads"] = fitted ? allowedCpus() : 0;
}

void peakMatMul(benchmark::State& state) {
    if (gOptions.matmul.empty() || !std::filesystem::exists(gOptions.matmul)) {
        state.SkipWithError("no MatMul model: run bench/make_peer.py and pass --matmul=FILE");
        return;
    }
    // The peak is what the cores can do: the runtime's threads fitted to the allowed CPUs.
    static PlainSession mm(gOptions.matmul, allowedCpus());
    const int64_t n = 2048;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> data(2, std::vector<float>(static_cast<size_t>(n * n)));
    for (auto& v : data) for (float& x : v) x = u(rng);
    runModel(state, mm, data, {{n, n}, {n, n}}, 2.0 * static_cast<double>(n * n * n));
}

// --- throughput: N engines on N threads --------------------------------------------------

std::mutex gEnginesMutex;
std::vector<std::unique_ptr<KivoOptisal>> gEngines;

KivoOptisal& threadEngine(int index) {
    std::lock_guard<std::mutex> lock(gEnginesMutex);
    while (gEngines.size() <= static_cast<size_t>(index)) {
        auto e = std::make_unique<KivoOptisal>();
        if (e->Optisal_init() != 0) throw std::runtime_error("Optisal_init failed");
        gEngines.push_back(std::move(e));
    }
    return *gEngines[static_cast<size_t>(index)];
}

void throughput(benchmark::State& state) {
    KivoOptisal& e = threadEngine(state.thread_index());
    const cv::Mat photo = [] {
        std::lock_guard<std::mutex> lock(gEnginesMutex);
        return gPhotos->get(bench::photoSizes()[1], false).clone();
    }();
    int64_t ok = 0;
    for (auto _ : state) {
        FrameDectResults r{};
        r.lensWidth = 52;
        r.lensHeight = 38;
        ok += e.Optisal_dect(photo, &r) == 0;  // level photo: not rewritten
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ok"] = benchmark::Counter(static_cast<double>(ok) / static_cast<double>(state.iterations()),
                                              benchmark::Counter::kAvgThreads);
}

void registerAll() {
    using benchmark::RegisterBenchmark;
    // A fixed number of timed calls, so that every median has the same footing however
    // slow a call is; the warm-up calls come first and stay out of the median.
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (gOptions.samples > 0) b->Iterations(gOptions.samples + static_cast<int>(bench::kWarmUpCalls));
        return b;
    };
    for (int size = 0; size < 3; ++size) {
        for (int tilt = 0; tilt < 2; ++tilt) {
            const std::string name = bench::photoSizes()[static_cast<size_t>(size)].name() + (tilt ? "/levelled" : "/level");
            timed(RegisterBenchmark(("measure/" + name).c_str(), measureWhole))->Args({size, tilt});
            timed(RegisterBenchmark(("split/" + name).c_str(), measureSplit))->Args({size, tilt});
        }
        const std::string name = bench::photoSizes()[static_cast<size_t>(size)].name();
        timed(RegisterBenchmark(("detector/" + name).c_str(), detectorStages))->Arg(size);
        timed(RegisterBenchmark(("detect/" + name).c_str(), detectWhole))->Arg(size);
        timed(RegisterBenchmark(("levelling/" + name).c_str(), levelling))->Arg(size);
    }
    timed(RegisterBenchmark("locator/240x240", locatorStages));
    timed(RegisterBenchmark("locate/240x240", locateWhole));
    timed(RegisterBenchmark("peer/yolov8n_640", peerRun));
    timed(RegisterBenchmark("peak/matmul2048", peakMatMul));
    timed(RegisterBenchmark("model/frame/default_threads", modelRun))->Args({0, 0});
    timed(RegisterBenchmark("model/frame/fitted_threads", modelRun))->Args({0, 1});
    timed(RegisterBenchmark("model/eyeball/default_threads", modelRun))->Args({1, 0});
    timed(RegisterBenchmark("model/eyeball/fitted_threads", modelRun))->Args({1, 1});
    for (int threads : {1, 2, 4, 8, 15}) {
        auto* b = RegisterBenchmark("throughput/1280x960", throughput)->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (gOptions.samples > 0) b->Iterations(std::max(3, gOptions.samples / 3));  // per thread
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        gOptions = bench::takeOptions(argc, argv);
        bench::installModels(gOptions.models);
        gPhotos = std::make_unique<bench::Photos>(gOptions);
        registerAll();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::AddCustomContext("models", gOptions.models);
        benchmark::AddCustomContext("photo", gOptions.photo.empty() ? "synthetic" : gOptions.photo);
        benchmark::AddCustomContext("steered", gOptions.steered ? "yes" : "no");
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "optisal_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
