/*
 * Turns a job and its outcome into one record of text, JSON or CSV and hands the string back;
 * writing it is the caller's work. A Writer keeps the format and the options that fix a record's
 * shape and does not change between calls, so header() goes out once and record() follows for each
 * photo. CSV fields count by position, so header() and csv() must agree on their order, while JSON
 * goes by key. A missing value becomes null in JSON and an empty field in CSV, which keeps the
 * other values in their places.
 */
#include "Writers.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "KivoOptisal.h"

namespace measure {

namespace {

using Json = nlohmann::ordered_json;

// Index i stands for the same measurement here, in o.values[i] and in kLabels[i] of text(), so a
// change of order must be made in all of them.
const char* const kValueNames[5] = {"pd", "left_mono_pd", "right_mono_pd", "left_height", "right_height"};
// csv() writes these seven fields by hand in this order, once for each lens.
const char* const kLensFields[7] = {"box_x", "box_y", "box_w", "box_h", "pupil_x", "pupil_y", "pupil_score"};

// Lengths and pixel positions to four decimals, as the text output; non-finite: null.
Json number(double v) {
    if (!std::isfinite(v)) return nullptr;
    // For example, 31.23456 is scaled to 312345.6, rounded to 312346 and divided back to 31.2346.
    return std::round(v * 1e4) / 1e4;
}

// A lens size as given: whole numbers without a fraction.
Json lensSize(double v) {
    // Below 2^53 a whole double converts to an integer exactly, so 52.0 is printed as 52. The
    // bound also keeps infinity, which equals its own floor, out of a cast that would be
    // undefined.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return static_cast<std::int64_t>(v);
    return v;
}

// The four decimals are fixed, so 31.5 gives 31.5000 here, while the JSON record has 31.5.
std::string csvNumber(double v) {
    if (!std::isfinite(v)) return "";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// The %g form drops trailing zeros: 52.0 gives 52 and 52.5 stays 52.5. text() uses it for the
// reading distance too.
std::string csvLensSize(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Quotes a field only when a comma, quote or line break would split it, and doubles the quotes
// inside: a,"b" becomes "a,""b""".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The fixed part of a row: 6 leading columns, 5 values, 3 about the picture, 7 for each of two
// sides and the annotated picture, 29 in all. csv() has to write as many fields in the same order.
std::vector<std::string> csvColumns() {
    std::vector<std::string> h = {"file", "status", "reason", "entry", "lens_width", "lens_height"};
    for (const char* n : kValueNames) h.emplace_back(n);
    for (const char* n : {"width", "height", "levelled"}) h.emplace_back(n);
    for (const char* side : {"left", "right"}) {
        for (const char* f : kLensFields) h.push_back(std::string(side) + "_" + f);
    }
    h.emplace_back("annotated");
    return h;
}

// The distance PD's values, in the order of distanceKeys() after its first four.
const char* const kDistanceNames[6] = {"distance_pd", "distance_left_mono_pd", "distance_right_mono_pd",
                                       "near_pd", "near_left_mono_pd", "near_right_mono_pd"};

// The array follows kDistanceNames, so i picks the value for the name at the same index. It is not
// checked and must lie from 0 to 5.
float distanceValue(const DistancePDResults& d, int i) {
    const float v[6] = {d.totalPD, d.leftMonoPD, d.rightMonoPD, d.nearPD, d.nearLeftMonoPD, d.nearRightMonoPD};
    return v[i];
}

}  // namespace

// The list is built on the first call and kept for the life of the program, so the reference stays
// valid.
const std::vector<std::string>& distanceKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = {"camera_distance", "camera_distance_source", "camera_distance_detail",
                                      "reading_distance"};
        for (const char* n : kDistanceNames) k.emplace_back(n);
        return k;
    }();
    return keys;
}

// This is the union of both formats: unit, lenses and version occur only in JSON, which nests the
// lens fields under lenses instead of using the flat left_ and right_ columns.
const std::vector<std::string>& recordKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = csvColumns();
        for (const char* n : {"unit", "lenses", "version"}) k.emplace_back(n);
        return k;
    }();
    return keys;
}

Writer::Writer(Format f, bool b, std::vector<std::string> c, bool d)
    : format(f), buffer(b), columns(std::move(c)), distance(d) {}

