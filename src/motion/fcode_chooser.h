// The f_code of each predicted picture, from how the vectors of the last
// picture of its kind were coded.
//
// Every nonzero vector difference carries f_code - 1 bits of motion_r
// besides its motion_code, so a range wider than the motion needs costs
// bits on every moving macroblock: at the presets' f_code 5, 4 bits a
// component; a range too narrow leaves motion the vectors cannot follow.
// The picture header names the f_code before any macroblock is searched,
// so the choice looks back: the picture before of the same kind (P, or B)
// is costed at each f_code, its vector differences by their code lengths
// and every vector the search found near or beyond the range's edge by a
// penalty that grows with how far it reaches, and the cheapest f_code is
// taken (the wider on a tie).  Motion that grows faster
// than the margin allows reaches the edge and widens the next picture's
// range.
#pragma once

#include <array>
#include <cstdint>

namespace mpeg1enc {

class FCodeChooser {
public:
    // Magnitudes (in the vectors' code units) are counted up to this, and
    // any beyond as this.
    static constexpr int32_t kMaxMagnitude = 2047;

    // Forgets every picture (a new session).
    void Reset();

    // A picture's observations, in the code units of its vectors (half
    // samples, or whole ones under full_pel): each component of each vector
    // difference written, and each vector the search found.
    void StartPicture();
    void AddDifference(int32_t dx, int32_t dy);
    void AddSearched(int32_t x, int32_t y);
    // The picture's observations become what the next choice looks at.
    void EndPicture();

    // The f_code for the next picture of this kind, 1..ceiling: the
    // ceiling itself until a picture has been observed.
    int32_t Choose(int32_t ceiling) const;

private:
    using Histogram = std::array<int32_t, kMaxMagnitude + 1>;
    static int32_t Clamp(int32_t v);

    Histogram differences_{}, searched_{};  // the picture being coded
    Histogram lastDifferences_{}, lastSearched_{};
    bool observed_ = false;  // the last histograms hold a picture
};

}  // namespace mpeg1enc
