// Measures one photo through the installed library, as a host program would.
//   consumer PHOTO LENS_WIDTH LENS_HEIGHT [MODEL_FOLDER]
// With MODEL_FOLDER the models are loaded from there (Optisal_init(folder)), else from the
// library's own folder.
#include <KivoOptisal.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: consumer PHOTO LENS_WIDTH LENS_HEIGHT [MODEL_FOLDER]\n");
        return 2;
    }
    std::printf("KivoOptisal %s (header %d.%d.%d)\n", KIVOOPTISAL_VERSION_STRING, KIVOOPTISAL_VERSION_MAJOR,
                KIVOOPTISAL_VERSION_MINOR, KIVOOPTISAL_VERSION_PATCH);
    KivoOptisal engine;
    if ((argc == 5 ? engine.Optisal_init(argv[4]) : engine.Optisal_init()) != 0) {
        std::fprintf(stderr, "consumer: the library could not load its models\n");
        return 1;
    }
    cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "consumer: cannot read %s\n", argv[1]);
        return 1;
    }
    FrameDectResults r{};
    r.lensWidth = std::atoi(argv[2]);
    r.lensHeight = std::atoi(argv[3]);
    if (engine.Optisal_dect(photo, &r) != 0) {
        std::fprintf(stderr, "consumer: no measurement\n");
        return 1;
    }
    std::printf("PD %.2f mm, mono PD %.2f | %.2f mm, fitting height %.2f | %.2f mm\n", r.totalPD, r.leftMonoPD,
                r.rightMonoPD, r.leftHeight, r.rightHeight);
    return 0;
}
