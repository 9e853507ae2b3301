#include "sequencing/rotation.h"

#include <gtest/gtest.h>

#include "interface/encoder.h"

namespace mpeg1enc {
namespace {

// Buffers and vector arrays are labelled by fake addresses; rotations only move them.
uint8_t* B(int i) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0x1000 * (i + 1))); }
int32_t* V(int i) { return reinterpret_cast<int32_t*>(static_cast<uintptr_t>(0x100000 * (i + 1))); }

struct Roles {
    uint8_t *current, *forward, *backward, *spare;
};

Roles RolesOf(const Mpeg1Encoder& e) {
    return {e.currentSlot.buffer, e.forwardSlot.buffer, e.backwardSlot.buffer, e.spareBuffer};
}

void Deliver(Mpeg1Encoder& e, uint8_t* hostBuffer) { e.spareBuffer = hostBuffer; }

TEST(Rotation, CodedOrderExample) {
    Mpeg1Encoder e;
    // After Open: current 0, forward 1, backward 3, spare 2 (buffers 4.. are the host's frames).
    e.currentSlot = {B(0), V(0)};
    e.forwardSlot = {B(1), V(2)};
    e.backwardSlot = {B(3), V(1)};
    // I0 P3 B1 B2 P6 B4 B5 arrive in host buffers X0..X6 = B(10 + n).
    struct Step {
        void (*rotate)(Mpeg1Encoder&);
        int frame;
        Roles expect;
    };
    const Step steps[] = {
        {RotateAdvance, 0, {B(10), B(0), B(3), B(1)}},
        {RotateAdvance, 3, {B(13), B(10), B(3), B(0)}},
        {RotateForB, 1, {B(11), B(10), B(13), B(3)}},
        {RotateBAfterB, 2, {B(12), B(10), B(13), B(11)}},
        {RotatePAfterB, 6, {B(16), B(13), B(10), B(12)}},
        {RotateForB, 4, {B(14), B(13), B(16), B(10)}},
        {RotateBAfterB, 5, {B(15), B(13), B(16), B(14)}},
    };
    for (const Step& s : steps) {
        Deliver(e, B(10 + s.frame));
        s.rotate(e);
        const Roles r = RolesOf(e);
        EXPECT_EQ(r.current, s.expect.current) << "frame " << s.frame;
        EXPECT_EQ(r.forward, s.expect.forward) << "frame " << s.frame;
        EXPECT_EQ(r.backward, s.expect.backward) << "frame " << s.frame;
        EXPECT_EQ(r.spare, s.expect.spare) << "frame " << s.frame;
    }
}

TEST(Rotation, VectorArraysMoveAsTheRolesSay) {
    Mpeg1Encoder e;
    e.currentSlot = {B(0), V(0)};
    e.forwardSlot = {B(1), V(2)};
    e.backwardSlot = {B(3), V(1)};
    Deliver(e, B(4));
    RotateAdvance(e);  // forward and current exchange arrays
    EXPECT_EQ(e.forwardSlot.vectors, V(0));
    EXPECT_EQ(e.currentSlot.vectors, V(2));
    Deliver(e, B(5));
    RotateForB(e);  // backward and current exchange
    EXPECT_EQ(e.backwardSlot.vectors, V(2));
    EXPECT_EQ(e.currentSlot.vectors, V(1));
    Deliver(e, B(6));
    RotateBAfterB(e);  // unchanged
    EXPECT_EQ(e.currentSlot.vectors, V(1));
    // P after B twice returns forward and backward to where they were.
    const PictureSlot f = e.forwardSlot, b = e.backwardSlot;
    Deliver(e, B(7));
    RotatePAfterB(e);
    EXPECT_EQ(e.forwardSlot.buffer, b.buffer);
    EXPECT_EQ(e.forwardSlot.vectors, b.vectors);
    Deliver(e, B(8));
    RotateIAfterB(e);
    EXPECT_EQ(e.forwardSlot.buffer, f.buffer);
    EXPECT_EQ(e.backwardSlot.vectors, b.vectors);
}

}  // namespace
}  // namespace mpeg1enc
