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

#include "Inputs.h"
#include "Options.h"
#include "OutputFile.h"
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
            writeAll(resultFd, o.help ? o.helpText : versionText(modelFolder(o)));
            return kAllMeasured;
        }
        batch = collectJobs(o);
        planOutputs(o, batch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kUsage;
    }

    if (o.output.empty()) {
        bool written = false;
        return runBatch(o, batch, resultFd, written);
    }
    // The results replace the file only once they are all written: a run that cannot load
    // its models, or cannot write, leaves the previous results as they were.
    OutputFile results(o.output, 0644);
    if (!results.error().empty()) {
        std::fprintf(stderr, "%s: --output %s: %s\n", kProgram, o.output.c_str(), results.error().c_str());
        return kUsage;
    }
    bool written = false;
    const int status = runBatch(o, batch, results.fd(), written);
    if (status == kModelsFailed) return status;
    if (!written) return kSomeFailed;
    const std::string error = results.commit();
    if (!error.empty()) {
        std::fprintf(stderr, "%s: --output %s: %s\n", kProgram, o.output.c_str(), error.c_str());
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
