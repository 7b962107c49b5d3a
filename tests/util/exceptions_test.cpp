#include "util/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tovra::Util::Exceptions;

namespace {

struct LeafCase {
    const char* name;
    std::function<void()> raise;
    int code;
    const char* message;
};

class LeafCodes : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafCodes, CarriesCodeAndMessageAndIsCaughtByRootAndStd) {
    const LeafCase& c = GetParam();
    bool caughtRoot = false;
    try {
        c.raise();
    } catch (const TovraException& e) {
        caughtRoot = true;
        EXPECT_EQ(e.errorCode(), c.code);
        EXPECT_STREQ(e.errorDetail(), c.message);
        EXPECT_STREQ(e.stackTrace(), "");
    }
    EXPECT_TRUE(caughtRoot);
    try {
        c.raise();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllLeaves, LeafCodes,
    ::testing::Values(
        LeafCase{"InvalidArgment", [] { throw TovraInvalidArgment("m"); }, -1, "m"},
        LeafCase{"ErrorFileAPI", [] { throw TovraErrorFileAPI("fail seek"); }, -2, "fail seek"},
        LeafCase{"InvalidVersion", [] { throw TovraInvalidVersion("7"); }, -3, "TVORA UNKNOWN VERSION:7"},
        LeafCase{"InvalidVersionEmpty", [] { throw TovraInvalidVersion(""); }, -3, "TVORA UNKNOWN VERSION:"},
        LeafCase{"Broken", [] { throw TovraBroken("b"); }, -4, "b"},
        LeafCase{"MemoryInsufficient", [] { throw TovraMemoryInsufficient("oom"); }, -5, "oom"},
        LeafCase{"InvalidState", [] { throw TovraInvalidState("s"); }, -7, "s"},
        LeafCase{"UnsupportLayer", [] { throw TovraUnsupportLayer("u"); }, -9, "u"},
        LeafCase{"LayerInitializeFailed", [] { throw TovraLayerInitializeFailed("l"); }, -10, "l"},
        LeafCase{"NotFound", [] { throw TovraNotFound("n"); }, -12, "n"},
        LeafCase{"DnnError", [] { throw TovraDnnError("d"); }, -14, "d"},
        LeafCase{"UnsupportDnnLayer", [] { throw TovraUnsupportDnnLayer("Conv", "Cannot alloc output buffer."); },
                 -13, "Cannot alloc output buffer. DNN Layer:Conv"},
        LeafCase{"UnsupportDnnLayerEmpty", [] { throw TovraUnsupportDnnLayer("", "x"); }, -13, "x DNN Layer:"},
        LeafCase{"Unimplemented", [] { throw TovraUnimplemented("i"); }, -15, "i"},
        LeafCase{"UnsettledShapeDefault", [] { throw TovraUnsettledShape(); }, -18, "TOVRA UNSETTLED SHAPE"},
        LeafCase{"UnsettledShape", [] { throw TovraUnsettledShape("x"); }, -18, "x"},
        LeafCase{"DataRemoved", [] { throw TovraDataRemoved("r"); }, -19, "r"},
        LeafCase{"DataHidden", [] { throw TovraDataHidden("h"); }, -19, "h"},
        LeafCase{"InternalLogicError", [] { throw TovraInternalLogicError(std::string("a")); }, -128, "a"},
        LeafCase{"UnsupportOperation", [] { throw TovraUnsupportOperation("o"); }, -128, "o"},
        LeafCase{"InternalInitializeFailed", [] { throw TovraInternalInitializeFailed("f"); }, -128, "f"}),
    [](const ::testing::TestParamInfo<LeafCase>& info) { return std::string(info.param.name); });

TEST(TovraExceptionTest, FirstLayerInfoWinsAndShapesTheDetail) {
    TovraBroken e("bad");
    e.setLayerInfo("a", "B");
    e.setLayerInfo("c", "D");
    EXPECT_EQ(e.getLayerInfo(), "a(B)");
    EXPECT_STREQ(e.errorDetail(), "Layer:a(B) Error:bad");
    EXPECT_STREQ(e.what(), "Layer:a(B) Error:bad");
}

TEST(TovraExceptionTest, EmptyNamesStillCountAsSet) {
    TovraNotFound e("m");
    e.setLayerInfo("", "");
    e.setLayerInfo("x", "Y");
    EXPECT_STREQ(e.errorDetail(), "Layer:() Error:m");
}

TEST(TovraExceptionTest, InvalidLayerRecordsLayerAtOnce) {
    TovraInvalidLayer e("conv1", "Convolution", "Invalid kernel.");
    EXPECT_EQ(e.errorCode(), -10);
    EXPECT_STREQ(e.errorDetail(), "Layer:conv1(Convolution) Error:Invalid kernel.");
}

TEST(TovraExceptionTest, CopyKeepsEveryField) {
    TovraInvalidState e("s");
    e.setLayerInfo("n", "T");
    TovraException copy(static_cast<const TovraException&>(e));
    EXPECT_EQ(copy.errorCode(), -7);
    EXPECT_EQ(copy.getLayerInfo(), "n(T)");
    EXPECT_STREQ(copy.errorDetail(), "Layer:n(T) Error:s");
}

TEST(TovraExceptionTest, UnsupportDnnLayerIsCaughtAsDnnError) {
    try {
        throw TovraUnsupportDnnLayer("Relu", "m");
    } catch (const TovraDnnError& e) {
        EXPECT_EQ(e.errorCode(), -13);
        return;
    }
    FAIL() << "not caught as TovraDnnError";
}

}  // namespace
