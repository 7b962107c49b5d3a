// The shared library as an application sees it: the 22 functions of the module
// definition are exported, under the ordinals 10 to 220, and nothing of the
// library's own namespace leaks out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DefEntry {
    std::string name;
    int ordinal;
};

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
        entries.push_back({name, ordinal.size() > 1 && ordinal[0] == '@' ? std::stoi(ordinal.substr(1)) : -1});
    }
    return entries;
}

TEST(AudioExports, ModuleDefinitionNumbersTheExportsInTens) {
    const std::vector<DefEntry> entries = read_def();
    ASSERT_EQ(entries.size(), 22u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].ordinal, int(10 * (i + 1))) << entries[i].name;
        EXPECT_EQ(entries[i].name.rfind("tovraAudio", 0), 0u) << entries[i].name;
    }
    EXPECT_EQ(entries[0].name, "tovraAudioConvertPowerToDB");
    EXPECT_EQ(entries[1].name, "tovraAudioFFT");
    EXPECT_EQ(entries[11].name, "tovraAudioIFFT");
    EXPECT_EQ(entries[21].name, "tovraAudioGetNonSilentPos");
}

TEST(AudioExports, SharedLibraryExportsEveryFunction) {
    void* lib = dlopen(TOVRA_AUDIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const DefEntry& e : read_def()) {
        EXPECT_NE(dlsym(lib, e.name.c_str()), nullptr) << e.name;
    }
    // Internals and the exception classes stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN5tovra5audio8FftTable8instanceEv"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZTIN5tovra4Util10Exceptions14TovraExceptionE"), nullptr);

    using Fft = int (*)(float*, const float*, int);
    auto fft = reinterpret_cast<Fft>(dlsym(lib, "tovraAudioFFT"));
    ASSERT_NE(fft, nullptr);
    const float x[4] = {1, 1, 1, 1};
    float y[8];
    EXPECT_EQ(fft(y, x, 4), 0);
    EXPECT_EQ(y[0], 4.0f);
    EXPECT_EQ(fft(y, x, 0), -1);
    EXPECT_EQ(fft(nullptr, x, 4), -1);
    dlclose(lib);
}

}  // namespace
