// KivoOptisal: spectacle fitting from one photograph.
//
// A host photographs a person wearing a spectacle frame and hands the photo, with the
// physical size of the frame's lenses, to a KivoOptisal engine. The engine finds the two
// lens rims, levels the photo when the frame is tilted, finds the pupil behind each lens
// and answers the pupillary distance (PD), the two monocular PDs and the two fitting
// heights, in the unit in which the lens size was given.
//
// Typical use:
//
//     KivoOptisal engine;
//     if (engine.Optisal_init() != 0) { /* models missing or broken */ }
//     FrameDectResults r{};
//     r.lensWidth = 52; r.lensHeight = 38;           // millimetres
//     cv::Mat photo = cv::imread("photo.jpg");       // 8-bit BGR
//     if (engine.Optisal_dect(photo, &r) == 0) { /* r.totalPD, ... in mm */ }
//
// The lens boxes: the detector's model sees the photo scaled to fit 640 x 640 on a grey
// border, and its boxes are mapped back through the scale and the borders that this
// letterbox used. Of its rows with a confidence above 0.4, the 4096 of the highest
// confidence (on equal confidence the earlier rows) go into the overlap suppression; the
// others are dropped.
//
// The lens pair: the engine measures two lens boxes only when they can be the two lenses
// of one frame: their widths, and their heights, differ by no more than a factor of 2;
// they overlap by no more than half of the smaller box; and the gap between them, along
// the line joining their centres, is at most 1.2 times their mean width (the lenses of a
// frame sit side by side, a bridge narrower than a lens between them). The two largest
// boxes the detector finds are the pair when they qualify; else the first pair that
// does, taking the boxes in order of falling area (the largest with each smaller one,
// then the second largest with each smaller one, ...; the 32 largest boxes at most). A
// photo without such a pair, before or after levelling, fails with -1. So does a pair whose
// centre line is more than 30 degrees from level, before or after levelling: a frame
// tilted that far (a photo on its side, say) is not a fitting photo. (The steepest true
// pair of the test composites lies 16 degrees from level, of the real photos 11.)
//
// "Left" and "right" always mean the image's left and right (smaller x first), never
// the wearer's. All calls return 0 on success and -1 on failure; the library's only
// diagnostics are lines on standard output.
//
// Threads: one engine serves one call at a time. Separate engines may measure on separate
// threads at once; engines that were copied or assigned from one another share their
// models and their working buffers, and count as one engine: a measurement that arrives
// while another one of the same engine, or of one that shares its models, is running is
// refused at once with -1 (an atomic in-use mark: no lock, no waiting), before it touches
// the photo or the lens records (the image entry's results stay as they were, the buffer
// entry's are 0, as after any failed measurement). Optisal_init, Optisal_threads, copying
// and assignment (from or to an engine) and destruction of one engine object must not
// overlap any other call on that same object. Inside a model run the inference runtime
// uses worker threads of its own (Optisal_threads).
#ifndef KIVOOPTISAL_H
#define KIVOOPTISAL_H

// The library's version. A new major version may break hosts built against an older one;
// the shared library's SONAME carries it (libkivooptisal.so.MAJOR).
#define KIVOOPTISAL_VERSION_MAJOR 0
#define KIVOOPTISAL_VERSION_MINOR 2
#define KIVOOPTISAL_VERSION_PATCH 0
#define KIVOOPTISAL_VERSION_STRING "0.2.0"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#if defined(_WIN32)
#  define KIVOOPTISAL_API __declspec(dllexport)
#else
#  define KIVOOPTISAL_API __attribute__((visibility("default")))
#endif

// One lens found by the lens detector, in pixels of the photo handed to it.
struct Detection {
    cv::Rect box;       // x, y, width, height: the detector's box, each rounded to whole pixels
    int classId;        // 0: the rim of one lens
    float confidence;   // the detector's score, above the confidence threshold
};

// The engine's working record for one lens (photo pixels). The box is the detector's
// unrounded box, as the model's box maps onto the photo (clipped to it): fractional pixels,
// of which Detection::box is the rounding. The measurement (PD, monocular PDs, fitting
// heights, the distance PDs and the camera distance) reads these floats; the pupil crop,
// the tilt and the levelling work on the rounded box.
struct LensRecord {
    float boxX;
    float boxY;
    float boxWidth;
    float boxHeight;
    float pupilX;
    float pupilY;
    float pupilScore;   // greater than 0: the pupil was found
};

