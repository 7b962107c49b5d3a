/*
 * Runs one interface for reading weights over a stream, a mapped file and a plain buffer, and
 * expects the same bytes and errors from each. The parameterised tests take a view of a range and
 * read it through a stream context or a pointer, whichever the view offers. The later tests cover
 * what differs: ownership, shared or private streams, and external files found next to a model.
 * Released sources must look empty to views taken earlier.
 */
#include "util/blob_data_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/exceptions.h"
#include "util/memory_stream.h"
#include "util/test_temp_dir.h"

using namespace tovra::Util;
using tovra::Util::Exceptions::TovraErrorFileAPI;
using tovra::Util::Exceptions::TovraInternalLogicError;
using tovra::Util::Exceptions::TovraUnimplemented;

namespace {

// The first term alone repeats every 256 bytes; the second changes every 512, so reads from a
// wrong block differ. Byte 0 is 0, for example, and byte 512 is 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 13) ^ (i >> 9));
    return s;
}

// Cuts the result to the bytes that arrived, so a short read fails the comparison by length
// instead of passing zeros off as data.
std::string readN(std::istream& in, size_t n) {
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    s.resize(size_t(in.gcount()));
    return s;
}

// The message has to match exactly. An exception of another type is not caught here and fails the
// whole test through the framework.
template <class Error, class F>
void expectError(F f, const std::string& message, const std::string& what = "") {
    try {
        f();
        ADD_FAILURE() << what << ": no exception, expected " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.errorDetail(), message) << what;
    }
}

// The three kinds of source over the same bytes.
class SourceKinds : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        content = pattern(200000);
        const std::string kind = GetParam();
        if (kind == "stream") {
            stream = std::make_unique<MemoryStream>(content.data(), unsigned(content.size()));
            source = BlobDataSource::create(*stream, std::nullopt);
        } else if (kind == "mapped" || kind == "temporary mapped") {
            // The two mapped kinds differ only in the flag that marks the mapping as permanent.
            source = BlobDataSource::create(MemoryMappedFile(tmp.write("w.bin", content)), kind == "mapped",
                                            std::nullopt);
        } else {
            source = BlobDataSource::create(content.data(), content.size(), false);
        }
    }

    // The view's bytes, read the way readers read them.
    std::string viewBytes(const BlobDataSourceView& view) {
        // The context stays in a local variable until the read is over, because the stream is
        // reached through it.
        if (view.hasStream()) {
            auto context = view.getStream();
            return readN(*context->get(), view.size);
        }
        return std::string(view.getBuffer(), view.size);
    }

    // Members are destroyed from the last to the first, so the source goes before the stream and
    // the bytes it was created over, and the directory goes last.
    tovra_test::TempDir tmp;
    std::string content;
    std::unique_ptr<MemoryStream> stream;
    std::shared_ptr<BlobDataSource> source;
};

TEST_P(SourceKinds, ViewRangesAreCheckedWithoutOverflow) {
    const unsigned long n = source->getSize();
    ASSERT_EQ(n, content.size());
    // An empty range is valid at the very end of the source but not one byte past it. The range
    // 65530+20 crosses the 65536 boundary.
    struct Case {
        unsigned long offset, size;
        bool ok;
    } cases[] = {
        {0, n, true},          {n, 0, true},           {1, n - 1, true},      {65530, 20, true},
        {1, n, false},         {n, 1, false},          {n + 1, 0, false},
        {1, ULONG_MAX, false}, {ULONG_MAX, 1, false},  {n - 1, ULONG_MAX - n + 3, false},
    };
    // The huge sizes make offset plus size wrap around: 1 + ULONG_MAX becomes 0, and the last row
    // becomes 1. A check on the plain sum would accept both, so the size has to be compared with
    // what is left after the offset.
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.size);
        if (!c.ok) {
            expectError<TovraInternalLogicError>([&] { source->getView(c.offset, c.size); },
                                                 "DataSource out of range", what);
            continue;
        }
        auto view = source->getView(c.offset, c.size);
        EXPECT_EQ(view->offset, c.offset);
        EXPECT_EQ(view->size, c.size);
        EXPECT_EQ(viewBytes(*view), content.substr(c.offset, c.size)) << what;
    }
}

TEST_P(SourceKinds, ReleaseEmptiesTheSource) {
    // Taken before the release on purpose: the view must ask its source for its state each time
    // and not remember that it once had bytes.
    auto view = source->getView(10, 10);
    source->release();
    EXPECT_FALSE(source->has());
    EXPECT_FALSE(bool(*source));
    EXPECT_FALSE(view->hasStream());
    EXPECT_FALSE(view->hasBuffer());
    EXPECT_EQ(source->getSize(), 0u);
    expectError<TovraInternalLogicError>([&] { source->getBuffer(); }, "cannot get buffer");
    expectError<TovraInternalLogicError>([&] { source->getStream(); }, "cannot get stream");
    expectError<TovraInternalLogicError>([&] { source->getView(0, 1); }, "DataSource out of range");
    // The size is now 0, so the empty range at 0 still fits and is no error.
    EXPECT_NO_THROW(source->getView(0, 0));
}

