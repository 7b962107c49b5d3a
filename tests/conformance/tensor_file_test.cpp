// TensorProto files of every element type and both encodings, read as the
// runner reads case inputs and expected outputs; the reference is numpy's
// reading of the same files (expected.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor_file.h"

namespace {

using tovra::conformance::readTensorFile;
using tovra::conformance::TensorFile;

// One line of expected.txt: the fixture's name without ".pb" and the tensor it should read as.
struct Expected {
    std::string file;
    TensorFile tensor;
};

// Each line holds file, name, type, rank, dims, count and values, split by blanks. "f x 1 2 2 1 2
// 0.5 3" means file f, name x, type 1, rank 2, dims {2,1}, and the two values 0.5 and 3.
std::vector<Expected> listing() {
    std::ifstream in(std::string(TOVRA_TENSOR_FIXTURES) + "/expected.txt");
    std::vector<Expected> all;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Expected e;
        unsigned rank = 0;
        std::size_t count = 0;
        words >> e.file >> e.tensor.name >> e.tensor.type >> rank;
        // An empty name could not be read as a word, so the listing writes "-" for it.
        if (e.tensor.name == "-") e.tensor.name.clear();
        e.tensor.dims.resize(rank);
        for (long long& d : e.tensor.dims) words >> d;
        words >> count;
        e.tensor.values.resize(count);
        for (double& v : e.tensor.values) words >> v;
        all.push_back(e);
    }
    return all;
}

TEST(TensorFile, ReadsEveryElementTypeAsNumpyDoes) {
    const std::vector<Expected> all = listing();
    // Without expected.txt the listing is empty and the loop would check nothing; this makes the
    // test fail instead.
    ASSERT_GE(all.size(), 13u);
    for (const Expected& e : all) {
        SCOPED_TRACE(e.file);
        const TensorFile t = readTensorFile(std::string(TOVRA_TENSOR_FIXTURES) + "/" + e.file + ".pb");
        EXPECT_EQ(t.name, e.tensor.name);
        EXPECT_EQ(t.type, e.tensor.type);
        EXPECT_EQ(t.dims, e.tensor.dims);
        // ASSERT leaves the test on a size difference, before the loop could index past the
        // shorter vector.
        ASSERT_EQ(t.values.size(), e.tensor.values.size());
        for (std::size_t i = 0; i < t.values.size(); ++i) {
            EXPECT_EQ(t.values[i], e.tensor.values[i]) << "element " << i;
        }
    }
}

TEST(TensorFile, RefusesMissingFileAndDataShorterThanDims) {
    EXPECT_THROW(readTensorFile(std::string(TOVRA_TENSOR_FIXTURES) + "/absent.pb"), std::runtime_error);
    // dims {4}, float, raw_data of two floats.
    const std::string path = testing::TempDir() + "/short_tensor.pb";
    const unsigned char bytes[] = {0x08, 0x04, 0x10, 0x01, 0x4a, 0x08, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is read.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // Accepts any exception type, so the refusal may come from the library's reader or from the
    // count check in readTensorFile.
    EXPECT_ANY_THROW(readTensorFile(path));
}

}  // namespace
