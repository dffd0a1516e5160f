// Resident memory of one engine, in a process of its own: before the engine exists,
// after Optisal_init, after the first measurement and after N measurements (default 100).
// Prints one JSON object.
//
//   optisal_memory --models=DIR [--photo=PHOTO] [--steered] [--tilt=DEG] [--measurements=N]
//                  [--size=WxH] [--levelled]
#include <cstdio>

#include "BenchSupport.h"
#include "KivoOptisal.h"

int main(int argc, char** argv) {
    try {
        bench::PhotoSize size{1280, 960};
        bool tilted = false;
        int kept = 1;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--size=", 0) == 0) {
                if (std::sscanf(a.c_str() + 7, "%dx%d", &size.width, &size.height) != 2) throw std::runtime_error("--size=WxH");
            } else if (a == "--levelled") {
                tilted = true;
            } else {
                argv[kept++] = argv[i];
            }
        }
        argc = kept;
        const bench::Options options = bench::takeOptions(argc, argv);
        if (argc != 1) throw std::runtime_error(std::string("unknown option ") + argv[1]);

        // Each measurement gets a photo made for it, as a host would decode each photo it
        // measures: the process holds the source photo and one photo of the size measured.
        bench::Photos photos(options);
        const double photoMiB = static_cast<double>(size.width) * size.height * 3.0 / (1024.0 * 1024.0);
        cv::Mat work = photos.make(size, tilted);
        const bench::Memory start = bench::readMemory();

        KivoOptisal engine;
        if (engine.Optisal_init(bench::requireModels(options)) != 0) throw std::runtime_error("Optisal_init failed");
        const bench::Memory init = bench::readMemory();

        int ok = 0;
        bench::Memory first;
        for (int i = 0; i < options.measurements; ++i) {
            if (i > 0) {
                work.release();  // the last photo is gone before the next one is made
                work = photos.make(size, tilted);
            }
            FrameDectResults r{};
            r.lensWidth = 52;
            r.lensHeight = 38;
            ok += engine.Optisal_dect(work, &r) == 0;
            if (i == 0) first = bench::readMemory();
        }
        const bench::Memory last = bench::readMemory();
        const bench::MappedMemory mapped = bench::readMappedMemory();

        std::printf("{\"size\": \"%s\", \"levelled_photo\": %s, \"measurements\": %d, \"ok\": %d,\n"
                    " \"photo_mib\": %.1f,\n"
                    " \"before_init\": {\"rss_mib\": %.1f, \"hwm_mib\": %.1f},\n"
                    " \"after_init\": {\"rss_mib\": %.1f, \"hwm_mib\": %.1f},\n"
                    " \"after_first\": {\"rss_mib\": %.1f, \"hwm_mib\": %.1f},\n"
                    " \"after_all\": {\"rss_mib\": %.1f, \"hwm_mib\": %.1f},\n"
                    " \"after_all_mapped\": {\"runtime_library_mib\": %.1f, \"opencv_libraries_mib\": %.1f,"
                    " \"other_files_mib\": %.1f, \"anonymous_mib\": %.1f}}\n",
                    size.name().c_str(), tilted ? "true" : "false", options.measurements, ok, photoMiB,
                    start.rssMiB, start.hwmMiB, init.rssMiB, init.hwmMiB, first.rssMiB, first.hwmMiB,
                    last.rssMiB, last.hwmMiB, mapped.runtimeLibrary, mapped.opencvLibraries, mapped.otherFiles,
                    mapped.anonymous);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "optisal_memory: %s\n", e.what());
        return 1;
    }
    return 0;
}
