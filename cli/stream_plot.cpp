/*
 * Builds one SVG string from top to bottom: the frames and labels of three stacked panels first,
 * then the data of each. A first pass over the rows finds the largest bit count and quantiser,
 * which set the scales of the outer panels, so it has to come before the drawing. The panels share
 * one horizontal scale, so a picture's bar, buffer point and quantiser point line up.
 */
#include "stream_plot.h"

#include <algorithm>
#include <cstdio>

namespace mpeg1enc::cli {

namespace {

constexpr double kWidth = 960, kLeft = 60, kRight = 20;
constexpr double kPanel = 150, kGap = 40, kTop = 40;

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Values go in as doubles, so formats use %f conversions even for whole numbers, and arguments the
// format does not name are ignored. The result is cut at 159 characters, so text of unknown
// length, such as the title, is appended by the caller instead.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

const char* Colour(char type) { return type == 'I' ? "#d62728" : type == 'P' ? "#1f77b4" : "#2ca02c"; }

}  // namespace

std::string StreamPlotSvg(const std::vector<PlotRow>& rows, const std::string& title) {
    const double height = kTop + 3 * kPanel + 3 * kGap;
    const double plotWidth = kWidth - kLeft - kRight;
    // At least one slot, so an empty list does not divide by zero. 100 rows give a step of 880 /
    // 100 = 8.8, and row 10 starts at 60 + 88 = 148.
    const std::size_t n = std::max<std::size_t>(rows.size(), 1);
    const double step = plotWidth / static_cast<double>(n);
    auto x = [&](std::size_t i) { return kLeft + step * static_cast<double>(i); };
    // Starting from 1 keeps the divisions below defined when there are no rows or all values are
    // zero.
    double maxBits = 1, maxQ = 1;
    for (const PlotRow& r : rows) {
        maxBits = std::max(maxBits, 8.0 * static_cast<double>(r.bytes));
        maxQ = std::max(maxQ, r.quantiser);
    }
    std::string svg = Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                             kWidth, height, kWidth, height);
    svg += "<title>" + Escaped(title) + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + Format("%.0f", kLeft) + "\" y=\"20\" font-size=\"14\">" + Escaped(title) + "</text>\n";
    const char* names[3] = {"bits per picture (I red, P blue, B green)", "decoder buffer fullness (underflow: red)",
                            "average quantiser"};
    for (int p = 0; p < 3; ++p) {
        const double top = kTop + p * (kPanel + kGap);
        svg += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#999\"/>\n",
                      kLeft, top, plotWidth, kPanel);
        svg += Format("<text x=\"%.1f\" y=\"%.1f\">", kLeft, top - 6) + names[p] + "</text>\n";
    }
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f kbit</text>\n", kLeft - 4, kTop + 10,
                  maxBits / 1000);
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">1</text>\n", kLeft - 4, kTop + kPanel + kGap + 10);
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n", kLeft - 4,
                  kTop + 2 * (kPanel + kGap) + 10, maxQ);

    // Bits: one bar a picture.
    svg += "<g id=\"bits\">\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // SVG's y grows downwards, so a bar starts at the panel's bottom less its height. With a
        // maximum of 80000 bits, 5000 bytes are 40000 bits: h = 75 and y = 190 - 75 = 115.
        const double h = kPanel * 8.0 * static_cast<double>(rows[i].bytes) / maxBits;
        // Past 1760 rows the step falls below 0.5; the bars then overlap instead of getting
        // thinner.
        svg += Format("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" ", x(i), kTop + kPanel - h,
                      std::max(step, 0.5), h);
        svg += std::string("fill=\"") + Colour(rows[i].type) + "\" data-bytes=\"" +
               std::to_string(rows[i].bytes) + "\" data-type=\"" + rows[i].type + "\"/>\n";
    }
    svg += "</g>\n";

    // Fullness against the buffer's size (the panel's top), faults marked.
    const double fullTop = kTop + kPanel + kGap;
    svg += "<polyline id=\"vbv\" fill=\"none\" stroke=\"#333\" points=\"";
    // A fullness of 0.75 lands at 230 + 150 * 0.25 = 267.5; values outside 0..1 are held to the
    // panel's edges.
    for (std::size_t i = 0; i < rows.size(); ++i)
        svg += Format("%.2f,%.2f ", x(i) + step / 2, fullTop + kPanel * (1 - std::clamp(rows[i].fullness, 0.0, 1.0)));
    svg += "\"/>\n<g id=\"vbv-faults\">\n";
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].vbvFault)
            svg += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"#d62728\"/>\n", x(i) + step / 2,
                          fullTop + kPanel);
    svg += "</g>\n";

    // Quantiser.
    const double qTop = kTop + 2 * (kPanel + kGap);
    svg += "<polyline id=\"quantiser\" fill=\"none\" stroke=\"#9467bd\" points=\"";
    for (std::size_t i = 0; i < rows.size(); ++i)
        svg += Format("%.2f,%.2f ", x(i) + step / 2, qTop + kPanel * (1 - rows[i].quantiser / maxQ));
    svg += "\"/>\n";
    svg += Format("<text x=\"%.1f\" y=\"%.1f\">coded pictures: %.0f</text>\n", kLeft, height - 8,
                  static_cast<double>(rows.size()));
    svg += "</svg>\n";
    return svg;
}

}  // namespace mpeg1enc::cli
