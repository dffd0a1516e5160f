// The levelling warp on its own: the engine's in-place warp (engine/Levelling.h) against
// cv::warpAffine into the same photo and into a second, reused one, for a turn of a few
// degrees about the photo's middle, on one thread and on OpenCV's default pool or a set
// count (the second argument: 0 is one thread, -1 OpenCV's default).
//
//   optisal_bench_levelling [--benchmark_filter=...] [benchmark flags]
//
// Each benchmark reports the median and the best of its calls in milliseconds ("ms",
// "best_ms"); the photo is refilled from a pristine copy before every call, outside the
// timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/Levelling.h"

namespace {

enum class Warp { Engine, OpenCvInPlace, OpenCvOutOfPlace };

constexpr double kTurnDegrees = 6.0;

void levelling(benchmark::State& state, Warp warp) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    const int threads = static_cast<int>(state.range(1));
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads < 0 ? -1 : std::max(threads, 0));
    cv::Mat pristine(height, width, CV_8UC3);
    cv::RNG(7).fill(pristine, cv::RNG::UNIFORM, 0, 256);
    cv::Mat photo = pristine.clone(), target(pristine.size(), pristine.type());
    const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(width * 0.5f, height * 0.5f), kTurnDegrees, 1.0);
    std::vector<uint8_t> ring;
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        pristine.copyTo(photo);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        switch (warp) {
            case Warp::Engine: optisal::warpInPlace(photo, rotation, ring); break;
            case Warp::OpenCvInPlace:
                cv::warpAffine(photo, photo, rotation, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
                break;
            case Warp::OpenCvOutOfPlace:
                cv::warpAffine(photo, target, rotation, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
                break;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(photo.data);
        benchmark::DoNotOptimize(target.data);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["ms"] = samples[samples.size() / 2];
    state.counters["best_ms"] = samples.front();
    cv::setNumThreads(before);
}

void sizesAndThreads(benchmark::internal::Benchmark* b) {
    for (const int width : {1280, 4000}) {
        for (const int threads : {0, 2, 4, -1}) b->Args({width, threads});
    }
    b->Iterations(40)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(levelling, engine, Warp::Engine)->Apply(sizesAndThreads);
BENCHMARK_CAPTURE(levelling, opencv_in_place, Warp::OpenCvInPlace)->Apply(sizesAndThreads);
BENCHMARK_CAPTURE(levelling, opencv_out_of_place, Warp::OpenCvOutOfPlace)->Apply(sizesAndThreads);

}  // namespace

BENCHMARK_MAIN();
