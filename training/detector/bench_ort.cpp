// Latency of one frame.onnx run through ONNX Runtime on a fixed number of
// intra-op threads (the model alone: no letterbox, no decoding).
//
//   g++ -O2 -std=c++17 training/detector/bench_ort.cpp -I third_party/onnxruntime/include \
//       -L third_party/onnxruntime/lib -lonnxruntime -Wl,-rpath,$PWD/third_party/onnxruntime/lib \
//       -o /work/cache/det/bench_ort
//   taskset -c 0,1 /work/cache/det/bench_ort models/frame.onnx 2 100
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ort MODEL [THREADS=2] [RUNS=100]\n");
        return 2;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 100;
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    Ort::SessionOptions opt;
    opt.SetIntraOpNumThreads(threads);
    opt.SetInterOpNumThreads(1);
    opt.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (const char* prof = std::getenv("BENCH_PROFILE")) opt.EnableProfiling(prof);  // per-node timings (JSON)
    Ort::Session session(env, argv[1], opt);

    std::vector<float> input(3 * 640 * 640);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (float& v : input) v = u(rng);
    const int64_t shape[4] = {1, 3, 640, 640};
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
    const char* in_names[] = {"images"};
    const char* out_names[] = {"output0"};

    std::vector<double> ms;
    for (int i = 0; i < runs + 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        auto t1 = std::chrono::steady_clock::now();
        if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("threads %d runs %d: median %.2f ms, p10 %.2f ms, p90 %.2f ms, min %.2f ms\n", threads, runs,
                ms[ms.size() / 2], ms[ms.size() / 10], ms[ms.size() * 9 / 10], ms.front());
    return 0;
}
