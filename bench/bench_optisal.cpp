// Latency of the library: whole measurements, the detector and the locator on their own,
// the model runs inside them, a YOLOv8n-sized peer detector and the machine's peak
// multiply rate, all through the same runtime.
//
//   optisal_bench --models=DIR [--photo=PHOTO] [--steered] [--tilt=DEG] [--samples=N]
//                 [--peer=peer_yolov8n.onnx] [--matmul=matmul2048.onnx] [benchmark flags]
//
// Every benchmark runs N repetitions of one timed call (default 15, after two warm-up
// calls that stay out of the figures) and reports, through Google Benchmark's aggregates,
// the mean, median, standard deviation and coefficient of variation over them of its time
// and of its counters in milliseconds ("ms" for the whole call, "<part>_ms" for its parts). The benchmarks call only the library's own functions (Optisal_dect,
// LensDetector::detect, PupilLocator::locate) and split each call at its model runs,
// which the runtime's function table reports (bench::RunLog): what lies between the runs
// is the library's own work. The sessions follow the library's thread rule, so a run
// inside a cpuset cgroup of N CPUs uses N threads (scripts/bench.sh makes the cgroups).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include <sched.h>

#include "BenchSupport.h"
#include "KivoOptisal.h"
#include "detector/LensDetector.h"
#include "engine/LensGeometry.h"
#include "pupil/PupilLocator.h"
#include "runtime/ThreadCount.h"

namespace {

using bench::Clock;
using bench::msBetween;
using bench::PhotoSize;

bench::Options gOptions;
std::unique_ptr<bench::Photos> gPhotos;

// Named figures of a repetition's calls in milliseconds; report() sets each as a counter,
// the mean over the repetition's iterations (one call when --samples fixes them), which
// Google Benchmark's aggregates then take over the repetitions.
class Samples {
public:
    void add(const std::string& name, double value) { sums[name] += value; }
    void report(benchmark::State& state) {
        for (const auto& [name, sum] : sums) state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
    }

private:
    std::map<std::string, double> sums;
};

// The first calls warm caches, arenas and thread pools: before the first repetition of a
// benchmark (its name and arguments in `key`) `call` runs that many times, untimed.
constexpr int kWarmUpCalls = 2;
template <typename Call>
void warmUp(const std::string& key, Call call) {
    static std::set<std::string> warmed;
    if (!warmed.insert(key).second) return;
    for (int i = 0; i < kWarmUpCalls; ++i) call();
}

// One engine for the single-threaded benchmarks, initialised once.
KivoOptisal& engine() {
    static KivoOptisal e;
    static const int status = e.Optisal_init(bench::requireModels(gOptions));
    if (status != 0) throw std::runtime_error("Optisal_init failed");
    return e;
}

std::string modelPath(const char* name) { return bench::requireModels(gOptions) + "/" + name; }

// A detector and a locator of the benchmark's own, loaded as the engine loads its own.
LensDetector& detector() {
    static LensDetector d(modelPath("frame.onnx"));
    if (!d.hasModel()) throw std::runtime_error("frame.onnx did not load");
    return d;
}
PupilLocator& locator() {
    static PupilLocator p;
    static const bool loaded = p.load(modelPath("eyeball.onnx"));
    if (!loaded) throw std::runtime_error("eyeball.onnx did not load");
    return p;
}

const PhotoSize& sizeOf(const benchmark::State& state) { return bench::photoSizes().at(static_cast<size_t>(state.range(0))); }

// --- the whole measurement --------------------------------------------------------------
// Optisal_dect as a host calls it. Its model runs split the call into gaps: gap0 before
// the first run (entry checks, letterbox and tensor), gap1..gap(n-1) between runs, gapN
// after the last (the second pupil's decoding and the results). The library's overhead
// is everything but the runs over the runs.

void measureWhole(benchmark::State& state) {
    const PhotoSize& size = sizeOf(state);
    const bool tilted = state.range(1) != 0;
    const cv::Mat& photo = gPhotos->get(size, tilted);
    KivoOptisal& e = engine();
    cv::Mat work = photo.clone();
    warmUp("measure/" + size.name() + (tilted ? "/levelled" : "/level"), [&] {
        photo.copyTo(work);
        FrameDectResults r{};
        r.lensWidth = 52;
        r.lensHeight = 38;
        e.Optisal_dect(work, &r);
    });
    Samples s;
    int ok = 0, calls = 0, levelled = 0, runs = 0;
    for (auto _ : state) {
        photo.copyTo(work);  // the call levels in place: every run starts from the photo
        FrameDectResults r{};
        r.lensWidth = 52;
        r.lensHeight = 38;
        bench::RunLog log;
        const Clock::time_point start = Clock::now();
        const int status = e.Optisal_dect(work, &r);
        const Clock::time_point end = Clock::now();
        const double ms = msBetween(start, end);
        state.SetIterationTime(ms / 1e3);
        const double model = log.modelMs();
        s.add("ms", ms);
        s.add("model_ms", model);
        s.add("own_ms", ms - model);
        s.add("overhead", (ms - model) / model);
        Clock::time_point from = start;
        for (size_t i = 0; i <= log.runs.size(); ++i) {
            const Clock::time_point to = i < log.runs.size() ? log.runs[i].start : end;
            s.add("gap" + std::to_string(i) + "_ms", msBetween(from, to));
            if (i < log.runs.size()) from = log.runs[i].end;
        }
        ok += status == 0;
        runs = static_cast<int>(log.runs.size());
        if (calls++ == 0) levelled = cv::norm(work, photo, cv::NORM_INF) > 0 ? 1 : 0;
    }
    s.report(state);
    state.counters["ok"] = static_cast<double>(ok) / static_cast<double>(calls);
    state.counters["levelled"] = levelled;
    state.counters["runs"] = runs;
}

// --- the detector and the locator on their own -----------------------------------------

// Times `call` once per iteration and splits it at its one model run: `before` the run,
// "run_ms" and `after` it.
template <typename Call>
void splitAtItsRun(benchmark::State& state, const std::string& what, const char* before, const char* after, Call call) {
    warmUp(what, call);
    Samples s;
    for (auto _ : state) {
        bench::RunLog log;
        const Clock::time_point start = Clock::now();
        call();
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(msBetween(start, end) / 1e3);
        if (log.runs.size() != 1) throw std::runtime_error(what + " ran its model " + std::to_string(log.runs.size()) + " times");
        s.add("ms", msBetween(start, end));
        s.add(before, msBetween(start, log.runs[0].start));
        s.add("run_ms", log.runs[0].ms());
        s.add(after, msBetween(log.runs[0].end, end));
    }
    s.report(state);
}

// detect(): letterbox and tensor, the run, decoding and suppression.
void detectorStages(benchmark::State& state) {
    const cv::Mat& photo = gPhotos->get(sizeOf(state), false);
    LensDetector& d = detector();
    std::vector<MappedDetection> detections;  // as the engine detects
    splitAtItsRun(state, "detect() " + sizeOf(state).name(), "letterbox_ms", "decode_ms",
                  [&] { d.detect(photo, 0.4f, 0.4f, detections); });
    state.counters["boxes"] = static_cast<double>(detections.size());
}

// The detector's decoding of a model output of N rows above the threshold, all apart from
// one another (the suppression's worst case), for a 1280 x 960 photo: no model runs.
void decodeRows(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> position(0.0f, 630.0f), score(0.41f, 0.99f);
    std::vector<float> data;
    for (int r = 0; r < rows; ++r) {
        const float x = position(rng), y = position(rng);
        data.insert(data.end(), {x, y, x + 3.0f, y + 3.0f, score(rng), 0.0f});
    }
    const cv::Size photo(1280, 960);
    const LensDetector::LetterboxGeometry placement = LensDetector::letterboxGeometry(photo, cv::Size(640, 640));
    std::vector<MappedDetection> detections;  // as the engine decodes
    const auto call = [&] { LensDetector::decode(data.data(), rows, 6, photo, placement, 0.4f, 0.4f, detections); };
    warmUp("decode/" + std::to_string(rows), call);
    Samples s;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        call();
        const double ms = msBetween(start, Clock::now());
        state.SetIterationTime(ms / 1e3);
        s.add("ms", ms);
    }
    s.report(state);
    state.counters["boxes"] = static_cast<double>(detections.size());
}

