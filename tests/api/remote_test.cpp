// A handle on a remote node forwards its network calls to the node's module
// and passes the module's status on unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "api/tovra.h"
#include "api/tovra_network.h"
#include "util/instance/stub_modules.h"

namespace {

// Holds copies of what the stub last recorded. call is the text of the last operation, such as
// "predict(p,16,p,12)"; head and size describe the last buffer opened, head being at most its
// first 16 bytes and size its full length.
struct RemoteState {
    std::string call, head;
    unsigned size = 0;
};

// Reads the stub through its exported stubRemoteState, looked up by name. If the entry is not
// found, the default state comes back: empty strings and size 0.
RemoteState remoteState() {
    const auto h = stub::loaded("libtovra_remote");
    const auto fn = stub::entry<void (*)(const char**, const char**, unsigned*)>(h, "stubRemoteState");
    RemoteState s;
    if (!fn) return s;
    const char* call = nullptr;
    const char* head = nullptr;
    // The two pointers point into the module's own strings, which the next recorded call
    // overwrites, so both are copied before returning.
    fn(&call, &head, &s.size);
    s.call = call;
    s.head = head;
    return s;
}

// Sets the status that later operations return and also clears the recorded call. After it, an
// empty call means that nothing has reached the module since. The ASSERT ends only this helper,
// not the test that called it.
void answerWith(int status) {
    const auto h = stub::loaded("libtovra_remote");
    const auto fn = stub::entry<void (*)(int)>(h, "stubRemoteAnswer");
    ASSERT_NE(fn, nullptr);
    fn(status);
}

// Gives each test its own handle on the stub's node. The stub's answer and last call are globals
// of the module, not of the handle, so a test that depends on them calls answerWith first.
class RemoteHandle : public ::testing::Test {
protected:
    void SetUp() override {
        int count = 0;
        ASSERT_EQ(tovraGetEnvironmentCount(&count), 0);
        for (int i = 0; i < count; ++i) {
            _TOVRAEnvironment* env = nullptr;
            ASSERT_EQ(tovraGetEnvironment(&env, i, 1), 0);
            // Type 3 is how the remote node is listed; the error detail test below prints the same
            // type. With no such entry id keeps its -1, and the assertion after the loop stops the
            // setup before a handle is made.
            if (env->type == 3) id = env->id;
        }
        ASSERT_GT(id, 0) << "the stub remote node is not listed";
        ASSERT_EQ(tovraCreate(&net, id, 1), 0);
    }
    void TearDown() override { tovraDestroy(net); }

