#include "Runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "KivoOptisal.h"
#include "Measure.h"
#include "Streams.h"
#include "Writers.h"
#include "runtime/ThreadCount.h"

namespace measure {

namespace {

// The CPUs this process may use, by the library's own rule: its affinity, lowered to
// the CPU quota of its cgroups.
int usableCpus() {
    const optisal::CpuBudget b = optisal::readCpuBudget();
    const int held = optisal::intraOpThreadRule(b.online, b.affinity, b.quota);
    return std::max(1, held > 0 ? held : b.online);
}

// The runtime threads of each engine: --threads, else for several engines the CPUs shared
// among them, else (0) the library's own choice.
int threadsPerEngine(const Options& o, std::size_t engines) {
    if (o.threads > 0) return o.threads;
    if (engines <= 1) return 0;
    // 16 CPUs and 3 engines give 5 each. 2 CPUs and 4 engines would give 0, which means the
    // library's choice, so the floor is 1.
    return std::max(1, usableCpus() / static_cast<int>(engines));
}

// What one engine takes at the most, with the shipped models: its two sessions with
// their buffers (about 50 MB measured) and the copies of a 12-megapixel photo.
constexpr std::uint64_t kEngineBytes = 128ull << 20;

std::uint64_t numberIn(const std::string& text, const std::string& key) {
    const std::size_t at = key.empty() ? 0 : text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Bytes of memory the process may still take: the system's MemAvailable, lowered to what
// the memory.max of its cgroups (v2) leaves; 0 when unknown.
std::uint64_t availableMemory() {
    std::uint64_t bytes = numberIn(optisal::readFile("/proc/meminfo"), "MemAvailable:") * 1024;
    for (const optisal::CgroupCpuFolder& f :
         optisal::cgroupCpuFolders(optisal::readFile("/proc/self/cgroup"),
                                   optisal::readFile("/proc/self/mountinfo"))) {
        if (f.version != 2) continue;
        const std::string max = optisal::readFile(f.path + "/memory.max");
        if (max.empty() || max.rfind("max", 0) == 0) continue;
        const std::uint64_t limit = numberIn(max, "");
        const std::uint64_t used = numberIn(optisal::readFile(f.path + "/memory.current"), "");
        const std::uint64_t left = limit > used ? limit - used : 0;
        if (bytes == 0 || left < bytes) bytes = left;
    }
    return bytes;
}

// The engines for `wanted` (--jobs, at most one a photo): no more than the CPUs can run
// at once or the memory can hold, at least one; a note on standard error when it is fewer.
std::size_t engineCount(const Options& o, std::size_t wanted) {
    const auto cpus = static_cast<std::size_t>(usableCpus());
    const std::uint64_t memory = availableMemory();
    const std::size_t byMemory = memory == 0 ? wanted : static_cast<std::size_t>(std::max<std::uint64_t>(1, memory / kEngineBytes));
    const std::size_t count = std::max<std::size_t>(1, std::min({wanted, cpus, byMemory}));
    if (count < wanted) {
        std::fprintf(stderr, "%s: --jobs %d: %zu engine%s, as many as %s\n", kProgram, o.jobs, count,
                     count == 1 ? "" : "s",
                     count == cpus ? "the CPUs this process may use" : "the memory available holds");
    }
    return count;
}

// Loads every engine, one after another, so that a broken model gives one clear message.
bool loadEngines(std::vector<KivoOptisal>& engines, int threads, const std::string& folder) {
    bool loaded = true;
    const std::string said = captureOutput([&] {
        for (KivoOptisal& e : engines) {
            if (e.Optisal_threads(threads) != 0 || e.Optisal_init(folder) != 0) {
                loaded = false;
                break;
            }
        }
    });
    if (!loaded) {
        const std::string why = firstLine(said);
        std::fprintf(stderr, "%s: cannot load the models frame.onnx and eyeball.onnx from the folder %s%s%s\n",
                     kProgram, folder.c_str(), why.empty() ? "" : ": ", why.c_str());
        return false;
    }
    if (!said.empty()) std::fputs(said.c_str(), stderr);
    return true;
}

}  // namespace

int runBatch(const Options& o, const Batch& batch, int out, bool& written) {
    written = false;
    const std::vector<Job>& jobs = batch.jobs;
    const std::size_t count = engineCount(o, std::min(static_cast<std::size_t>(o.jobs), jobs.size()));
    std::vector<KivoOptisal> engines(count);
    if (!loadEngines(engines, threadsPerEngine(o, count), modelFolder(o))) return kModelsFailed;

    std::vector<std::optional<Outcome>> results(jobs.size());
    std::mutex m;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    auto worker = [&](KivoOptisal& engine) {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            Outcome r;
            try {
                r = measureOne(engine, jobs[i], o.buffer, o.maxPixels, o.distance);
            } catch (const std::exception& e) {
                r = Outcome{};
                r.reason = std::string("error: ") + e.what();
            }
            {
                std::lock_guard<std::mutex> lock(m);
                results[i] = std::move(r);
            }
            ready.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (KivoOptisal& e : engines) pool.emplace_back(worker, std::ref(e));

    const Writer writer(o.format, o.buffer, batch.columns, o.distance.wanted);
    Progress progress(jobs.size(), o.progress);
    std::size_t failed = 0, unwritten = 0, noDistance = 0;
    int status = kAllMeasured;
    try {
        writeAll(out, writer.header());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            Outcome r;
            {
                std::unique_lock<std::mutex> lock(m);
                ready.wait(lock, [&] { return results[i].has_value(); });
                r = std::move(*results[i]);
                results[i].reset();
            }
            if (!r.ok) {
                ++failed;
                progress.clear();
                if (jobs[i].file.empty()) {
                    std::fprintf(stderr, "%s: %s\n", kProgram, r.reason.c_str());  // a row without a photo
                } else {
                    std::fprintf(stderr, "%s: %s: %s\n", kProgram, jobs[i].file.c_str(), r.reason.c_str());
                }
            }
            if (r.ok && r.distance.asked && !r.distance.ok) {
                ++noDistance;
                progress.clear();
                std::fprintf(stderr, "%s: %s: %s\n", kProgram, jobs[i].file.c_str(), r.distance.detail.c_str());
            }
            if (!r.pictureError.empty()) {
                ++unwritten;
                progress.clear();
                std::fprintf(stderr, "%s: %s\n", kProgram, r.pictureError.c_str());
            }
            writeAll(out, writer.record(jobs[i], r));
            progress.update(i + 1, failed);
        }
        written = true;
    } catch (const std::exception& e) {
        progress.clear();
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        status = kSomeFailed;
        next = jobs.size();
    }
    for (std::thread& t : pool) t.join();
    progress.clear();
    if (failed > 0 || unwritten > 0 || noDistance > 0) status = kSomeFailed;
    if (failed > 0 && jobs.size() > 1) {
        std::fprintf(stderr, "%s: %zu of %zu photos not measured\n", kProgram, failed, jobs.size());
    }
    if (noDistance > 0 && jobs.size() > 1) {
        std::fprintf(stderr, "%s: %zu measured photos without a distance PD\n", kProgram, noDistance);
    }
    if (unwritten > 0 && jobs.size() > 1) {
        std::fprintf(stderr, "%s: %zu annotated pictures not written\n", kProgram, unwritten);
    }
    return status;
}

}  // namespace measure
