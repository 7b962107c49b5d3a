// The shape record that the accelerator-module interface takes, by value.
#pragma once

namespace tovra {
namespace dnn {

// x, y, z: the innermost three axes; w: the product of all outer axes; 1 for
// each axis a shape lacks. len = x * y * z * w (modulo 2^32), dim at most 4.
struct _DnnShape {
    unsigned x;
    unsigned y;
    unsigned z;
    unsigned w;
    unsigned len;
    unsigned dim;
};

}  // namespace dnn
}  // namespace tovra
