// The einsum layer. So far only the records through which it hands a parsed
// equation to the einsum kernel.
#pragma once

#include <cstdint>

namespace tovra {
namespace core {

class EinsumLayer {
public:
    // One per distinct subscript of the equation.
    struct EinsumSubscript {
        uint32_t size;   // extent, merged over every input axis that carries it
        int32_t count;   // occurrences in the equation
        char label;
    };

    // One per axis of an input, in the input's axis order.
    struct EinsumInputAxis {
        uint32_t subscript;  // index in the subscript table
        bool broadcast;      // extent 1 against a subscript size other than 1
    };
};

}  // namespace core
}  // namespace tovra