std::string Writer::header() const {
    if (format != Format::Csv) return "";
    std::string h;
    // The first name gets no comma before it; the later loops can add one without a check because
    // h is no longer empty.
    for (const std::string& c : csvColumns()) h += (h.empty() ? "" : ",") + c;
    if (distance) {
        for (const std::string& c : distanceKeys()) h += "," + c;
    }
    for (const std::string& c : columns) h += "," + csvField(c);
    return h + "\n";
}

std::string Writer::record(const Job& j, const Outcome& o) const {
    switch (format) {
        case Format::Json: return json(j, o);
        case Format::Csv: return csv(j, o);
        // A failed photo adds nothing to the text output, whereas JSON and CSV still give it a
        // record with its status and reason.
        case Format::Text: return o.ok ? text(j, o) : "";
    }
    return "";
}

std::string Writer::json(const Job& j, const Outcome& o) const {
    // The ordered JSON type keeps the keys in the order they are assigned, so the order of these
    // statements is the order in the output.
    Json r;
    r["file"] = j.file;
    r["status"] = o.ok ? "ok" : "failed";
    r["reason"] = o.ok ? Json(nullptr) : Json(o.reason);
    r["entry"] = buffer ? "buffer" : "image";
    r["lens_width"] = j.hasWidth ? lensSize(j.lensWidth) : Json(nullptr);
    // With the buffer entry the lens height is left null even when the job has one, since heights
    // are then scaled from the lens width.
    r["lens_height"] = buffer || !j.hasHeight ? Json(nullptr) : lensSize(j.lensHeight);
    r["unit"] = "mm";
    for (int i = 0; i < 5; ++i) r[kValueNames[i]] = o.ok ? number(o.values[i]) : Json(nullptr);
    r["width"] = o.width;
    r["height"] = o.height;
    r["levelled"] = o.haveRecords ? Json(o.levelled) : Json(nullptr);
    if (!o.haveBoxes()) {
        r["lenses"] = nullptr;
    } else {
        Json lenses = Json::array();
        for (const LensRecord& l : o.lenses) {
            Json lens;
            lens["box"] = {number(l.boxX), number(l.boxY), number(l.boxWidth), number(l.boxHeight)};
            // A pupil position is given only for a score above zero; the score itself is written
            // either way.
            lens["pupil"] = l.pupilScore > 0 ? Json{number(l.pupilX), number(l.pupilY)} : Json(nullptr);
            lens["pupil_score"] = number(l.pupilScore);
            lenses.push_back(lens);
        }
        r["lenses"] = lenses;
    }
    r["annotated"] = o.annotated.empty() ? Json(nullptr) : Json(o.annotated);
    r["version"] = KIVOOPTISAL_VERSION_STRING;
    if (distance) {
        const DistanceOutcome& d = o.distance;
        r["camera_distance"] = d.asked && d.source != "none" ? number(d.cameraDistance) : Json(nullptr);
        r["camera_distance_source"] = d.asked ? Json(d.source) : Json(nullptr);
        r["camera_distance_detail"] = d.detail.empty() ? Json(nullptr) : Json(d.detail);
        r["reading_distance"] = d.asked ? number(d.readingDistance) : Json(nullptr);
        for (int i = 0; i < 6; ++i) r[kDistanceNames[i]] = d.ok ? number(distanceValue(d.values, i)) : Json(nullptr);
    }
    // Assignment goes by name, so a carried column must not share a name with a key set above, or
    // it would replace that value. A job without the column gets null.
    for (const std::string& c : columns) {
        const auto it = j.columns.find(c);
        r[c] = it == j.columns.end() ? Json(nullptr) : Json(it->second);
    }
    // Names that are not UTF-8 are shown with U+FFFD in their place: the line stays JSON.
    return r.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string Writer::csv(const Job& j, const Outcome& o) const {
    std::ostringstream s;
    s << csvField(j.file) << "," << (o.ok ? "ok" : "failed") << "," << csvField(o.reason) << ","
      << (buffer ? "buffer" : "image") << "," << (j.hasWidth ? csvLensSize(j.lensWidth) : "") << ","
      << (buffer || !j.hasHeight ? "" : csvLensSize(j.lensHeight));
    for (int i = 0; i < 5; ++i) s << "," << (o.ok ? csvNumber(o.values[i]) : "");
    // The levelled field has three states: 1, 0, or empty when there are no records to tell.
    s << "," << o.width << "," << o.height << "," << (o.haveRecords ? (o.levelled ? "1" : "0") : "");
    for (const LensRecord& l : o.lenses) {
        if (!o.haveBoxes()) {
            // One comma for each of the seven lens fields keeps the columns after them aligned.
            s << ",,,,,,,";
            continue;
        }
        s << "," << csvNumber(l.boxX) << "," << csvNumber(l.boxY) << "," << csvNumber(l.boxWidth) << ","
          << csvNumber(l.boxHeight);
        if (l.pupilScore > 0) {
            s << "," << csvNumber(l.pupilX) << "," << csvNumber(l.pupilY);
        } else {
            s << ",,";
        }
        s << "," << csvNumber(l.pupilScore);
    }
    s << "," << csvField(o.annotated);
    if (distance) {
        const DistanceOutcome& d = o.distance;
        s << "," << (d.asked && d.source != "none" ? csvNumber(d.cameraDistance) : "") << ","
          << (d.asked ? d.source : "") << "," << csvField(d.detail) << ","
          << (d.asked ? csvNumber(d.readingDistance) : "");
        for (int i = 0; i < 6; ++i) s << "," << (d.ok ? csvNumber(distanceValue(d.values, i)) : "");
    }
    // A column that the job lacks still takes its comma, so the row matches the header.
    for (const std::string& c : columns) {
        const auto it = j.columns.find(c);
        s << "," << (it == j.columns.end() ? "" : csvField(it->second));
    }
    s << "\n";
    return s.str();
}

std::string Writer::text(const Job& j, const Outcome& o) const {
    static const char* const kLabels[5] = {"PD", "mono PD, image-left", "mono PD, image-right",
                                           "fitting height, image-left", "fitting height, image-right"};
    std::ostringstream s;
    s << j.file << "  (" << (buffer ? "pixel-buffer" : "image") << " entry, lens " << lensSizeText(j, buffer) << ")\n";
    for (const std::string& c : columns) {
        const auto it = j.columns.find(c);
        if (it != j.columns.end()) s << "  " << c << ": " << it->second << "\n";
    }
    const DistanceOutcome& d = o.distance;
    for (int i = 0; i < 5; ++i) {
        char buf[96];
        // When a distance PD is asked for, the first label changes so that the two PDs in the
        // block can be told apart.
        std::snprintf(buf, sizeof buf, "  %-28s %7.2f mm\n", i == 0 && d.asked ? "PD in the photo" : kLabels[i],
                      static_cast<double>(o.values[i]));
        s << buf;
    }
    if (d.ok) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "  %-28s %7.2f mm  (mono %.2f | %.2f; camera %.0f mm, %s)\n",
                      "distance PD (eyes far)", static_cast<double>(d.values.totalPD),
                      static_cast<double>(d.values.leftMonoPD), static_cast<double>(d.values.rightMonoPD),
                      d.cameraDistance, d.source.c_str());
        s << buf;
        // The first line is already in the stream, so the same buffer can be used again.
        std::snprintf(buf, sizeof buf, "  %-28s %7.2f mm  (mono %.2f | %.2f)\n",
                      ("near PD at " + csvLensSize(d.readingDistance) + " mm").c_str(),
                      static_cast<double>(d.values.nearPD), static_cast<double>(d.values.nearLeftMonoPD),
                      static_cast<double>(d.values.nearRightMonoPD));
        s << buf;
        s << "  the PD in the photo is the near PD for the camera's distance\n";
    } else if (d.asked) {
        // The measured values above stay in the block; only the distance PD is replaced by its
        // reason.
        s << "  distance PD: none (" << d.detail << ")\n";
    }
    s << (buffer ? "  heights scaled by the width-based scale (lens width over the mean lens box width)\n"
                 : "  heights scaled by the lens height over each lens box's height\n");
    if (o.levelled) s << "  the frame was tilted: the photo was levelled before measuring\n";
    if (!o.annotated.empty()) s << "  annotated picture: " << o.annotated << "\n";
    return s.str();
}

}  // namespace measure
