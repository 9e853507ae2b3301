// A picture of a coded stream, drawn as SVG without any library: over the
// pictures in coded order, the bits of each picture coloured by type, the
// modelled decoder buffer fullness against its size (underflows marked) and
// the average quantiser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpeg1enc::cli {

struct PlotRow {
    int64_t display = 0, coded = 0;
    char type = 'I';
    int64_t bytes = 0;
    double quantiser = 0;
    double fullness = 0;  // 0..1 after the picture
    bool vbvFault = false;
};

// The whole SVG document; title names the stream.
std::string StreamPlotSvg(const std::vector<PlotRow>& rows, const std::string& title);

}  // namespace mpeg1enc::cli