// A 240 x 240 crop around the left lens of the level 1280 x 960 photo.
cv::Mat lensCrop() {
    const cv::Mat& photo = gPhotos->get(bench::photoSizes()[1], false);
    std::vector<Detection> detections;
    detector().detect(photo, 0.4f, 0.4f, detections);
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

// locate(): pad, resize and normalise, the run, heat-map decoding and the mapping into
// the crop.
void locatorStages(benchmark::State& state) {
    const cv::Mat crop = lensCrop();
    PupilLocator& p = locator();
    PupilResult r{0, 0, 0};
    splitAtItsRun(state, "locate()", "pre_ms", "decode_ms", [&] { p.locate(crop, &r); });
}

// --- models through the runtime on their own -------------------------------------------

// A session with default options and the library's intra-op thread count.
struct PlainSession {
    Ort::Env env{nullptr};
    Ort::Session session{nullptr};
    explicit PlainSession(const std::string& path, int threads) {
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

void runModel(benchmark::State& state, const std::string& what, PlainSession& model,
              std::vector<std::vector<float>>& data, const std::vector<std::vector<int64_t>>& shapes, double flops) {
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
    const auto run = [&] {
        return model.session.Run(Ort::RunOptions{nullptr}, inPtr.data(), values.data(), values.size(), outPtr.data(),
                                 outPtr.size());
    };
    warmUp(what, run);
    double ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto outputs = run();
        const double t = msBetween(start, Clock::now());
        benchmark::DoNotOptimize(outputs);
        state.SetIterationTime(t / 1e3);
        ms += t;
    }
    state.counters["ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
    if (flops > 0) {
        // the rate of this repetition's mean call
        state.counters["gflops_per_s"] = flops * static_cast<double>(state.iterations()) / (ms * 1e6);
    }
}

// The input tensors the library makes from the 1280 x 960 photo and its left lens.
struct LibraryInputs {
    std::vector<float> detector, locator;
};
const LibraryInputs& libraryInputs() {
    static const LibraryInputs inputs = [] {
        const cv::Mat crop = lensCrop();
        bench::RunLog log;
        log.captureInputs = true;
        std::vector<Detection> detections;
        detector().detect(gPhotos->get(bench::photoSizes()[1], false), 0.4f, 0.4f, detections);
        PupilResult r{0, 0, 0};
        locator().locate(crop, &r);
        return LibraryInputs{log.detectorInput, log.locatorInput};
    }();
    return inputs;
}

int libraryThreads() { return optisal::intraOpThreads(0); }

void peerRun(benchmark::State& state) {
    if (gOptions.peer.empty() || !std::filesystem::exists(gOptions.peer)) {
        state.SkipWithError("no peer model: run bench/make_peer.py and pass --peer=FILE");
        return;
    }
    static PlainSession peer(gOptions.peer, libraryThreads());
    std::vector<std::vector<float>> data{libraryInputs().detector};
    runModel(state, "peer", peer, data, {{1, 3, 640, 640}}, 0);
    state.counters["threads"] = libraryThreads();
}

// frame.onnx and eyeball.onnx in sessions of their own, on the library's inputs.
void modelRun(benchmark::State& state) {
    const bool eyeball = state.range(0) != 0;
    static std::map<bool, std::unique_ptr<PlainSession>> sessions;
    auto& session = sessions[eyeball];
    if (!session) session = std::make_unique<PlainSession>(modelPath(eyeball ? "eyeball.onnx" : "frame.onnx"), libraryThreads());
    const LibraryInputs& inputs = libraryInputs();
    std::vector<std::vector<float>> data{eyeball ? inputs.locator : inputs.detector};
    const int64_t side = eyeball ? 512 : 640;
    runModel(state, eyeball ? "model/eyeball" : "model/frame", *session, data, {{1, 3, side, side}}, 0);
}

// The CPUs this process may run on.
int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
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
    runModel(state, "peak", mm, data, {{n, n}, {n, n}}, 2.0 * static_cast<double>(n * n * n));
}

// --- throughput: N engines on N threads --------------------------------------------------

std::mutex gEnginesMutex;
std::vector<std::unique_ptr<KivoOptisal>> gEngines;

KivoOptisal& threadEngine(int index) {
    std::lock_guard<std::mutex> lock(gEnginesMutex);
    while (gEngines.size() <= static_cast<size_t>(index)) {
        auto e = std::make_unique<KivoOptisal>();
        if (e->Optisal_init(bench::requireModels(gOptions)) != 0) throw std::runtime_error("Optisal_init failed");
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
    // A fixed number of repetitions of one timed call, so that every median has the same
    // footing however slow a call is; only the aggregates over them are reported.
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (gOptions.samples > 0) b->Iterations(1)->Repetitions(gOptions.samples)->ReportAggregatesOnly(true);
        return b;
    };
    for (int size = 0; size < 3; ++size) {
        const std::string name = bench::photoSizes()[static_cast<size_t>(size)].name();
        for (int tilt = 0; tilt < 2; ++tilt) {
            timed(RegisterBenchmark(("measure/" + name + (tilt ? "/levelled" : "/level")).c_str(), measureWhole))
                ->Args({size, tilt});
        }
        timed(RegisterBenchmark(("detector/" + name).c_str(), detectorStages))->Arg(size);
    }
    timed(RegisterBenchmark("locator/240x240", locatorStages));
    for (int rows : {100, 4096, 100000}) timed(RegisterBenchmark("decode/rows", decodeRows))->Arg(rows);
    timed(RegisterBenchmark("peer/yolov8n_640", peerRun));
    timed(RegisterBenchmark("peak/matmul2048", peakMatMul));
    timed(RegisterBenchmark("model/frame", modelRun))->Arg(0);
    timed(RegisterBenchmark("model/eyeball", modelRun))->Arg(1);
    for (int threads : {1, 2, 4, 8, 15}) {
        auto* b = RegisterBenchmark("throughput/1280x960", throughput)->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (gOptions.samples > 0) b->Iterations(std::max(3, gOptions.samples / 3));  // per thread
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        gOptions = bench::takeOptions(argc, argv);
        bench::requireModels(gOptions);
        bench::RunLog::install();
        gPhotos = std::make_unique<bench::Photos>(gOptions);
        registerAll();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::AddCustomContext("models", gOptions.models);
        benchmark::AddCustomContext("photo", gOptions.photo.empty() ? "synthetic" : gOptions.photo);
        benchmark::AddCustomContext("steered", gOptions.steered ? "yes" : "no");
        benchmark::AddCustomContext("intra_op_threads", std::to_string(libraryThreads()));
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "optisal_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
