/*
 * Casts raw integer codes to OnnxTensorDataType and checks the text that to_string gives for them,
 * including codes without a name, which print as unknown(code).
 */
#include "core/graph/layer/data_type_name.h"

#include <gtest/gtest.h>

namespace {

using tovra::Util::Protobufmodel::OnnxTensorDataType;

TEST(DataTypeName, NamesEveryCodeAsLayerMessagesPrintIt) {
    const struct {
        // Unsigned 32 bits wide, so that 4294967295 reaches the cast unchanged.
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "undefined"}, {1, "float32"},  {2, "uint8"},       {3, "int8"},        {4, "uint16"},
        {5, "int16"},     {6, "int32"},    {7, "int64"},       {8, "unknown(8)"},  {9, "bool"},
        {10, "float16"},  {11, "float64"}, {12, "uint32"},     {13, "uint64"},     {14, "unknown(14)"},
        {15, "unknown(15)"}, {16, "bfloat16"}, {17, "unknown(17)"}, {4294967295u, "unknown(4294967295)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovra::Util::to_string(static_cast<OnnxTensorDataType>(c.code)), c.name) << c.code;
    }
}

}  // namespace
