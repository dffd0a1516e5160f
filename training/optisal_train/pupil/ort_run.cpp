// Runs an ONNX model with 1x3x512x512 float input through ONNX Runtime on the CPU.
//   ort_run MODEL INPUT.f32 OUTPUT.f32 [threads] [repeats]
// INPUT.f32 holds N tensors of 3*512*512 floats back to back; OUTPUT.f32 receives,
// for each, the 16384 floats of "output1" then the 16384 of "output2". With repeats > 0
// the first tensor is run that many more times and the median time is printed (ms).
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ort_run MODEL INPUT.f32 OUTPUT.f32 [threads] [repeats]\n";
    return 2;
  }
  int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  int repeats = argc > 5 ? std::atoi(argv[5]) : 0;
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ort_run");
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(threads);
  so.SetInterOpNumThreads(1);
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, argv[1], so);

  const size_t n_in = 3 * 512 * 512, n_out = 128 * 128;
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<float> buf(n_in);
  std::ofstream out(argv[3], std::ios::binary);
  const char* in_names[] = {"input"};
  const char* out_names[] = {"output1", "output2"};
  int64_t shape[] = {1, 3, 512, 512};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  int count = 0;
  std::vector<float> first;
  while (in.read(reinterpret_cast<char*>(buf.data()), n_in * sizeof(float))) {
    if (count == 0) first = buf;
    Ort::Value t = Ort::Value::CreateTensor<float>(mem, buf.data(), n_in, shape, 4);
    auto outs = session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
    for (auto& o : outs) {
      auto info = o.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() < n_out) {
        std::cerr << "output of wrong type or size\n";
        return 1;
      }
      out.write(reinterpret_cast<const char*>(o.GetTensorData<float>()), n_out * sizeof(float));
    }
    ++count;
  }
  if (repeats > 0 && count > 0) {
    std::vector<double> ms;
    Ort::Value t = Ort::Value::CreateTensor<float>(mem, first.data(), n_in, shape, 4);
    for (int i = 0; i < repeats; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto outs = session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("median_ms %.3f min_ms %.3f\n", ms[ms.size() / 2], ms[0]);
  }
  std::fprintf(stderr, "ran %d tensors\n", count);
  return 0;
}
