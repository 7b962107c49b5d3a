// Main of the Vulkan test programs. With TOVRA_VULKAN_VALIDATION_LOGS set (by
// CTest, together with VK_INSTANCE_LAYERS), it gives the process a
// validation-layer settings file and log of its own, named after the test it
// runs, and fails the process when the log has any line at exit (messages of
// device and instance destruction come after the tests). It also keeps the
// Vulkan loader and Mesa's software driver mapped until the process ends, so
// that the leak check at exit attributes their own allocations to them (and
// the suppressions, which name these libraries, apply).
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string validationLog;

void failOnValidationMessages() {
    std::ifstream log(validationLog);
    std::string line, all;
    while (std::getline(log, line))
        if (!line.empty())
            all += line + "\n";
    if (all.empty())
        return;
    std::fprintf(stderr, "Validation layer messages (%s):\n%s", validationLog.c_str(), all.c_str());
    std::fflush(stderr);
    _exit(1);
}

void startValidationLog() {
    const char* folder = std::getenv("TOVRA_VULKAN_VALIDATION_LOGS");
    if (folder == nullptr || *folder == '\0')
        return;
    std::string name = GTEST_FLAG_GET(filter);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            c = '_';
    if (name.empty() || name == "_")
        name = "all_" + std::to_string(getpid());
    const std::string base = std::string(folder) + "/" + name;
    validationLog = base + ".log";
    std::ofstream(validationLog, std::ios::trunc);
    std::ofstream settings(base + ".settings", std::ios::trunc);
    // Hazards between command buffers of different submissions too: layers
    // sharing the context's scratch memory are ordered by the barriers they
    // record themselves.
    settings << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT,"
                "VALIDATION_CHECK_ENABLE_SYNCHRONIZATION_VALIDATION_QUEUE_SUBMIT\n"
             << "khronos_validation.report_flags = error,warn\n"
             << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << validationLog << "\n";
    settings.close();
    setenv("VK_LAYER_SETTINGS_PATH", (base + ".settings").c_str(), 1);
    std::atexit(failOnValidationMessages);
}

void keepDriverMapped() {
    for (const char* library : {"libvulkan.so.1", "libvulkan_lvp.so"})
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    keepDriverMapped();
    startValidationLog();
    return RUN_ALL_TESTS();
}
