/*
 * Checks how the C interface reports errors: the text of each status code, the mapping of
 * exceptions to codes, and the detail text kept on a handle. failingEntry runs a sample call
 * through apiEntry with a body that throws on demand; the tests then compare the returned status
 * with net.errorDetail and tovraGetErrorDetail. The handles are plain TOVRANetwork objects with no
 * model opened. Without the debug log the detail is the bare message; with it, the detail gains
 * sections and building it empties the log, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "api/entry_protocol.h"
#include "api/tovra.h"
#include "util/exceptions.h"

namespace {

using namespace tovra::Util::Exceptions;

TEST(StatusString, EveryCodeHasItsText) {
    struct Case {
        int code;
        const char* text;
    };
    // Codes without a text of their own, such as -8, -17, -129 and the positive 1, share "Unknown
    // status code.", while -128 has the separate "Unknown error.".
    const Case cases[] = {
        {0, "Ther is no error."},
        {-1, "Argument is invalid."},
        {-2, "Failed to access the file."},
        {-3, "Invalid struct version."},
        {-4, "The specified file was broken."},
        {-5, "There is no enough memory space."},
        {-6, "Failed to create thread."},
        {-7, "The internal state of the tovra is invalid."},
        {-8, "Unknown status code."},
        {-9, "Unsupported network."},
        {-10, "Incorrect layer parameter. [broken or unsupported AI model file]"},
        {-11, "The content of the parameter file is invalid."},
        {-12, "The specified element is not found."},
        {-13, "The given parameter is unsupported by the GPU."},
        {-14, "The error was occured during processing on the GPU."},
        {-15, "This function is not implemented."},
        {-16, "Operation is not allowed."},
        {-17, "Unknown status code."},
        {-18, "The shape of the blob is not defined."},
        {-19, "The information was not available from the application."},
        {-20, "Unknown status code."},
        {-23, "The dimension of the shape is 5 or more."},
        {-128, "Unknown error."},
        {-129, "Unknown status code."},
        {1, "Unknown status code."},
    };
    for (const Case& c : cases) {
        const char* text = tovraGetStatusString(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

// An exact match: a change of the library's version text needs the same change here.
TEST(Version, IsTheReleaseText) { EXPECT_STREQ(tovraGetVersion(), "1.3.0.1685-r4277313a9"); }

// A sample entry point of the protocol whose body throws what it is given.
template <typename Throw>
int failingEntry(TOVRANetwork* net, const void* p, const char* s, Throw&& doThrow) {
    // The first lambda writes what the log shows between the parentheses, the second is the body.
    // A null pointer is logged as 0x0 and a null string as <NULL>.
    return tovra::capi::apiEntry(
        net, "tovraSample",
        [&](std::ostream& os) { os << "ptr:" << tovra::capi::ptr(p) << " name:" << tovra::capi::str(s); },
        [&]() -> int {
            doThrow();
            return 0;
        });
}

TEST(EntryProtocol, MapsWhatEscapesToStatusAndBareDetailWithoutLog) {
    // Static, because one case throws its address: the object must still exist when the handler
    // reads it, and a lambda without captures can name it.
    static TovraNotFound pointed("pointed at");
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*doThrow)();
        int status;
        const char* detail;
    };
    // The library's own exceptions bring their status and message, thrown by value or by pointer.
    // bad_alloc gives -5 without text; other standard exceptions and foreign types give -128, and
    // the "x" of the runtime_error is not passed on.
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, -5, ""},
        {"by reference", [] { throw TovraInvalidState("Graph is not initialized."); }, -7,
         "Graph is not initialized."},
        {"version", [] { throw TovraInvalidVersion("Invalid shape version."); }, -3,
         "TVORA UNKNOWN VERSION:Invalid shape version."},
        {"layer", [] { throw TovraInvalidLayer("conv1", "Conv", "bad kernel"); }, -10,
         "Layer:conv1(Conv) Error:bad kernel"},
        {"pointer", [] { throw &pointed; }, -12, "pointed at"},
        {"standard", [] { throw std::runtime_error("x"); }, -128, ""},
        {"int", [] { throw 3; }, -128, ""},
        {"none", [] {}, 0, ""},
    };
    for (const Case& c : cases) {
        TOVRANetwork net;
        // Stale text is planted so that the cases expecting "" prove the entry clears the detail,
        // the successful one included.
        net.errorDetail = "left from before";
        EXPECT_EQ(failingEntry(&net, nullptr, nullptr, c.doThrow), c.status) << c.what;
        EXPECT_EQ(net.errorDetail, c.detail) << c.what;
        EXPECT_EQ(std::string(tovraGetErrorDetail(&net)), net.errorDetail);
    }
}

// A null handle has nowhere to keep a detail: the entry returns -1 before the body runs, and the
// detail query gives a null pointer, not an empty string.
TEST(EntryProtocol, NullHandleReturnsMinusOneWithoutRunningTheBody) {
    bool ran = false;
    int status = tovra::capi::apiEntry(nullptr, "tovraSample", tovra::capi::NoArgs{}, [&] {
        ran = true;
        return 0;
    });
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(tovraGetErrorDetail(nullptr), nullptr);
}

TEST(EntryProtocol, DetailWithLogHasEverySectionInOrder) {
    TOVRANetwork net;
    ASSERT_EQ(tovraEnableDebugLog(&net), 0);
    // A fixed address makes the logged text predictable; it is only there to be printed.
    const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xabc0});
    int status = failingEntry(&net, p, "data", [] { throw TovraInvalidState("Graph is not initialized."); });
    EXPECT_EQ(status, -7);
    EXPECT_EQ(std::string(tovraGetErrorDetail(&net)),
              "ErrorCode:-7(invalid state.)\n"
              "Last Called API:tovraSample(ptr:0xabc0 name:data)\n"
              "==ErrorDetail==\n"
              "Graph is not initialized.\n"
              "==APILog==\n"
              " API:tovraSample(ptr:0xabc0 name:data)\n");

    // The first detail emptied the log: the second holds only its own call.
    status = failingEntry(&net, nullptr, nullptr, [] { throw std::bad_alloc(); });
    EXPECT_EQ(status, -5);
    // bad_alloc carries no message, so the whole ==ErrorDetail== section is left out instead of
    // standing empty.
    EXPECT_EQ(std::string(tovraGetErrorDetail(&net)),
              "ErrorCode:-5(memory insufficient.)\n"
              "Last Called API:tovraSample(ptr:0x0 name:<NULL>)\n"
              "==APILog==\n"
              " API:tovraSample(ptr:0x0 name:<NULL>)\n");

    // A success clears the detail.
    EXPECT_EQ(failingEntry(&net, nullptr, nullptr, [] {}), 0);
    EXPECT_STREQ(tovraGetErrorDetail(&net), "");
}

TEST(ErrorDetail, StatusOutsideTheTableHasEmptyShortText) {
    TOVRANetwork net;
    ASSERT_EQ(tovraEnableDebugLog(&net), 0);
    // No message and no logged call: only the first line remains, with nothing between its
    // parentheses for -8.
    tovra::build_error_detail(&net, -8, nullptr);
    EXPECT_EQ(net.errorDetail, "ErrorCode:-8()\n");
    // Passes if the null handle is accepted without a crash.
    tovra::build_error_detail(nullptr, -8, nullptr);
}

TEST(ErrorDetail, ProtectedModelHidesTheDetailAndRefusesTheLog) {
    TOVRANetwork net;
    net.protectedModel = true;
    EXPECT_EQ(failingEntry(&net, nullptr, nullptr, [] { throw TovraNotFound("secret layer"); }), -12);
    // The message is still stored on the handle; only the public query hides it, and turning on
    // the log is refused with -16.
    EXPECT_EQ(net.errorDetail, "secret layer");
    EXPECT_STREQ(tovraGetErrorDetail(&net), "");
    EXPECT_EQ(tovraEnableDebugLog(&net), -16);
    EXPECT_FALSE(net.apiLogger);
}

// The four GPU parameter calls return 0 even for a null handle, whereas the last two report -7 and
// -1.
TEST(CompatibilityEntryPoints, IgnoreTheirArguments) {
    EXPECT_EQ(tovraOptimizeGpuParameter(nullptr), 0);
    EXPECT_EQ(tovraLoadGpuParameterFileA(nullptr, nullptr), 0);
    EXPECT_EQ(tovraLoadGpuParameterFileW(nullptr, nullptr), 0);
    EXPECT_EQ(tovraSaveGpuParameterFileA(nullptr, "x"), 0);
    EXPECT_EQ(tovraSaveGpuParameterFileW(nullptr, L"x"), 0);
    EXPECT_EQ(tovraSetExportedFileName(nullptr, "x"), -7);
    EXPECT_EQ(tovraEnableDebugLog(nullptr), -1);
}

}  // namespace
