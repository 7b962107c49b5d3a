// Entry point of tovra.dll (not of the static core): the module loader looks
// for back-end modules in the DLL's own folder.
#include <windows.h>

#include <string>

#include "platform/windows/module_dir.h"
#include "util/module/module_loader.h"

// No exception may leave the entry point, which runs under the loader lock:
// a failure is written to the debugger and refuses the attach.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    std::string error;
    if (tovra::platform::windows::attachModule(module, reason, tovra::Util::ModuleHelper::ModuleDir, error))
        return TRUE;
    OutputDebugStringA(error.c_str());
    return FALSE;
}