// The caller's record for the image entry. The caller fills lensWidth and lensHeight;
// the engine writes the five outputs on success and nothing on failure.
struct FrameDectResults {
    int reserved[5];      // never read or written by the library
    float leftMonoPD;     // image-left pupil to the bridge centre, horizontally
    float rightMonoPD;    // totalPD - leftMonoPD
    float totalPD;        // straight-line distance between the two pupils
    float leftHeight;     // image-left pupil above the bottom edge of its lens
    float rightHeight;    // image-right pupil above the bottom edge of its lens
    int lensWidth;        // in: physical width of one lens, > 0
    int lensHeight;       // in: physical height of one lens, > 0
};

// The distance and near PDs of a measurement (KivoOptisal::Optisal_distancePD), in the
// unit of the lens size. "Left" and "right" are the image's, as everywhere.
struct DistancePDResults {
    float totalPD;          // distance PD: between the eyes' centres of rotation (eyes parallel)
    float leftMonoPD;       // image-left eye's centre of rotation to the bridge centre, horizontally
    float rightMonoPD;      // totalPD - leftMonoPD
    float nearPD;           // near PD at the frame's plane, both eyes on a point straight ahead
    float nearLeftMonoPD;   // of the bridge centre at the reading distance
    float nearRightMonoPD;  // nearPD - nearLeftMonoPD
};

class LensDetector;
class PupilLocator;

class KIVOOPTISAL_API KivoOptisal {
public:
    // Ensures: both model handles are empty; no measurement may be made before a
    // successful Optisal_init.
    KivoOptisal();

    // Releases this engine's share of the models; the last engine that holds them
    // releases them. Safe on an engine that was never initialised.
    ~KivoOptisal();

    // Ensures: this engine uses the same detector and locator as `other` (shared, not
    // copied) and holds a copy of its lens records. The target stays able to measure
    // after `other` is destroyed.
    KivoOptisal& operator=(const KivoOptisal& other);
    KivoOptisal(const KivoOptisal& other);

    // Sets the number of threads each of the engine's two models may use inside one run
    // (the runtime's intra-op threads; the calling thread counts as one of them). Call it
    // before Optisal_init. 0, the default: the runtime's own choice (one worker per core,
    // each pinned to its core), except in a process that may run on fewer CPUs than the
    // machine has online (its affinity mask, a cpuset, or a CPU quota of its cgroup),
    // where each model gets as many threads as the process has CPUs. Hosts that run
    // several engines at once may share the CPUs between them with a smaller count.
    // Returns 0, or -1 (nothing changed) for a negative count, a count above 1024, or a
    // call once Optisal_init has created this engine's models, loaded or not (or those
    // of the engine it was assigned from).
    int Optisal_threads(int intraOpThreads);

    // The model directory Optisal_init() loads "frame.onnx" and "eyeball.onnx" from: the
    // build-time setting, a relative one taken from the folder that holds the library
    // file (so an installed tree may be moved as a whole). Reads nothing else.
    static std::string Optisal_modelDir();

    // Loads "frame.onnx" and "eyeball.onnx" from the model directory fixed at build time.
    // Returns 0 when both models loaded, -1 otherwise; the reason is written to standard
    // output: the runtime's message, " ort err 1" or " ort err 2"; "PATH is a FIFO, not a
    // regular file" (likewise a directory or a device: such a path is refused before the
    // runtime opens it); or "PATH: what differs" for a model whose declared inputs and
    // outputs cannot meet what the engine feeds and reads (names, element types, ranks and
    // the sizes the model fixes: frame.onnx exactly one input "images", float
    // [1, 3, 640, 640], and an output "output0", float, rank 3, at least 6 values a row;
    // eyeball.onnx exactly one input "input", float [1, 3, 512, 512], and outputs
    // "output1" and "output2", float, at least 128 x 128 values each).
    // Integrity: when the model directory holds a checksum list, "SHA256SUMS" (as
    // sha256sum writes it; the installed tree ships one), both models must be listed there
    // with the SHA-256 of their bytes, else -1 with "PATH: SHA-256 HEX, LIST lists HEX",
    // "PATH is not listed in LIST", or a line saying that the list cannot be read or which
    // of its lines is malformed. Without a list the models are not checked.
    // Calling it again replaces the models; the replaced ones are released once no engine
    // uses them. A call that fails, for whatever reason, leaves the engine unable to
    // measure (both entries return -1) until a call succeeds: it no longer holds the
    // models it held before (engines assigned from it keep theirs).
    // Throws: nothing of the standard exception family.
    int Optisal_init();

