// Reference roles move between the three picture slots and the spare
// buffer; picture data is never copied.
#pragma once

namespace mpeg1enc {

class Mpeg1Encoder;

// forward <- current <- spare; spare <- old forward; forward/current swap vectors.
void RotateAdvance(Mpeg1Encoder& e);
// backward <- current <- spare; spare <- old backward; backward/current swap vectors.
void RotateForB(Mpeg1Encoder& e);
// current <- spare; spare <- old current.
void RotateBAfterB(Mpeg1Encoder& e);
// current <- spare; spare <- old current; forward and backward swap (buffers and vectors).
void RotatePAfterB(Mpeg1Encoder& e);
void RotateIAfterB(Mpeg1Encoder& e);

}  // namespace mpeg1enc
