// Latency of one frame.onnx run through ONNX Runtime on a fixed number of
// intra-op threads (the model alone: no letterbox, no decoding). The input is
// uniform noise, or the raw float32 1 x 3 x 640 x 640 tensor of INPUT (a
// letterboxed photo: the edge refiner's work depends on where the boxes lie).
//
//   g++ -O2 -std=c++17 training/detector/bench_ort.cpp -I third_party/onnxruntime/include
//       -L third_party/onnxruntime/lib -lonnxruntime -Wl,-rpath,$PWD/third_party/onnxruntime/lib
//       -o /work/cache/det/bench_ort          (one command line)
//   taskset -c 0,1 /work/cache/det/bench_ort models/frame.onnx 2 100 [INPUT]
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ort MODEL [THREADS=2] [RUNS=100] [INPUT]\n");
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
    if (argc > 4) {
        std::ifstream f(argv[4], std::ios::binary);
        const auto bytes = static_cast<std::streamsize>(input.size() * sizeof(float));
        if (!f.read(reinterpret_cast<char*>(input.data()), bytes)) {
            std::fprintf(stderr, "bench_ort: %s is not a 1 x 3 x 640 x 640 float32 tensor\n", argv[4]);
            return 2;
        }
    }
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