    // Loads "frame.onnx" and "eyeball.onnx" from modelDirectory, a folder the host chooses
    // at run time (absolute, or relative to the process's working directory; a trailing
    // slash is allowed). Otherwise as Optisal_init(): the same checks of the two files (the
    // checksum list of this folder included), the same messages and results, a further
    // call replaces the models and a failed one leaves the engine unable to measure. The
    // build-time folder is not looked at.
    // An empty string, a folder that does not exist and a path that is not a folder are
    // refused before anything is loaded: -1, with the line "no model directory given",
    // "DIR: no such directory" or "DIR is not a directory".
    // Throws: nothing of the standard exception family.
    int Optisal_init(const std::string& modelDirectory);

    // Measures `image`: 8-bit BGR with three channels; 8-bit grey (one channel) and BGRA
    // (four channels) are measured as a BGR copy of the photo. Any other type (another
    // depth, two channels, more than four) returns -1, and so does a photo wider or higher
    // than 32766 pixels (OpenCV cannot level it). A photo thinner than about 1/1280 of its
    // length (1281 x 1, 3 x 5000) holds no lens pair: -1. Requires: results points to the
    // caller's record with lensWidth > 0 and lensHeight > 0.
    // Returns 0 and writes the five outputs (heights scaled by lensHeight over the
    // lens box height); -1 on any failure, leaving *results untouched. A measurement
    // whose results would not all be finite numbers fails too.
    // Note: when the frame is tilted (lens centres more than 7 pixels apart vertically)
    // the photo is levelled in place: the caller's pixels of a three-channel image hold
    // the rotated photo after the call, whatever its outcome (a grey or BGRA image is
    // left as it was: its BGR copy is turned).
    // Throws: errors of OpenCV or of the inference runtime raised during the call pass to
    // the caller; a model run that fails inside the runtime (either model) raises the
    // runtime's exception (Ort::Exception, a std::exception) and is never taken for a
    // photo without lenses or pupils.
    int Optisal_dect(cv::Mat image, FrameDectResults* results);

    // Measures a packed 8-bit BGR buffer of width x height pixels (rows of width * 3
    // bytes, no padding). referenceWidth is the physical width of one lens and must be
    // a finite number greater than 0. Width and height must not exceed 32766 and width *
    // height must not exceed 2^30 (OpenCV cannot level a larger photo or address more):
    // larger sizes return -1. A buffer thinner than about 1/1280 of its length returns -1
    // as the image entry does.
    // Requires: the buffer holds width * height * 3 bytes and results points to five
    // writable floats. The engine cannot tell a smaller buffer: it reads past its end.
    // On success returns 0 and writes results[0..4] = totalPD, leftMonoPD, rightMonoPD,
    // leftHeight, rightHeight, all scaled by referenceWidth over the mean lens box width.
    // Returns -1 on failure: before the input checks pass nothing is written; after them
    // the five results are 0. That includes a measurement whose results would not all be
    // finite numbers (a reference width near FLT_MAX). A tilted photo is levelled in
    // place, in the caller's buffer.
    // Throws: as the image entry.
    int Optisal_dect(unsigned char* pixels, float referenceWidth, int width, int height,
                     float* results);

    // Copies the engine's two lens records (image-left first) of the last measurement
    // into records[0] and records[1]. Returns 0, or -1 for a null pointer.
    int Optisal_records(LensRecord* records) const;

    // --- The PD an optician orders ---------------------------------------------------
    // A person looking into the camera converges on it: each visual axis runs from the
    // eye's centre of rotation to the camera and crosses the frame's plane where the
    // camera sees the pupil. The PD of Optisal_dect is therefore the near PD for a
    // working distance equal to the camera's distance, smaller than the distance PD (eyes
    // parallel, looking far): with the frame's plane at distance d from the camera and
    // the centres of rotation R behind it, a distance PD P is measured as P * d / (d + R),
    // 4.0 mm short of 64 mm at d = 400 mm and 1.7 mm at 1 m with R = 27 mm. All lengths
    // here are in the unit of the lens size (millimetres).

    // The default depth of the eyes' centres of rotation behind the frame's plane: a
    // vertex distance of 12-14 mm plus the 13.5 mm from the cornea to the eye's centre of
    // rotation of the textbook schematic eye, 25-27.5 mm; the deeper end is taken since
    // the frame's front lies a millimetre or two ahead of the lenses' back surfaces.
    static constexpr double kRotationDepth = 27.0;
    // The default working distance of the near PD: reading at 40 cm.
    static constexpr double kReadingDistance = 400.0;

