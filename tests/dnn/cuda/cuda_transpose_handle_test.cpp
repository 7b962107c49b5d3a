// The transpose handle's stored permutation on the host; a 2-D transpose on
// a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_module_fixture.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;

namespace {

// The input lists the axes from the outermost to the innermost, the stored form the other way
// round with x as 0 and w as 3. W, Y, X, Z is thus read backwards as Z, X, Y, W and becomes 2, 0,
// 1, 3; positions from the rank up keep their own index.
TEST(CudaTransposePermutation, CoreAxesToStoredOrder) {
    struct Case {
        const char* name;
        std::vector<DnnAxis> perm;
        unsigned expected[4];
    };
    const Case cases[] = {
        // ONNX (0, 2, 3, 1): NCHW to NHWC.
        {"nchw to nhwc", {DNN_AXIS_W, DNN_AXIS_Y, DNN_AXIS_X, DNN_AXIS_Z}, {2, 0, 1, 3}},
        {"rank 2 swap", {DNN_AXIS_X, DNN_AXIS_Y}, {1, 0, 2, 3}},
        {"identity", {DNN_AXIS_W, DNN_AXIS_Z, DNN_AXIS_Y, DNN_AXIS_X}, {0, 1, 2, 3}},
        {"rank 0", {}, {0, 1, 2, 3}},
        // Only the values are checked, not that they form a permutation.
        {"repeated axis", {DNN_AXIS_Y, DNN_AXIS_Y, DNN_AXIS_X}, {0, 1, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 9 is no axis index, so an entry that the call leaves unwritten shows up, also for the
        // ranks below 4.
        unsigned stored[4] = {9, 9, 9, 9};
        transposePermutation(c.perm.data(), unsigned(c.perm.size()), stored);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(stored[i], c.expected[i]) << i;
    }
}

TEST(CudaTransposePermutation, RefusesOtherValuesAndRanks) {
    for (const unsigned value : {0u, 3u, 16u}) {
        SCOPED_TRACE(value);
        // The first entry is valid, so the refusal can come only from the second one.
        const DnnAxis perm[2] = {DNN_AXIS_X, DnnAxis(value)};
        unsigned stored[4];
        try {
            transposePermutation(perm, 2, stored);
            // Without this a call that returns normally would leave the loop body with nothing
            // checked.
            ADD_FAILURE() << "no throw";
        } catch (const TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
            EXPECT_NE(std::string(e.errorDetail()).find("Unexpected perm value was passed."), std::string::npos);
        }
    }
    // A bad value past the rank is never read.
    const DnnAxis tail[3] = {DNN_AXIS_X, DNN_AXIS_Y, DnnAxis(3)};
    unsigned stored[4];
    EXPECT_NO_THROW(transposePermutation(tail, 2, stored));
    // The five values are valid axes, so it is the rank that must be refused: the stored form has
    // four entries.
    const DnnAxis five[5] = {DNN_AXIS_X, DNN_AXIS_Y, DNN_AXIS_Z, DNN_AXIS_W, DNN_AXIS_X};
    EXPECT_THROW(transposePermutation(five, 5, stored), TovraDnnError);
}

}  // namespace

namespace tovra_test {

template <typename T>
class CudaTransposeOnDevice : public CudaModuleOnDevice<T> {};
TYPED_TEST_SUITE(CudaTransposeOnDevice, StorageTypes, StorageNames);

// 2 x 3 holding 0 to 5 becomes 3 x 2: 0, 3, 1, 4, 2, 5.
TYPED_TEST(CudaTransposeOnDevice, TwoByThree) {
    auto& m = *this->module;
    // Extents start with x, so 2 rows of 3 columns are written 3, 2.
    const auto input = m.createMemory(_DnnShape{3, 2, 1, 1, 6, 2});
    const auto output = m.createMemory(_DnnShape{2, 3, 1, 1, 6, 2});
    const std::vector<float> values{0, 1, 2, 3, 4, 5};
    m.loadMemory(input, values.data(), 6);
    // The output's rows run over the input's columns: output position 1 is row 0, column 1 and
    // reads row 1, column 0 of the input, which holds 3.
    const DnnAxis perm[2] = {DNN_AXIS_X, DNN_AXIS_Y};
    m.transpose(m.createTransposeHandle(output, input, perm));
    EXPECT_EQ(this->dump(output, 6), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

}  // namespace tovra_test