    int id = -1;
    TOVRANetwork* net = nullptr;
};

// Runs each call once with a failing and once with a succeeding module, and checks three things:
// the returned status, the text the stub recorded, and that no error detail appears.
TEST_F(RemoteHandle, EveryForwardedCallReachesTheModuleWithItsArguments) {
    _TOVRAShape shape{};
    unsigned sizes[4] = {};
    unsigned value = 0;
    float data[4] = {};
    char text[8] = {};
    // call must equal the stub's text exactly: the method's name, then "p" for a non-null pointer
    // and decimal numbers for scalars. The lambdas capture the buffers above by reference, so
    // those must outlive the table.
    struct Case {
        const char* call;
        std::function<int()> run;
    };
    // Neighbouring scalars differ so that a swap shows. tovraPredict with sizes 16 and 12 must
    // arrive as "predict(p,16,p,12)"; exchanged sizes would give "predict(p,12,p,16)" and fail.
    const Case cases[] = {
        {"setInputShape(p,1)", [&] { return tovraSetInputShape(net, &shape, 1); }},
        {"setInputShapeND(p,3)", [&] { return tovraSetInputShapeND(net, sizes, 3); }},
        {"getInputShape(p,1)", [&] { return tovraGetInputShape(net, &shape, 1); }},
        {"getInputDim(p)", [&] { return tovraGetInputDim(net, &value); }},
        {"getInputShapeND(p,4)", [&] { return tovraGetInputShapeND(net, sizes, 4); }},
        {"getOutputShape(p,1)", [&] { return tovraGetOutputShape(net, &shape, 1); }},
        {"getOutputDim(p)", [&] { return tovraGetOutputDim(net, &value); }},
        {"getOutputShapeND(p,2)", [&] { return tovraGetOutputShapeND(net, sizes, 2); }},
        {"predict(p,16,p,12)", [&] { return tovraPredict(net, data, 16, data, 12); }},
        {"update()", [&] { return tovraUpdate(net); }},
        {"getBlobCount(p)", [&] { return tovraGetBlobCount(net, &value); }},
        {"getInputBlobCount(p)", [&] { return tovraGetInputBlobCount(net, &value); }},
        {"getOutputBlobCount(p)", [&] { return tovraGetOutputBlobCount(net, &value); }},
        {"getBlobShape(p,5,1)", [&] { return tovraGetBlobShape(net, &shape, 5, 1); }},
        {"getBlobDim(p,6)", [&] { return tovraGetBlobDim(net, &value, 6); }},
        {"getBlobShapeND(p,4,7)", [&] { return tovraGetBlobShapeND(net, sizes, 4, 7); }},
        {"getBlobData(p,16,8)", [&] { return tovraGetBlobData(net, data, 16, 8); }},
        {"findBlobIndexByName(p,x)", [&] { return tovraFindBlobIndexByName(net, &value, "x"); }},
        {"getBlobIndexByInputIndex(p,2)", [&] { return tovraGetBlobIndexByInputIndex(net, &value, 2); }},
        {"getBlobIndexByOutputIndex(p,3)", [&] { return tovraGetBlobIndexByOutputIndex(net, &value, 3); }},
        {"getBlobNameLengthByIndex(9,p)", [&] { return tovraGetBlobNameLengthByIndex(net, 9, &value); }},
        {"findBlobNameByIndex(p,8,4)", [&] { return tovraFindBlobNameByIndex(net, text, 8, 4); }},
        {"setInputBlobData(p,16,1)", [&] { return tovraSetInputBlobData(net, data, 16, 1); }},
        {"setInputBlobShape(p,2,1)", [&] { return tovraSetInputBlobShape(net, &shape, 2, 1); }},
        {"setInputBlobShapeND(p,3,2)", [&] { return tovraSetInputBlobShapeND(net, sizes, 3, 2); }},
        {"getSummaryLength(p)", [&] { return tovraGetSummaryLength(net, &value); }},
        {"summary(p,8)", [&] { return tovraSummary(net, text, 8); }},
        {"setMemoryMode(17)", [&] { return tovraSetMemoryMode(net, 17); }},
        {"setForceCpuExcecutionLayersFwdMatching(conv)",
         [&] { return tovraSetForceCpuExcecutionLayersFwdMatching(net, "conv"); }},
        {"openStream(p,5)", [&] { return tovraOpenStreamMem(net, "abcde", 5); }},
        {"openWeight(p,3)", [&] { return tovraOpenWeightMem(net, "xyz", 3); }},
    };
    // With the log on, a failure found by the core would produce a full detail text, so the empty
    // detail expected below also shows that module failures skip that path.
    ASSERT_EQ(tovraEnableDebugLog(net), 0);
    // -42 checks that a failure number comes back as it is, and 0 that success does too.
    for (const int status : {-42, 0}) {
        // The record is cleared once per pass, not per case. As no two cases expect the same text,
        // a call that never reached the module would leave the previous text and fail the
        // comparison.
        answerWith(status);
        for (const Case& c : cases) {
            EXPECT_EQ(c.run(), status) << c.call;
            EXPECT_EQ(remoteState().call, c.call);
            // The module's failures are its own: no detail here.
            EXPECT_STREQ(tovraGetErrorDetail(net), "") << c.call;
        }
    }
}

TEST_F(RemoteHandle, CallsWithoutRemoteFormAreRefused) {
    float* buffer = nullptr;
    int type = 0;
    TOVRAGraphicsInteropDesc desc{21, nullptr};
    struct Case {
        const char* name;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"SetProfileMode", [&] { return tovraSetProfileMode(net, 1); }},
        {"MapInputBlobGraphicsInterop", [&] { return tovraMapInputBlobGraphicsInterop(net, 0); }},
        {"PredictWithGraphicsInterop", [&] { return tovraPredictWithGraphicsInterop(net, &desc, &desc); }},
        {"GetBlobDataType", [&] { return tovraGetBlobDataType(net, &type, 0); }},
        {"RefInputBlobBuffer", [&] { return tovraRefInputBlobBuffer(net, &buffer, nullptr, 0); }},
        {"RefOutputBlobBuffer", [&] { return tovraRefOutputBlobBuffer(net, &buffer, nullptr, 0); }},
    };
    // With the module answering 0, a -7 can come only from the core. The call also empties the
    // record, which the check for "" in the loop relies on.
    answerWith(0);
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), -7) << c.name;
        EXPECT_STREQ(tovraGetErrorDetail(net), "This instruction cannot be used in the current environment.")
            << c.name;
        EXPECT_EQ(remoteState().call, "") << c.name;
    }
}

