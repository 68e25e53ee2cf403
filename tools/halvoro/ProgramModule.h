#pragma once
// Modules the program loads only for the command that needs them (the web page, the demo), so
// that `halvoro up` maps neither an HTTP library nor the server. They sit beside the platform
// library, in the package folder.
#include <string>

namespace halvoro {

// The entry point `entryName` of the module `fileName` (loaded once, kept until the process ends:
// its objects' destructors may still run at exit), or nullptr with `error` saying why.
void* LoadProgramModule(const char* fileName, const char* entryName, std::string& error);

}  // namespace halvoro