// Windows read for good give their pages back; every later read, of them
// or of windows sharing their edge pages, still sees the file's bytes.
TEST_P(SourceKinds, DroppedPagesReadTheSameBytes) {
    const unsigned long n = source->getSize();
    // With 4096-byte pages, the first window covers whole pages, the second lies inside one, and
    // the third starts and ends in the middle of a page it shares with its neighbours. The last is
    // empty.
    struct Case {
        unsigned long offset, size;
    } cases[] = {{4096, 8192}, {100, 3}, {5000, 70000}, {0, n}, {n, 0}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.size);
        auto view = source->getView(c.offset, c.size);
        view->dropPages();
        EXPECT_EQ(viewBytes(*view), content.substr(c.offset, c.size)) << what;
        // The read above brought the pages back, so they are dropped again before the whole source
        // is compared, neighbours of the window included.
        view->dropPages();
        EXPECT_EQ(viewBytes(*source->getView(0, n)), content) << what;
    }
}

// The names must match those tested in SetUp; any other string would silently run as a buffer.
INSTANTIATE_TEST_SUITE_P(Kinds, SourceKinds, ::testing::Values("stream", "mapped", "temporary mapped", "buffer"));

TEST(BlobDataSource, KindsAnswerTheirQueries) {
    tovra_test::TempDir tmp;
    const std::string content = pattern(1000);
    MemoryStream in(content.data(), unsigned(content.size()));
    auto streamSource = BlobDataSource::create(in, std::nullopt);
    EXPECT_TRUE(streamSource->hasStream());
    EXPECT_FALSE(streamSource->hasBuffer());
    EXPECT_FALSE(streamSource->isPermanent());
    EXPECT_FALSE(streamSource->canConcurrentAccess());
    expectError<TovraInternalLogicError>([&] { streamSource->getBuffer(); }, "cannot get buffer");

    MemoryMappedFile file(tmp.write("w.bin", content));
    // Kept before the move, because the file object gives up its address to the source. The view
    // below must point 17 bytes into this same mapping, which shows that nothing was copied.
    const void* mapped = file.getBuffer();
    auto mappedSource = BlobDataSource::create(std::move(file), true, std::nullopt);
    EXPECT_EQ(file.getBuffer(), nullptr);  // taken over by move
    EXPECT_TRUE(mappedSource->isPermanent());
    EXPECT_TRUE(mappedSource->canConcurrentAccess());
    EXPECT_EQ(mappedSource->getView(17, 3)->getBuffer(), static_cast<const char*>(mapped) + 17);
    expectError<TovraInternalLogicError>([&] { mappedSource->getStream(); }, "cannot get stream");

    auto bufferSource = BlobDataSource::create(content.data(), content.size(), false);
    EXPECT_FALSE(bufferSource->isPermanent());
    EXPECT_TRUE(bufferSource->canConcurrentAccess());
    expectError<TovraInternalLogicError>([&] { bufferSource->getStream(); }, "cannot get stream");
    expectError<TovraUnimplemented>([&] { BlobDataSource::create(content.data(), content.size(), true); },
                                    "do not support permanent buffer");
}

TEST(BlobDataStreamSource, SharedStreamWithoutConcurrentAccess) {
    const std::string content = pattern(150000);
    MemoryStream in(content.data(), unsigned(content.size()));
    // An arbitrary position other than the start, so that a size measurement that leaves the
    // stream elsewhere is noticed.
    in.seekg(42);
    auto source = BlobDataSource::create(in, std::nullopt);
    EXPECT_EQ(in.tellg(), 42);  // measuring the size puts the stream back
    // The view is a temporary that this expression drops, so the context has to work without the
    // caller keeping it. Without concurrent access it hands out the caller's own stream, moved to
    // the start of the view.
    auto context = source->getView(70000, 5)->getStream();
    EXPECT_EQ(context->get(), &in);
    EXPECT_EQ(in.tellg(), 70000);
    EXPECT_EQ(readN(*context->get(), 5), content.substr(70000, 5));
}

