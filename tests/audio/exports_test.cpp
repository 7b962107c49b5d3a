// The shared library as an application sees it: the 22 functions of the module
// definition are exported, under the ordinals 10 to 220, and nothing else.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the module definition. An ordinal of -1 marks a row whose second word is missing or
// is not an @ with something after it; it can never equal a multiple of ten, so such a row fails
// the numbering test.
struct DefEntry {
    std::string name;
    int ordinal;
};

// Takes the first word of each line as a name, once a line starting with EXPORTS has been seen;
// blank lines and the lines before it are skipped. A file that cannot be opened gives an empty
// list, not an error, so the tests that compare whole sets first assert the size 22.
std::vector<DefEntry> read_def() {
    std::ifstream in(TOVRA_AUDIO_DEF);
    std::vector<DefEntry> entries;
    std::string line;
    bool exports = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, ordinal;
        if (!(words >> name)) continue;
        if (name == "EXPORTS") {
            exports = true;
            continue;
        }
        if (!exports) continue;
        words >> ordinal;
        // A row such as "tovraAudioFFT @20" gives the ordinal 20. If the second word is absent,
        // the extraction leaves the string empty and the size test selects -1.
        entries.push_back({name, ordinal.size() > 1 && ordinal[0] == '@' ? std::stoi(ordinal.substr(1)) : -1});
    }
    return entries;
}

TEST(AudioExports, ModuleDefinitionNumbersTheExportsInTens) {
    const std::vector<DefEntry> entries = read_def();
    ASSERT_EQ(entries.size(), 22u);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The order of the rows matters too: entry 0 must carry 10 and entry 21 must carry 220.
        EXPECT_EQ(entries[i].ordinal, int(10 * (i + 1))) << entries[i].name;
        // A search backwards from position 0 can match only at the start, so the result 0 means
        // that the name has the prefix.
        EXPECT_EQ(entries[i].name.rfind("tovraAudio", 0), 0u) << entries[i].name;
    }
    // These four names tie positions 0, 1, 11 and 21 to the ordinals 10, 20, 120 and 220. A
    // program that imports by number would reach another function if the rows were reordered.
    EXPECT_EQ(entries[0].name, "tovraAudioConvertPowerToDB");
    EXPECT_EQ(entries[1].name, "tovraAudioFFT");
    EXPECT_EQ(entries[11].name, "tovraAudioIFFT");
    EXPECT_EQ(entries[21].name, "tovraAudioGetNonSilentPos");
}

#ifdef _WIN32
// The DLL's export directory holds exactly the 22 functions, each under its
// ordinal of the module definition.
TEST(AudioExports, SharedLibraryExportsNothingElse) {
    HMODULE lib = LoadLibraryA(TOVRA_AUDIO_LIBRARY);
    ASSERT_NE(lib, nullptr) << GetLastError();
    const auto* base = reinterpret_cast<const unsigned char*>(lib);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // The module handle is the address at which the image is mapped, so the relative addresses in
    // the headers become pointers by adding base.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.Size, 0u);
    const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
    std::map<std::string, int> exported;
    // The name and ordinal arrays run in parallel. The ordinal array stores indexes counted from
    // zero, so dir->Base must be added: with a base of 10, index 10 is ordinal 20.
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
        exported[reinterpret_cast<const char*>(base + names[i])] = int(dir->Base + ordinals[i]);
    std::map<std::string, int> declared;
    for (const DefEntry& e : read_def()) declared[e.name] = e.ordinal;
    ASSERT_EQ(declared.size(), 22u);
    EXPECT_EQ(exported, declared);
    // MAKEINTRESOURCEA passes the number in place of a name pointer, so the two lookups go by
    // ordinal and by name and must reach the same address.
    for (const auto& [name, ordinal] : declared)
        EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(ordinal)), GetProcAddress(lib, name.c_str())) << name;
    FreeLibrary(lib);
}
#else
// The dynamic symbol table, read with nm, holds exactly the 22 functions: no
// template instance, type information or other internal leaks out.
TEST(AudioExports, SharedLibraryExportsNothingElse) {
    // Without --defined-only the symbols that the library imports would be listed as well and be
    // taken for exports.
    const std::string command = std::string(TOVRA_NM) + " -D --defined-only " + TOVRA_AUDIO_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::set<std::string> exported;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream words(line);
        std::string address, type, name;
        // A defined symbol is printed as address, type and name; a line with fewer than three
        // words is ignored.
        if (words >> address >> type >> name) exported.insert(name);
    }
    // popen starts a shell, so it succeeds even when nm cannot be run. That failure shows only in
    // the exit status returned here.
    ASSERT_EQ(pclose(pipe), 0) << command;
    std::set<std::string> declared;
    for (const DefEntry& e : read_def()) declared.insert(e.name);
    ASSERT_EQ(declared.size(), 22u);
    // The sets are compared in both directions, one name at a time, so that a failure says which
    // symbol is extra or absent.
    for (const std::string& name : exported) {
        EXPECT_EQ(declared.count(name), 1u) << "exported but not in the module definition: " << name;
    }
    for (const std::string& name : declared) {
        EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    }
}
#endif

#ifdef _WIN32
void* openLibrary(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* symbol(void* lib, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void closeLibrary(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
#else
// RTLD_NOW resolves undefined functions at load time, so an unresolved one fails here and not at a
// later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
// afterwards.
void* openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(void* lib, const char* name) { return dlsym(lib, name); }
void closeLibrary(void* lib) { dlclose(lib); }
#endif

TEST(AudioExports, SharedLibraryExportsEveryFunction) {
    void* lib = openLibrary(TOVRA_AUDIO_LIBRARY);
    ASSERT_NE(lib, nullptr) << TOVRA_AUDIO_LIBRARY;
    for (const DefEntry& e : read_def()) {
        EXPECT_NE(symbol(lib, e.name.c_str()), nullptr) << e.name;
    }
    // Internals and the exception classes stay hidden.
    EXPECT_EQ(symbol(lib, "_ZN5tovra5audio8FftTable8instanceEv"), nullptr);
    EXPECT_EQ(symbol(lib, "_ZTIN5tovra4Util10Exceptions14TovraExceptionE"), nullptr);

    using Fft = int (*)(float*, const float*, int);
    // The pointer is valid only while the library is loaded, so the calls come before
    // closeLibrary. Four real samples give four complex values, hence eight floats in y, and the
    // first is the sum 1 + 1 + 1 + 1 = 4. A zero length and a null destination return -1.
    auto fft = reinterpret_cast<Fft>(symbol(lib, "tovraAudioFFT"));
    ASSERT_NE(fft, nullptr);
    const float x[4] = {1, 1, 1, 1};
    float y[8];
    EXPECT_EQ(fft(y, x, 4), 0);
    EXPECT_EQ(y[0], 4.0f);
    EXPECT_EQ(fft(y, x, 0), -1);
    EXPECT_EQ(fft(nullptr, x, 4), -1);
    closeLibrary(lib);
}

}  // namespace
