/*
 * Covers the path, directory and file helpers: splitting and joining path strings, creating
 * directories, and opening, reading and writing whole files. Path splitting is checked on text
 * alone, while the other groups work inside a temporary directory made for each test. File errors
 * are compared by code and message. Wide paths are tested for real use on Windows and for refusal
 * elsewhere.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "util/exceptions.h"
#include "util/file_util.h"
#include "util/filesystem.h"
#include "util/path_util.h"
#include "util/test_temp_dir.h"

using namespace tovra;
using tovra::Util::FileUtil;
using tovra::Util::PathUtil;
using tovra::Util::Exceptions::TovraErrorFileAPI;
using tovra::Util::Exceptions::TovraUnimplemented;

namespace {

bool isDirectory(const std::string& p) {
    struct stat st;
    // A path that does not exist makes stat fail and counts as no directory.
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Path, SplitsAtLastSlashElseLastBackslash) {
    // A backslash separates only when the text has no slash, so "a/b\c" splits into "a" and "b\c".
    // With no separator both parts are empty, even for "c.bin".
    struct Case {
        const char *text, *parent, *name;
    } cases[] = {
        {"a/b/c", "a/b", "c"},      {"a/b/", "a/b", ""},      {"/a", "", "a"},
        {"a", "", ""},              {"", "", ""},             {"a\\b\\c", "a\\b", "c"},
        {"a\\b/c", "a\\b", "c"},    {"a/b\\c", "a", "b\\c"},  {"a/b/c.bin", "a/b", "c.bin"},
        {"a\\b", "a", "b"},         {"c.bin", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filesystem::path(c.text).parent_path(), c.parent) << c.text;
        EXPECT_EQ(PathUtil::parent_path(c.text), c.parent) << c.text;
        EXPECT_EQ(filesystem::path(c.text).filename(), c.name) << c.text;
    }
}

TEST(Path, JoinAlwaysInsertsSlash) {
    EXPECT_EQ((filesystem::path("m") / "w.bin").string(), "m/w.bin");
    // The join does not look at how the left side ends, hence the double slash here and the
    // absolute path from an empty left side. merge_path adds no separator at all.
    EXPECT_EQ((filesystem::path("m/") / "w.bin").string(), "m//w.bin");
    EXPECT_EQ((filesystem::path("") / "w.bin").string(), "/w.bin");
    EXPECT_EQ(PathUtil::merge_path("dir", "lib.so"), "dirlib.so");
    EXPECT_EQ(PathUtil::merge_path("dir/", "lib.so"), "dir/lib.so");
    EXPECT_EQ(PathUtil::to_string("x/y"), "x/y");
}

TEST(CreateDirectories, ReportsWhetherTheFinalDirectoryWasMade) {
    tovra_test::TempDir tmp;
    // False means only that no directory was made by this call; an existing one gives it too.
    EXPECT_FALSE(filesystem::create_directories(tmp.path()));
    EXPECT_FALSE(filesystem::create_directories(filesystem::path("")));
    EXPECT_TRUE(filesystem::create_directories(tmp / "x/y/z"));
    EXPECT_TRUE(isDirectory(tmp / "x") && isDirectory(tmp / "x/y") && isDirectory(tmp / "x/y/z"));
    // With a trailing separator the final mkdir finds the directory already made.
    EXPECT_FALSE(filesystem::create_directories(tmp / "x/w/"));
    EXPECT_TRUE(isDirectory(tmp / "x/w"));
}

TEST(RecursiveMkdir, AcceptsExistingComponentsAndRefusesFiles) {
    tovra_test::TempDir tmp;
    EXPECT_FALSE(PathUtil::recursive_mkdir(""));
    // Here an existing directory counts as success, unlike in create_directories. Doubled and
    // trailing slashes are accepted as well.
    EXPECT_TRUE(PathUtil::recursive_mkdir("/"));
    EXPECT_TRUE(PathUtil::recursive_mkdir(tmp / "q/r"));
    EXPECT_TRUE(isDirectory(tmp / "q/r"));
    EXPECT_TRUE(PathUtil::recursive_mkdir(tmp / "s//t/"));
    EXPECT_TRUE(isDirectory(tmp / "s/t"));
    tmp.write("file", "x");
    // "file" is a regular file, so nothing can be created below it.
    EXPECT_FALSE(PathUtil::recursive_mkdir(tmp / "file/sub"));
}

template <class F>
void expectFileError(F f, const char* message) {
    try {
        f();
        // Records the failure without throwing, so the catch below cannot swallow it. Exceptions
        // of another type leave the helper and fail the test.
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const TovraErrorFileAPI& e) {
        EXPECT_EQ(e.errorCode(), -2);
        EXPECT_STREQ(e.errorDetail(), message);
    }
}

TEST(FileUtil, OpensFilesAndRefusesDirectoriesAndMissingFiles) {
    tovra_test::TempDir tmp;
    FileUtil<std::string> missing(tmp / "missing");
    expectFileError([&] { missing.openRead(std::ios::binary); }, "Cannot open file.");
    FileUtil<std::string> dir(tmp.path());
    expectFileError([&] { dir.openRead(std::ios::binary); }, "Directory path was given.");
    expectFileError([&] { dir.openWrite(std::ios::binary); }, "Directory path was given.");
    expectFileError([&] { dir.open(std::ios::in); }, "Directory path was given.");
    FileUtil<std::string> fresh(tmp / "new");
    // Creates the file that the next line reads, so the order matters.
    EXPECT_TRUE(fresh.openWrite(std::ios::binary)->is_open());
    EXPECT_TRUE(fresh.openRead(std::ios::binary)->is_open());
    // A mode with neither in nor out opens nothing.
    expectFileError([&] { fresh.open(std::ios::binary); }, "Cannot open file.");
}

TEST(FileUtil, WriteAllThenReadAllKeepsEveryByte) {
    tovra_test::TempDir tmp;
    FileUtil<std::string> file(tmp / "data");
    std::string longer(100, 'z');
    file.writeAll(longer);
    // The explicit length is needed because the text holds zero bytes and would otherwise end
    // after "a". The line-end characters would expose a text-mode translation.
    std::string bytes("a\0b\0\0c\n\r", 8);
    file.writeAll(bytes);  // truncates the longer content
    EXPECT_EQ(*file.readAll(), bytes);
}

#ifdef _WIN32
// Wide paths reach the system unchanged, narrow ones are UTF-8.
TEST(FileUtil, WidePathsOpenThroughWideStreams) {
    tovra_test::TempDir tmp;
    const std::wstring folder = std::filesystem::u8path(tmp.path()).wstring();
    FileUtil<std::wstring> wide(folder + L"\\\u6a21\u578b.bin");
    std::string bytes("a\0b\r\n", 5);
    wide.writeAll(bytes);
    EXPECT_EQ(*wide.readAll(), bytes);
    // The same name in UTF-8: E6 A8 A1 is U+6A21 and E5 9E 8B is U+578B, so this opens the file
    // written through the wide path.
    FileUtil<std::string> narrow(tmp / "\xe6\xa8\xa1\xe5\x9e\x8b.bin");
    EXPECT_EQ(*narrow.readAll(), bytes);
    EXPECT_THROW(FileUtil<std::wstring>(folder).readAll(), tovra::Util::Exceptions::TovraErrorFileAPI);
}
#else
TEST(FileUtil, WidePathsAreUnimplemented) {
    FileUtil<std::wstring> wide(L"/tmp/x");
    std::string data = "x";
    auto expectUnimplemented = [](auto f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const TovraUnimplemented& e) {
            EXPECT_STREQ(e.errorDetail(), "Unimplemented.");
        }
    };
    // Each entry point has to refuse, including the two that open the file internally.
    expectUnimplemented([&] { wide.open(std::ios::in); });
    expectUnimplemented([&] { wide.openRead(std::ios::in); });
    expectUnimplemented([&] { wide.openWrite(std::ios::out); });
    expectUnimplemented([&] { wide.readAll(); });
    expectUnimplemented([&] { wide.writeAll(data); });
}
#endif

}  // namespace
