#include "core/graph/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "util/blob_data_source.h"
#include "util/exceptions.h"

using namespace tovra::core::blob;
using tovra::Util::BlobDataSource;
namespace pm = tovra::Util::Protobufmodel;

namespace {

TEST(CpuBuffer, AllocatesAlignedRoomForTheLengthAndSharesCallerMemory) {
    for (unsigned long length : {0ul, 5ul, 7ul, 8ul, 1000ul}) {
        const CpuBuffer buffer(length);
        EXPECT_EQ(buffer.getLength(), length);
        ASSERT_TRUE(buffer.get());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get().get()) % 64, 0u);
        std::memset(buffer.get().get(), 0xAB, length + 1);  // at least length + 1 bytes
    }
    auto memory = std::shared_ptr<void>(new char[16], [](void* p) { delete[] static_cast<char*>(p); });
    const CpuBuffer shared(memory, 16);
    EXPECT_EQ(shared.get(), memory);
}

TEST(CpuWeightBuffer, ConvertsStoredValuesOnFirstUseAndCachesThem) {
    const int32_t stored[] = {-3, 0, 7, 100000};
    auto source = BlobDataSource::create(stored, sizeof stored, false);
    CpuWeightBuffer weights(source->getView(0, sizeof stored), pm::PlainValues, pm::INT32, 4);
    EXPECT_EQ(weights.getLength(), sizeof stored);
    EXPECT_EQ(weights.calcWorkSize(), 16u);
    float* values = weights.get();
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{-3, 0, 7, 100000}));
    EXPECT_EQ(weights.get(), values);  // cached
}

TEST(CpuWeightBuffer, ConvertedFloatsInAPermanentMappingAreUsedInPlace) {
    const float stored[] = {1.5f, -2.5f};
    const std::string path = ::testing::TempDir() + "converted_weights.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stored), sizeof stored);
    auto source = BlobDataSource::create(tovra::Util::MemoryMappedFile(tovra::filesystem::path(path)), true,
                                         std::nullopt);
    CpuWeightBuffer weights(source->getView(0, sizeof stored), pm::ConvertedFloats, pm::FLOAT, 2);
    EXPECT_EQ(static_cast<const void*>(weights.get()), source->getBuffer());
    EXPECT_EQ(weights.get()[1], -2.5f);
    float untouched[2] = {9, 9};
    EXPECT_FALSE(weights.fetchAndConvert(untouched, sizeof untouched));
    EXPECT_EQ(untouched[0], 9.0f);
}

TEST(CpuWeightBuffer, RefusesFormatsItCannotConvert) {
    const float stored[] = {1.5f};
    auto source = BlobDataSource::create(stored, sizeof stored, false);
    float out[1];
    const struct {
        pm::WeightFileFormat format;
        pm::OnnxTensorDataType type;
        const char* message;
    } cases[] = {{pm::PlainValues, pm::STRING, "Cannot convert Raw file format."},
                 {pm::PackedVarints, pm::FLOAT, "Cannot convert VarInt file format."},
                 {pm::ConvertedFloats, pm::INT32, "Cannot convert with unknown file format."}};
    for (const auto& c : cases) {
        CpuWeightBuffer weights(source->getView(0, sizeof stored), c.format, c.type, 1);
        try {
            weights.fetchAndConvert(out, sizeof out);
            ADD_FAILURE() << c.message;
        } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
