// Rate-distortion choice of a block's levels.
//
// The quantisers give each coefficient the level whose reconstruction lies
// nearest (or a little below), whatever its code costs: a lone level far
// down the scan costs a long run code and often more than the error it
// removes.  This chooses, over all candidate coefficients at once, each
// level from {the nearer to the coefficient of the quantiser's level and
// one more, one less than that, 0} for the least
//     16 x squared error + lambda16 x q^2 x bits
// with the real code lengths (first coefficient, run/level codes, escapes,
// end of block), by dynamic programming over the candidates in scan
// order.  The transform keeps energy, so the error is measured on the
// coefficients.  The choice is exact for the model; a block whose levels
// all turn 0 is left uncoded (its pattern bit is the caller's).
//
// Scalar by nature: each step depends on the best path so far.
#pragma once

#include <cstdint>

#include "bitstream/block_scan.h"

namespace mpeg1enc {

// coef: the block's DCT coefficients (natural order); levels: in, their
// levels from the quantiser of `scaledMatrix` (the matrix for
// quantiser_scale q, intra or non-intra); out, the chosen levels.  An intra
// block's DC level is left as it is.  nonzero: the candidates, bit k set
// for zigzag position k; every nonzero level must be one (a ZigzagMaskFn's
// result for `levels`), and TrellisCandidates adds those left at 0 that may
// pay for a level.
// dequant, when not null, holds the levels' reconstruction and is brought
// up to date.  Returns the level count as the quantisers do (nonzero
// levels, plus kLowFrequencyLevelFlag when level 0, 1 or 8 is set).
int32_t TrellisLevels(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix, bool intra, int32_t q,
                      int32_t lambda16, uint64_t nonzero, int16_t* dequant = nullptr);

// The coefficients (zigzag mask) whose smallest level removes more error
// than the shortest code for it costs, whatever their quantiser's level:
// the quantisers' dead zones suit the classic decisions, and at even
// scales, whose reconstructions are made odd toward zero, they leave whole
// levels of error uncoded.  An intra block's DC is left out.
uint64_t TrellisCandidates(const int16_t* coef, const uint16_t* scaledMatrix, bool intra, int32_t q, int32_t lambda16,
                           ZigzagMaskFn zigzagMask);

// The coding loops' call: the trellis over the block's nonzero levels and
// the candidates TrellisCandidates adds, zigzagMask finding both.
inline int32_t TrellisQuantise(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix, bool intra,
                               int32_t q, int32_t lambda16, ZigzagMaskFn zigzagMask, int16_t* dequant) {
    const uint64_t candidates =
        zigzagMask(levels) | TrellisCandidates(coef, scaledMatrix, intra, q, lambda16, zigzagMask);
    return TrellisLevels(levels, coef, scaledMatrix, intra, q, lambda16, candidates, dequant);
}

// The decoder's reconstruction of non-intra level `level` at scale q (flat
// matrix): (2|L| + 1) q made odd toward zero, clipped to -2048..2047.
int32_t NonIntraReconstruction(int32_t level, int32_t q);

}  // namespace mpeg1enc