TEST(BlobDataStreamSource, PrivateStreamsWithConcurrentAccess) {
    const std::string content = pattern(300000);
    MemoryStream in(content.data(), unsigned(content.size()));
    auto source = BlobDataSource::create(in, std::nullopt);
    source->setConcurrentAccess(true);
    EXPECT_TRUE(source->canConcurrentAccess());

    auto context = source->getView(1000, 100)->getStream();
    std::istream* priv = context->get();
    EXPECT_NE(priv, &in);
    // Positions in a private stream count from the start of the view, so 0 here means byte 1000 of
    // the source.
    EXPECT_EQ(priv->tellg(), 0);
    in.seekg(5);
    EXPECT_EQ(readN(*priv, 100), content.substr(1000, 100));
    EXPECT_EQ(in.tellg(), 5);  // reading privately never touched the shared stream
    priv->clear();
    // After 100 bytes the position is 100, and one step back gives 99. A seek beyond the end of
    // the view must fail although the source goes on.
    priv->seekg(-1, std::ios::cur);
    EXPECT_EQ(priv->tellg(), 99);
    priv->seekg(1, std::ios::end);
    EXPECT_TRUE(priv->fail());

    // Many threads reading different views of one source.
    std::vector<std::thread> readers;
    // Integers and not bool, because a vector of bool packs its elements into shared bytes and the
    // threads would then race on them.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            bool all = true;
            for (int k = 0; k < 20; ++k) {
                // The furthest read starts at 7 * 30000 + 19 * 997 = 228943 and ends at 233943,
                // well inside the 300000 bytes.
                const unsigned long offset = (unsigned long)(t * 30000 + k * 997);
                auto c = source->getView(offset, 5000)->getStream();
                all = all && readN(*c->get(), 5000) == content.substr(offset, 5000);
            }
            ok[t] = all;
        });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << "reader " << t;
}

TEST(BlobDataStreamSource, FailedStreamCannotBeRead) {
    for (bool concurrent : {false, true}) {
        std::istringstream in(pattern(1000));
        auto source = BlobDataSource::create(in, std::nullopt);
        source->setConcurrentAccess(concurrent);
        // Set only after creation, which has to measure the stream while it still works. Both
        // access modes must then report the same error.
        in.setstate(std::ios::badbit);
        expectError<TovraErrorFileAPI>([&] { source->getView(10, 10)->getStream(); }, "Cannot read file");
    }
}

class ExternalSources : public ::testing::Test {
protected:
    void SetUp() override {
        // The model's directory is one level below the temporary root, so secret.bin really exists
        // but lies outside it. The model file itself is never written; only its path matters.
        ASSERT_EQ(::mkdir((tmp / "m").c_str(), 0777), 0);
        weights = pattern(4096);
        tmp.write("m/w.bin", weights);
        tmp.write("secret.bin", "secret");
        modelPath = tmp / "m/model.onnx";
        const std::string model = "model";
        source = BlobDataSource::create(model.data(), model.size(), false);
        modelBytes = std::make_unique<std::istringstream>(model);
        withPath = BlobDataSource::create(*modelBytes, tovra::filesystem::path(modelPath));
    }

    std::string refusal(const std::string& location, const std::string& ext) {
        return "Can't open ext file.onnx_fpath = " + modelPath + " | location = " + location + " | ext = " + ext;
    }

    tovra_test::TempDir tmp;
    std::string weights, modelPath;
    std::unique_ptr<std::istringstream> modelBytes;
    std::shared_ptr<BlobDataSource> source, withPath;
};

TEST_F(ExternalSources, MapsFilesNextToTheModelOnce) {
    auto ext = withPath->getExternalSource("w.bin");
    EXPECT_TRUE(ext->isPermanent());
    EXPECT_EQ(std::string(ext->getView(0, ext->getSize())->getBuffer(), ext->getSize()), weights);
    // The same pointer comes back, so a second request for a location does not map the file again.
    EXPECT_EQ(withPath->getExternalSource("w.bin"), ext);
    // The location ends at its first zero character.
    auto cut = withPath->getExternalSource(std::string("w.bin\0junk", 10));
    EXPECT_EQ(cut->getSize(), weights.size());
    // An external source resolves no external files of its own.
    expectError<TovraErrorFileAPI>([&] { ext->getExternalSource("w.bin"); }, "Can't open ext file.");
    // Releasing the model's source releases its external sources.
    withPath->release();
    EXPECT_FALSE(ext->has());
}

TEST_F(ExternalSources, RefusesMissingFilesAndLocationsOutsideTheModelDirectory) {
    expectError<TovraErrorFileAPI>([&] { source->getExternalSource("w.bin"); }, "Can't open ext file.");
    const std::string dir = tmp / "m";
    // The locations leave the directory directly, through a subdirectory, as the parent itself and
    // as an absolute path. They get the same message as a missing file, so the caller cannot tell
    // the two apart.
    const std::string cases[] = {"missing.bin", "../secret.bin", "sub/../../secret.bin", "..", tmp / "secret.bin"};
    for (const auto& location : cases) {
        expectError<TovraErrorFileAPI>([&] { withPath->getExternalSource(location); },
                                       refusal(location, dir + "/" + location), location);
    }
}

TEST_F(ExternalSources, ModelWithoutDirectoryResolvesInTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so it is restored before the checks that
    // could leave the test early. For the same reason an exception from the lookup is caught as an
    // expectation and not left to escape.
    ASSERT_EQ(chdir((tmp / "m").c_str()), 0);
    std::istringstream model("model");
    auto bare = BlobDataSource::create(model, tovra::filesystem::path("model.onnx"));
    std::shared_ptr<BlobDataSource> ext;
    EXPECT_NO_THROW(ext = bare->getExternalSource("w.bin"));
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->getSize(), weights.size());
}

}  // namespace
