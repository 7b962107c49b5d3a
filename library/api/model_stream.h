// What the description and weight openers share: the default file
// callbacks, the checks of a callback record, the key and encrypted flag of
// a model stream, and the whole-file read of the remote path.
#pragma once

#include <functional>
#include <istream>
#include <ostream>

#include "api/tovra.h"
#include "api/entry_protocol.h"
#include "api/tovra_network.h"

// The default callbacks of the path-taking openers, over the C file
// functions (the contracts of the callback record).
void* tovra_default_callback_fopen_a(const void* fopen_args);
void* tovra_default_callback_fopen_w(const void* fopen_args);
int tovra_default_callback_fseek(void* file, long long offset);
long long tovra_default_callback_ftell(void* file);
int tovra_default_callback_fread(void* buffer, long long size, void* file);
long long tovra_default_callback_fsize(void* file);
int tovra_default_callback_fclose(void* file);

namespace tovra {
namespace Util {
class UserFileInputStream;
}
namespace capi {

// The six C-file callbacks of the path-taking openers.
_tovraFileCallback defaultFileCallbacks();

// Argument text of the callback openers.
inline auto callbackArgs(const void* fopenArgs, int callbackVersion) {
    return [=](std::ostream& os) { os << "fopen_args:" << ptr(fopenArgs) << " callback_version:" << callbackVersion; };
}

#ifdef _WIN32
// The same callbacks with the wide open.
_tovraFileCallback wideFileCallbacks();
#else
// The wide-path openers: no wide paths on this platform.
int refuseWidePath(TOVRANetwork* net, const char* name, const wchar_t* path);
#endif

bool hasEveryCallback(const _tovraFileCallback& callback);
// Version 1 is the only record version.
void checkCallbackVersion(int version);

// Refuses the handle's key, when it has one and it is not a valid key
// ("Invalid encrypt key."), before anything else is looked at.
void checkKey(TOVRANetwork* net);
// Gives the handle's key, when it has one, to the stream's decrypting buffer;
// must come before the stream is opened.
void applyKey(TOVRANetwork* net, std::istream& stream);
// Notes on the handle that the opened stream is an encrypted container.
void noteEncrypted(TOVRANetwork* net, std::istream& stream);

// Opens the stream and reads all of it into memory for a remote node, then
// hands it to send(buffer, size). -2 when the file cannot be opened; a file of
// 4 GiB or more does not fit the module's 32-bit size and is refused (-1).
int sendWholeFile(Util::UserFileInputStream& stream, const void* fopenArgs,
                  const std::function<int(const void*, unsigned)>& send);

}  // namespace capi
}  // namespace tovra
