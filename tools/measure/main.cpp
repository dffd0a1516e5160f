// optisal-measure: measures PD, monocular PDs and fitting heights of photos with the
// KivoOptisal library, prints them as text, JSON lines or CSV, and draws what the engine
// found onto the photo.
//
// It uses the library as any host program would: the public class and its header only.
// Options.cpp holds the options, Inputs.cpp and Manifest.cpp what is to be measured,
// PhotoReader.cpp how a photo is read, Measure.cpp one measurement, Writers.cpp the output
// formats and Runner.cpp the batch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "Inputs.h"
#include "Options.h"
#include "Runner.h"
#include "Streams.h"
#include "Version.h"

namespace {

using namespace measure;

int run(int argc, char** argv, int resultFd) {
    Options o;
    Batch batch;
    try {
        o = parseOptions(argc, argv);
        if (o.help || o.version) {
            writeAll(resultFd, o.help ? o.helpText : versionText());
            return kAllMeasured;
        }
        batch = collectJobs(o);
        planOutputs(o, batch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kUsage;
    }

    int out = resultFd;
    if (!o.output.empty()) {
        out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "%s: --output %s: %s\n", kProgram, o.output.c_str(), std::strerror(errno));
            return kUsage;
        }
    }
    const int status = runBatch(o, batch, out);
    if (out != resultFd && ::close(out) != 0) {
        std::fprintf(stderr, "%s: --output %s: %s\n", kProgram, o.output.c_str(), std::strerror(errno));
        return kSomeFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int resultFd = separateResults();
    if (resultFd < 0) {
        std::fprintf(stderr, "%s: cannot set up the output: %s\n", kProgram, std::strerror(errno));
        return kSomeFailed;
    }
    try {
        return run(argc, argv, resultFd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kSomeFailed;
    }
}
