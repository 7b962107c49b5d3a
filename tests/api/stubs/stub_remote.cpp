// A remote-execution module with one node that records every operation it
// receives (name and scalar arguments) and answers with a status the test
// sets.
#include <cstdio>
#include <string>

#include "util/module/remote_module.h"

// extern "C" keeps the names unmangled, so the entries can be looked up by plain text; the
// visibility attribute exports them even if the build hides symbols by default.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The record lives in globals, not in the module object, because the exported stub functions
// receive no object. All instances therefore share it.
std::string lastCall;
int answer = 0;
unsigned openedSize = 0;
std::string openedHead;

// Keeps only the latest operation and returns the preset answer, which becomes the status of the
// calling method.
int record(const std::string& call) {
    lastCall = call;
    return answer;
}
std::string u(unsigned v) { return std::to_string(v); }
// Writes a pointer as "p" or "null", never as an address, so that the expected texts stay the same
// from run to run.
std::string p(const void* v) { return v ? "p" : "null"; }

// Each forwarded operation turns its name and arguments, in the order of its own signature, into
// one text and hands it to record. Output pointers are never written through, so a caller finds
// its buffers unchanged even when the answer is 0.
class RecordingRemote : public tovra::remote::RemoteModule {
public:
    // Not recorded, so asking for readiness does not overwrite the last operation.
    bool isReady() override { return true; }
    int openStream(const void* b, unsigned n) override { return opened("openStream", b, n); }
    int openWeight(const void* b, unsigned n) override { return opened("openWeight", b, n); }
    int setInputShape(const _TOVRAShape* s, unsigned v) override { return record("setInputShape(" + p(s) + "," + u(v) + ")"); }
    int setInputShapeND(const unsigned* s, unsigned d) override { return record("setInputShapeND(" + p(s) + "," + u(d) + ")"); }
    int getInputShape(_TOVRAShape* s, unsigned v) override { return record("getInputShape(" + p(s) + "," + u(v) + ")"); }
    int getInputShapeND(unsigned* s, unsigned d) override { return record("getInputShapeND(" + p(s) + "," + u(d) + ")"); }
    int getInputDim(unsigned* d) override { return record("getInputDim(" + p(d) + ")"); }
    int getOutputShape(_TOVRAShape* s, unsigned v) override { return record("getOutputShape(" + p(s) + "," + u(v) + ")"); }
    int getOutputShapeND(unsigned* s, unsigned d) override { return record("getOutputShapeND(" + p(s) + "," + u(d) + ")"); }
    int getOutputDim(unsigned* d) override { return record("getOutputDim(" + p(d) + ")"); }
    int predict(void* d, unsigned ds, const void* s, unsigned ss) override {
        return record("predict(" + p(d) + "," + u(ds) + "," + p(s) + "," + u(ss) + ")");
    }
    int getBlobCount(unsigned* c) override { return record("getBlobCount(" + p(c) + ")"); }
    // The index comes before the version here, while the ND form below has the dimension count
    // before the index: "getBlobShape(p,5,1)" is blob 5 at version 1, "getBlobShapeND(p,4,7)" is
    // blob 7 with room for 4 dimensions.
    int getBlobShape(_TOVRAShape* s, unsigned i, unsigned v) override {
        return record("getBlobShape(" + p(s) + "," + u(i) + "," + u(v) + ")");
    }
    int getBlobDim(unsigned* d, unsigned i) override { return record("getBlobDim(" + p(d) + "," + u(i) + ")"); }
    int getBlobShapeND(unsigned* s, unsigned d, unsigned i) override {
        return record("getBlobShapeND(" + p(s) + "," + u(d) + "," + u(i) + ")");
    }
    int getBlobData(void* d, unsigned n, unsigned i) override {
        return record("getBlobData(" + p(d) + "," + u(n) + "," + u(i) + ")");
    }
    // name is appended as a C string and must not be null.
    int findBlobIndexByName(unsigned* i, const char* name) override {
        return record("findBlobIndexByName(" + p(i) + "," + name + ")");
    }
    int getBlobNameLengthByIndex(unsigned i, unsigned* n) override {
        return record("getBlobNameLengthByIndex(" + u(i) + "," + p(n) + ")");
    }
    int findBlobNameByIndex(char* b, unsigned n, unsigned i) override {
        return record("findBlobNameByIndex(" + p(b) + "," + u(n) + "," + u(i) + ")");
    }
    int getSummaryLength(unsigned* n) override { return record("getSummaryLength(" + p(n) + ")"); }
    int summary(char* b, unsigned n) override { return record("summary(" + p(b) + "," + u(n) + ")"); }
    int getInputBlobCount(unsigned* c) override { return record("getInputBlobCount(" + p(c) + ")"); }
    int getBlobIndexByInputIndex(unsigned* i, unsigned n) override {
        return record("getBlobIndexByInputIndex(" + p(i) + "," + u(n) + ")");
    }
    int setInputBlobData(const void* s, unsigned n, unsigned i) override {
        return record("setInputBlobData(" + p(s) + "," + u(n) + "," + u(i) + ")");
    }
    int setInputBlobShape(const _TOVRAShape* s, unsigned i, unsigned v) override {
        return record("setInputBlobShape(" + p(s) + "," + u(i) + "," + u(v) + ")");
    }
    int setInputBlobShapeND(const unsigned* s, unsigned d, unsigned i) override {
        return record("setInputBlobShapeND(" + p(s) + "," + u(d) + "," + u(i) + ")");
    }
    int update() override { return record("update()"); }
    int getOutputBlobCount(unsigned* c) override { return record("getOutputBlobCount(" + p(c) + ")"); }
    int getBlobIndexByOutputIndex(unsigned* i, unsigned n) override {
        return record("getBlobIndexByOutputIndex(" + p(i) + "," + u(n) + ")");
    }
    int setMemoryMode(unsigned m) override { return record("setMemoryMode(" + u(m) + ")"); }
    // The explicit std::string makes the concatenation possible, since a literal and a char
    // pointer cannot be added. It needs a non-null s.
    int setForceCpuExcecutionLayersFwdMatching(const char* s) override {
        return record("setForceCpuExcecutionLayersFwdMatching(" + std::string(s) + ")");
    }

private:
    // Shared by both open calls. It copies the first bytes because the buffer belongs to the
    // caller and may be gone when the test looks.
    int opened(const char* name, const void* buffer, unsigned size) {
        openedSize = size;
        // At most 16 bytes are kept: 18 give 16, 3 give 3. The test later reads the head as a C
        // string, so it sees the bytes up to the first zero.
        openedHead.assign(static_cast<const char*>(buffer), size < 16 ? size : 16);
        return record(std::string(name) + "(" + p(buffer) + "," + u(size) + ")");
    }
};

}  // namespace

STUB_EXPORT void getNodeCount(int* out) { *out = 1; }

STUB_EXPORT void getNodeSpec(_RemoteNodeSpec* out, short index) {
    if (index == 0) *out = _RemoteNodeSpec{"node-a", 11, 12, "Remote A", {}};
}

// Ignores its argument. The object belongs to the caller, who gives it back through
// destroyRemoteInstance so that the module that allocated it also deletes it.
STUB_EXPORT tovra::remote::RemoteModule* createRemoteInstance(const char*) { return new RecordingRemote(); }

STUB_EXPORT void destroyRemoteInstance(tovra::remote::RemoteModule* object) { delete object; }

// The test's view: the last operation, the first bytes and size of the last
// opened file, and the status every operation answers with.
STUB_EXPORT void stubRemoteState(const char** call, const char** head, unsigned* size) {
    *call = lastCall.c_str();
    *head = openedHead.c_str();
    *size = openedSize;
}
// Clearing the last call lets a test tell "nothing arrived" from an older record. The head and
// size of the last opened buffer are kept.
STUB_EXPORT void stubRemoteAnswer(int status) {
    answer = status;
    lastCall.clear();
}