    // The distance and near PDs of the last measurement (Optisal_dect, either entry), from
    // the lens records it left in the engine; it must have found both pupils.
    // lensWidth: the lens width that measurement was given (FrameDectResults::lensWidth,
    // or the buffer entry's referenceWidth); the scale is the one of Optisal_dect, so
    // the photo's PD that these values correct is the one it reported.
    // imageWidth: the width in pixels of the photo that was measured; the camera's axis
    // is taken to pass through the photo's middle column (a photo as the camera took it,
    // not cropped off-centre), which places the camera against the frame: a camera off to
    // one side shifts both pupils' crossing points towards it, and the monocular PDs are
    // corrected for that. For a levelled photo the middle column is the unlevelled one's,
    // which is near enough when the frame is near the photo's middle.
    // cameraDistance: from the camera to the frame's plane (Optisal_cameraDistance, or the
    // host's own figure). readingDistance: from the frame's plane to the point the eyes
    // look at for the near PD. rotationDepth: R above.
    // Requires: a finite lensWidth > 0, imageWidth >= 1, a finite cameraDistance > 0, a
    // finite rotationDepth > 0 and a finite readingDistance > rotationDepth.
    // Ensures: on 0, *results holds totalPD = photo PD * (d + R) / d and the monocular PDs
    // of the centres of rotation (they sum to totalPD, as Optisal_dect's do); nearPD =
    // totalPD * w / (w + R) for the reading distance w, the near monocular PDs likewise.
    // The Optisal_dect values themselves are not touched.
    // Returns -1, writing nothing, when a requirement fails, results is null or the last
    // measurement did not find both pupils.
    int Optisal_distancePD(double lensWidth, int imageWidth, double cameraDistance, DistancePDResults* results,
                           double readingDistance = kReadingDistance, double rotationDepth = kRotationDepth) const;

    // The camera's distance to the frame's plane from the last measurement's lens records:
    // lensWidth over the mean lens box width in pixels, times the camera's focal length in
    // pixels (Optisal_exifFocalLength). The frame is taken to face the camera; a head
    // turned by a yaw of a shrinks the boxes by cos(a) and lengthens the distance by
    // 1 / cos(a) (1.5 % at 10 degrees).
    // Requires: a finite lensWidth > 0 (the measurement's) and a finite focalPixels > 0.
    // Returns 0 and writes *distance, or -1 (nothing written) when a requirement fails,
    // distance is null or the last measurement did not find both pupils.
    int Optisal_cameraDistance(double lensWidth, double focalPixels, double* distance) const;

    // The focal length in pixels of a photo, from the EXIF block of its file: `data` holds
    // the whole JPEG file (its APP1 segment is found) or the EXIF block alone (starting
    // "Exif\0\0", as an APP1 segment's data does). imageWidth x imageHeight: the photo as
    // it was measured (decoded, turned upright by its Orientation tag or not).
    // The EXIF must name the photo's pixel size (PixelXDimension, PixelYDimension), and it
    // must be the photo's, either way round: a photo cropped or resized after it was taken
    // no longer fits its EXIF and gets no focal length. The focal length comes from
    // FocalLength with FocalPlaneXResolution / FocalPlaneYResolution (and
    // FocalPlaneResolutionUnit, inches when missing), the sensor's own figures, when all
    // are there; else from FocalLengthIn35mmFilm with the photo's diagonal (a 35 mm
    // frame's diagonal is 43.27 mm; phones round the figure to whole millimetres, up to
    // 2 % off at 26 mm).
    // Returns 0 and writes *focalPixels; `explanation`, when not null, receives the tags
    // used ("FocalLengthIn35mmFilm 26 mm, photo diagonal 5000 px"). Returns -1 and writes
    // the reason into `explanation` ("no EXIF", "EXIF gives no focal length", "EXIF
    // gives 4032 x 3024 pixels, the photo is 2016 x 1512", ...) when no focal length
    // can be taken from it; focalPixels is then not written.
    // Throws: std::bad_alloc only.
    static int Optisal_exifFocalLength(const unsigned char* data, std::size_t size, int imageWidth, int imageHeight,
                                       double* focalPixels, std::string* explanation = nullptr);

private:
    friend struct KivoOptisalAccess;  // the unit tests reach the private steps through it

    int loadModels(const std::string& directory);
    int dectFrameLeftRightBBox(std::vector<Detection>& detections);
    int measure(cv::Mat& image);
    bool isReady() const;

    std::shared_ptr<LensDetector> lensDetector;
    std::shared_ptr<PupilLocator> pupilLocator;
    LensRecord lensRecords[2];
    int intraOpThreads = 0;
};

#endif  // KIVOOPTISAL_H