// Arguments the core rejects must not reach the node: struct versions 2 and 0 give -3, a null
// output pointer and an empty callback record give -1. One look at the record afterwards covers
// all four calls.
TEST_F(RemoteHandle, ChecksOfTheCoreComeFirst) {
    answerWith(0);
    _TOVRAShape shape{};
    unsigned value = 0;
    EXPECT_EQ(tovraGetInputShape(net, &shape, 2), -3);
    EXPECT_EQ(tovraGetBlobShape(net, &shape, 0, 0), -3);
    EXPECT_EQ(tovraGetBlobCount(net, nullptr), -1);
    _tovraFileCallback none{};
    EXPECT_EQ(tovraOpenStreamEx(net, "x", none, 1), -1);
    EXPECT_EQ(remoteState().call, "");
    // A description or weights from a file reach the module whole.
    char path[] = "/tmp/tovra_remote_XXXXXX";
    // mkstemp writes the final name over the X characters, so path has to be a modifiable array.
    // The descriptor is closed before the library opens the file by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "remote model bytes";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    EXPECT_EQ(tovraOpenStreamFileA(net, path), 0);
    RemoteState s = remoteState();
    EXPECT_EQ(s.call, "openStream(p," + std::to_string(content.size()) + ")");
    // The content has 18 bytes, so the recorded size is 18 while the head stops at 16: "remote
    // model byt".
    EXPECT_EQ(s.head, content.substr(0, 16));
    EXPECT_EQ(tovraOpenWeightFileA(net, path), 0);
    EXPECT_EQ(remoteState().call, "openWeight(p," + std::to_string(content.size()) + ")");
    std::remove(path);
    // The file is gone by now, so the open fails with -2, the file access status.
    EXPECT_EQ(tovraOpenWeightFileA(net, path), -2);
    (void)value;
}

// A file callback record whose file claims a given size and reads as zeros.
long long claimedSize = 0;
long long claimedPosition = 0;
// The callbacks in record order: open, seek, tell, read, size, close. They capture nothing, so
// their state lives in the two globals above. Opening returns the address of claimedPosition
// merely as a non-null handle and does not reset the position.
_tovraFileCallback claimingCallbacks() {
    return {[](const void*) -> void* { return &claimedPosition; },
            [](void*, long long offset) {
                claimedPosition = offset;
                return 0;
            },
            [](void*) { return claimedPosition; },
            [](void* buffer, long long size, void*) {
                // Fills the whole requested length, whatever size is claimed, and moves the
                // position by as much.
                std::memset(buffer, 0, static_cast<size_t>(size));
                claimedPosition += size;
                return 0;
            },
            [](void*) { return claimedSize; }, [](void*) { return 0; }};
}

TEST_F(RemoteHandle, FilesOf4GiBOrMoreAreRefusedInsteadOfTruncated) {
    answerWith(0);
    // The record version is checked before anything reaches the node.
    EXPECT_EQ(tovraOpenStreamEx(net, "x", claimingCallbacks(), 2), -3);
    // 4 << 30 is 4294967296, one more than a 32-bit unsigned can hold. The module takes the size
    // as unsigned, where this value would become 0, so the core has to refuse it with -1.
    claimedSize = 4LL << 30;
    EXPECT_EQ(tovraOpenStreamEx(net, "big", claimingCallbacks(), 1), -1);
    EXPECT_EQ(tovraOpenWeightEx(net, "big", claimingCallbacks(), 1), -1);
    EXPECT_EQ(remoteState().call, "");
    // The same callbacks with a small size go through, so the refusals above came from the size
    // alone.
    claimedSize = 100;
    EXPECT_EQ(tovraOpenWeightEx(net, "small", claimingCallbacks(), 1), 0);
    EXPECT_EQ(remoteState().call, "openWeight(p,100)");
}

TEST_F(RemoteHandle, OnlyASuccessfulRemoteRunSetsThePredictedFlag) {
    float data[4] = {};
    answerWith(-5);
    EXPECT_EQ(tovraPredict(net, data, 16, data, 16), -5);
    EXPECT_EQ(tovraUpdate(net), -5);
    // Two failed runs, one through tovraPredict and one through tovraUpdate, must both leave the
    // flag unset.
    EXPECT_FALSE(net->predicted);
    answerWith(0);
    EXPECT_EQ(tovraUpdate(net), 0);
    EXPECT_TRUE(net->predicted);
}

TEST_F(RemoteHandle, TheErrorDetailNamesTheRemoteEnvironment) {
    // Logging starts after the handle was created, so the expected log lists only the refused call
    // and neither tovraCreate nor this one.
    ASSERT_EQ(tovraEnableDebugLog(net), 0);
    EXPECT_EQ(tovraSetProfileMode(net, 1), -7);
    // The environment section repeats the stub's node spec: "Remote A" behind the prefix
    // "REMOTE-", 11 as the backend, and 12 printed in hexadecimal as 0xc.
    EXPECT_EQ(std::string(tovraGetErrorDetail(net)),
              "ErrorCode:-7(invalid state.)\n"
              "Last Called API:tovraSetProfileMode(mode:1)\n"
              "==ErrorDetail==\n"
              "This instruction cannot be used in the current environment.\n"
              "==ENV==\n"
              " name:REMOTE-Remote A\n"
              " type:3\n"
              " backend:11\n"
              " prors:0xc\n"
              "==APILog==\n"
              " API:tovraSetProfileMode(mode:1)\n");
}

}  // namespace
