#include "Annotate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace measure {
namespace {

// Colours (BGR), chosen to stay apart from skin tones and from each other.
const cv::Scalar kBox(255, 230, 160);     // pale cyan
const cv::Scalar kPupil(80, 255, 120);    // green
const cv::Scalar kPd(60, 210, 255);       // amber
const cv::Scalar kMono(255, 190, 60);     // sky blue
const cv::Scalar kHeight(120, 255, 200);  // mint
const cv::Scalar kBridge(230, 120, 255);  // pink
const cv::Scalar kFail(80, 80, 255);      // red
const cv::Scalar kText(245, 245, 245);
const cv::Scalar kBacking(28, 24, 22);

constexpr int kFont = cv::FONT_HERSHEY_DUPLEX;

// Sizes in canvas pixels, from the canvas size, so that a picture looks the same at any
// resolution.
struct Style {
    double unit;       // one thousandth of the longer side
    int line;          // line width
    int thin;          // width of the extension lines
    double fontScale;  // Hershey scale of the label text
    int fontWeight;
    int pad;           // padding inside a label's backing
};

Style makeStyle(const cv::Size& canvas) {
    Style s{};
    s.unit = std::max(canvas.width, canvas.height) / 1000.0;
    s.line = std::max(2, static_cast<int>(std::lround(2.2 * s.unit)));
    s.thin = std::max(1, static_cast<int>(std::lround(1.3 * s.unit)));
    int baseline = 0;
    const double capHeight = cv::getTextSize("H", kFont, 1.0, 1, &baseline).height;
    s.fontScale = 18.0 * s.unit / capHeight;  // capitals 18 thousandths of the longer side
    s.fontWeight = std::max(1, static_cast<int>(std::lround(1.5 * s.unit)));
    s.pad = std::max(3, static_cast<int>(std::lround(7 * s.unit)));
    return s;
}

cv::Point pt(double x, double y) {
    return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

// Blends a filled rounded rectangle into `img` (alpha = opacity of the fill).
void roundedBacking(cv::Mat& img, cv::Rect r, int radius, const cv::Scalar& colour, double alpha) {
    r &= cv::Rect(0, 0, img.cols, img.rows);
    if (r.width <= 0 || r.height <= 0) return;
    cv::Mat roi = img(r);
    cv::Mat fill = roi.clone();
    radius = std::min(radius, std::min(r.width, r.height) / 2);
    const int w = r.width, h = r.height;
    cv::rectangle(fill, cv::Rect(radius, 0, w - 2 * radius, h), colour, cv::FILLED, cv::LINE_AA);
    cv::rectangle(fill, cv::Rect(0, radius, w, h - 2 * radius), colour, cv::FILLED, cv::LINE_AA);
    for (const cv::Point c : {cv::Point(radius, radius), cv::Point(w - 1 - radius, radius),
                              cv::Point(radius, h - 1 - radius), cv::Point(w - 1 - radius, h - 1 - radius)}) {
        cv::circle(fill, c, radius, colour, cv::FILLED, cv::LINE_AA);
    }
    cv::addWeighted(fill, alpha, roi, 1.0 - alpha, 0.0, roi);
}

enum class Align { Centre, Left, Right };

// A label whose anchor is the middle of its edge given by `align` (Centre: its centre).
// The label is kept inside the picture. Returns the rectangle it covers.
cv::Rect label(cv::Mat& img, const Style& s, const std::string& text, cv::Point2d anchor, Align align,
               const cv::Scalar& colour, double scale = 1.0) {
    int baseline = 0;
    const double fs = s.fontScale * scale;
    const int weight = std::max(1, static_cast<int>(std::lround(s.fontWeight * scale)));
    const cv::Size ts = cv::getTextSize(text, kFont, fs, weight, &baseline);
    const int pad = static_cast<int>(std::lround(s.pad * scale));
    const int bw = ts.width + 2 * pad;
    const int bh = ts.height + baseline + 2 * pad;
    double x0 = anchor.x - bw / 2.0;
    if (align == Align::Left) x0 = anchor.x;
    if (align == Align::Right) x0 = anchor.x - bw;
    double y0 = anchor.y - bh / 2.0;
    x0 = std::clamp(x0, 0.0, std::max(0.0, static_cast<double>(img.cols - bw)));
    y0 = std::clamp(y0, 0.0, std::max(0.0, static_cast<double>(img.rows - bh)));
    const cv::Rect box(pt(x0, y0), cv::Size(bw, bh));
    roundedBacking(img, box, pad, kBacking, 0.78);
    // A thin accent bar on the label's left keeps its colour readable at a glance.
    const int bar = std::max(2, pad / 2);
    cv::rectangle(img, cv::Rect(box.x, box.y + pad / 2, bar, std::max(1, bh - pad)), colour, cv::FILLED, cv::LINE_AA);
    cv::putText(img, text, cv::Point(box.x + pad + bar / 2, box.y + pad + ts.height), kFont, fs, colour, weight,
                cv::LINE_AA);
    return box;
}

void dashed(cv::Mat& img, cv::Point2d a, cv::Point2d b, const cv::Scalar& colour, int width, double dash) {
    const cv::Point2d d = b - a;
    const double len = std::hypot(d.x, d.y);
    if (len < 1e-6) return;
    const cv::Point2d u = d / len;
    for (double t = 0; t < len; t += 2 * dash) {
        const double e = std::min(len, t + dash);
        cv::line(img, pt(a.x + u.x * t, a.y + u.y * t), pt(a.x + u.x * e, a.y + u.y * e), colour, width, cv::LINE_AA);
    }
}

// A dimension line from a to b with short ticks across its ends.
void dimension(cv::Mat& img, const Style& s, cv::Point2d a, cv::Point2d b, const cv::Scalar& colour) {
    const cv::Point2d d = b - a;
    const double len = std::hypot(d.x, d.y);
    if (len < 1e-6) return;
    const cv::Point2d n(-d.y / len, d.x / len);
    const double tick = 7 * s.unit;
    cv::line(img, pt(a.x, a.y), pt(b.x, b.y), colour, s.line, cv::LINE_AA);
    for (const cv::Point2d& p : {a, b}) {
        cv::line(img, pt(p.x - n.x * tick, p.y - n.y * tick), pt(p.x + n.x * tick, p.y + n.y * tick), colour, s.line,
                 cv::LINE_AA);
    }
}

std::string mm(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
    return buf;
}

double D(float v) { return static_cast<double>(v); }

bool hasBox(const LensRecord& r) { return r.boxWidth > 0 && r.boxHeight > 0; }
bool hasPupil(const LensRecord& r) { return r.pupilScore > 0; }

}  // namespace

cv::Mat annotate(const cv::Mat& photo, const Annotation& a) {
    // Enlarge small photos: labels of a fixed share of the picture would otherwise be a
    // few pixels high.
    const int longSide = std::max(photo.cols, photo.rows);
    const double k = longSide < 1000 ? 1000.0 / longSide : 1.0;
    cv::Mat img;
    if (k > 1.0) {
        cv::resize(photo, img, cv::Size(), k, k, cv::INTER_CUBIC);
    } else {
        img = photo.clone();
    }
    const Style s = makeStyle(img.size());

    const LensRecord& L = a.lenses[0];
    const LensRecord& R = a.lenses[1];
    const bool boxes = hasBox(L) && hasBox(R);
    auto box = [k](const LensRecord& r) {
        return cv::Rect2d(D(r.boxX) * k, D(r.boxY) * k, D(r.boxWidth) * k, D(r.boxHeight) * k);
    };
    auto pupil = [k](const LensRecord& r) { return cv::Point2d(D(r.pupilX) * k, D(r.pupilY) * k); };

    if (boxes) {
        // Dim everything but the frame so that the eye goes to the drawing.
        const cv::Rect2d lb = box(L), rb = box(R);
        const double bh = (lb.height + rb.height) / 2, bw = (lb.width + rb.width) / 2;
        cv::Rect2d focus = lb | rb;
        focus.x -= 0.45 * bw;
        focus.width += 0.9 * bw;
        focus.y -= 0.9 * bh;
        focus.height += 1.7 * bh;
        // A soft elliptical mask, made small and enlarged: full weight on the frame, 60 %
        // far from it.
        const double q = 8.0;
        cv::Mat mask(std::max(1, static_cast<int>(img.rows / q)), std::max(1, static_cast<int>(img.cols / q)), CV_32F,
                     cv::Scalar(0.6));
        const cv::Point centre = pt((focus.x + focus.width / 2) / q, (focus.y + focus.height / 2) / q);
        const cv::Size axes(std::max(1, static_cast<int>(focus.width * 0.62 / q)),
                            std::max(1, static_cast<int>(focus.height * 0.62 / q)));
        cv::ellipse(mask, centre, axes, 0, 0, 360, cv::Scalar(1.0), cv::FILLED);
        const int blur = std::max(3, static_cast<int>(2.5 * bh / q) | 1);
        cv::GaussianBlur(mask, mask, cv::Size(blur, blur), 0);
        // Enlarged in 8 bits: a float copy of a large photo would cost 12 bytes a pixel.
        cv::Mat small8, weight8, weight;
        mask.convertTo(small8, CV_8U, 255.0);
        cv::resize(small8, weight8, img.size(), 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(weight8, weight, cv::COLOR_GRAY2BGR);
        cv::multiply(img, weight, img, 1.0 / 255.0);
    }

    for (const LensRecord* r : {&L, &R}) {
        if (!hasBox(*r)) continue;
        const cv::Rect2d b = box(*r);
        cv::rectangle(img, pt(b.x, b.y), pt(b.br().x, b.br().y), kBox, s.line, cv::LINE_AA);
    }

    if (boxes) {
        const cv::Rect2d lb = box(L), rb = box(R);
        const double bh = (lb.height + rb.height) / 2;
        const double top = std::min(lb.y, rb.y), bottom = std::max(lb.br().y, rb.br().y);
        const double bridge = D((L.boxX + L.boxWidth) + R.boxX) * 0.5 * k;
        const double dash = 6 * s.unit;
        const double yMono = bottom + 0.42 * bh;
        dashed(img, {bridge, top - 0.15 * bh}, {bridge, yMono + 0.12 * bh}, kBridge, s.thin, dash);

        if (a.measured) {
            const cv::Point2d lp = pupil(L), rp = pupil(R);
            // PD: the straight line between the pupils, and its dimension above the frame.
            const double yPd = top - 0.55 * bh;
            dashed(img, lp, {lp.x, yPd}, kPd, s.thin, dash);
            dashed(img, rp, {rp.x, yPd}, kPd, s.thin, dash);
            cv::line(img, pt(lp.x, lp.y), pt(rp.x, rp.y), kPd, s.thin, cv::LINE_AA);
            dimension(img, s, {lp.x, yPd}, {rp.x, yPd}, kPd);
            const std::string pdLabel = a.distance.ok ? "photo PD " + mm(a.pd) + " mm, distance PD " +
                                                             mm(a.distance.values.totalPD) + " mm"
                                                       : "PD " + mm(a.pd) + " mm";
            label(img, s, pdLabel, {(lp.x + rp.x) / 2, yPd - 0.22 * bh}, Align::Centre, kPd);

            // Monocular PDs: pupil to bridge centre, below the frame.
            dashed(img, lp, {lp.x, yMono}, kMono, s.thin, dash);
            dashed(img, rp, {rp.x, yMono}, kMono, s.thin, dash);
            dimension(img, s, {lp.x, yMono}, {bridge, yMono}, kMono);
            dimension(img, s, {bridge, yMono}, {rp.x, yMono}, kMono);
            // Each label beside the bridge line, on its own side, so that they never meet.
            const double below = yMono + 0.08 * bh + 16 * s.unit;
            label(img, s, mm(a.leftMono) + " mm", {bridge - 5 * s.unit, below}, Align::Right, kMono);
            label(img, s, mm(a.rightMono) + " mm", {bridge + 5 * s.unit, below}, Align::Left, kMono);

            // Fitting heights: pupil down to the bottom of its lens box, outside the lens.
            const double gap = 0.10 * ((lb.width + rb.width) / 2);
            const struct {
                cv::Point2d p;
                cv::Rect2d b;
                double x;
                float value;
                Align align;
            } sides[] = {{lp, lb, lb.x - gap, a.leftHeight, Align::Right},
                         {rp, rb, rb.br().x + gap, a.rightHeight, Align::Left}};
            for (const auto& side : sides) {
                dashed(img, side.p, {side.x, side.p.y}, kHeight, s.thin, dash);
                const double edge = side.align == Align::Right ? side.b.x : side.b.br().x;
                dashed(img, {edge, side.b.br().y}, {side.x, side.b.br().y}, kHeight, s.thin, dash);
                dimension(img, s, {side.x, side.p.y}, {side.x, side.b.br().y}, kHeight);
                const double off = side.align == Align::Right ? -14 * s.unit : 14 * s.unit;
                label(img, s, "h " + mm(side.value) + " mm", {side.x + off, (side.p.y + side.b.br().y) / 2},
                      side.align, kHeight);
            }
        }
    }

    // Pupils last, so that nothing covers them.
    for (const LensRecord* r : {&L, &R}) {
        if (!hasPupil(*r)) continue;
        const cv::Point2d p = pupil(*r);
        const double radius = std::max(6 * s.unit, 0.07 * D(r->boxHeight) * k);
        cv::circle(img, pt(p.x, p.y), static_cast<int>(std::lround(radius)), cv::Scalar(20, 20, 20), s.line + 2,
                   cv::LINE_AA);
        cv::circle(img, pt(p.x, p.y), static_cast<int>(std::lround(radius)), kPupil, s.line, cv::LINE_AA);
        cv::circle(img, pt(p.x, p.y), std::max(2, s.line), kPupil, cv::FILLED, cv::LINE_AA);
    }

    // Summary in a corner away from the frame: top-left, or bottom-left when the frame
    // sits in the upper half of the picture.
    const double lineStep = 40 * s.unit;
    const bool distanceLine = a.measured && a.distance.asked;
    const int lines = (a.measured ? 4 : 2) + (distanceLine ? 1 : 0);
    double top = 28 * s.unit;
    if (boxes && (box(L).y + box(R).br().y) / 2 < img.rows / 2.0) {
        top = img.rows - 28 * s.unit - (lines - 1) * lineStep;
    }
    cv::Point2d at(12 * s.unit, top);
    if (a.measured) {
        label(img, s, (a.distance.asked ? "photo PD (near, at the camera) " : "PD ") + mm(a.pd) + " mm", at,
              Align::Left, kPd);
        at.y += lineStep;
        if (distanceLine) {
            const DistanceOutcome& d = a.distance;
            std::string text = "distance PD: none (camera distance unknown)";
            if (d.ok) {
                text = "distance PD " + mm(d.values.totalPD) + " mm, camera " +
                       std::to_string(std::lround(d.cameraDistance)) + " mm (" + d.source + ")";
            }
            label(img, s, text, at, Align::Left, kPd);
            at.y += lineStep;
        }
        label(img, s, "mono PD to bridge  " + mm(a.leftMono) + " | " + mm(a.rightMono) + " mm", at, Align::Left, kMono);
        at.y += lineStep;
        label(img, s, "fitting height  " + mm(a.leftHeight) + " | " + mm(a.rightHeight) + " mm", at, Align::Left, kHeight);
        at.y += lineStep;
    } else {
        label(img, s, "not measured: " + a.failure, at, Align::Left, kFail);
        at.y += lineStep;
    }
    std::string note = a.entry + " entry, lens " + a.lensSize;
    if (a.levelled) note += ", levelled";
    label(img, s, note, {at.x, at.y - 4 * s.unit}, Align::Left, kText, 0.7);
    return img;
}

}  // namespace measure
