// Latency of one frame.onnx run through ONNX Runtime on a fixed number of
// intra-op threads (the model alone: no letterbox, no decoding). The input is
// uniform noise, or the raw float32 1 x 3 x 640 x 640 tensor of INPUT (a
// letterboxed photo: the edge refiner's work depends on where the boxes lie).
// MODEL may list several files (A.onnx,B.onnx): their runs are interleaved, one
// of each in turn on one shared pool of THREADS threads, so that a machine
// whose speed drifts slows them alike and their medians can be compared.
//
//   g++ -O2 -std=c++17 bench/bench_ort.cpp -I third_party/onnxruntime/include
//       -L third_party/onnxruntime/lib -lonnxruntime -Wl,-rpath,$PWD/third_party/onnxruntime/lib
//       -o build/bench_ort          (one command line)
//   taskset -c 0,1 build/bench_ort models/frame.onnx[,OTHER.onnx...] 2 100 [INPUT]
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ort MODEL [THREADS=2] [RUNS=100] [INPUT]\n");
        return 2;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 100;
    Ort::ThreadingOptions pool;
    pool.SetGlobalIntraOpNumThreads(threads);
    pool.SetGlobalInterOpNumThreads(1);
    Ort::Env env(pool, ORT_LOGGING_LEVEL_WARNING, "bench");
    Ort::SessionOptions opt;
    opt.DisablePerSessionThreads();
    opt.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (const char* prof = std::getenv("BENCH_PROFILE")) opt.EnableProfiling(prof);  // per-node timings (JSON)
    std::vector<std::string> paths;
    for (std::string list = argv[1]; !list.empty();) {
        const size_t comma = list.find(',');
        paths.push_back(list.substr(0, comma));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    std::vector<Ort::Session> sessions;
    for (const std::string& path : paths) sessions.emplace_back(env, path.c_str(), opt);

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

    std::vector<std::vector<double>> ms(sessions.size());
    for (int i = 0; i < runs + 5; ++i) {
        for (size_t m = 0; m < sessions.size(); ++m) {
            auto t0 = std::chrono::steady_clock::now();
            auto out = sessions[m].Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
            auto t1 = std::chrono::steady_clock::now();
            if (i >= 5) ms[m].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    for (size_t m = 0; m < sessions.size(); ++m) {
        std::vector<double>& t = ms[m];
        std::sort(t.begin(), t.end());
        std::printf("%s threads %d runs %d: median %.2f ms, p10 %.2f ms, p90 %.2f ms, min %.2f ms\n",
                    paths[m].c_str(), threads, runs, t[t.size() / 2], t[t.size() / 10], t[t.size() * 9 / 10],
                    t.front());
    }
    return 0;
}
