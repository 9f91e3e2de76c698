#pragma once
// Loading a dynamic library and finding its exports, for the host program. Paths here are
// UTF-8 on both builds (bytes as they are on posix), as os/console.h gives command lines.
#include <cstdint>
#include <string>

#include "os/error.h"
#include "os/handle.h"

namespace os {

// Unloads a module that LoadModule loaded.
void UnloadModule(void* module);

using UniqueModule = UniqueAny<HandleTraits<void*, &UnloadModule, nullptr>>;

// Loads a module; an empty result with the last error set (126 when it cannot be loaded) and
// `reason` holding the loader's own words.
UniqueModule LoadModule(const std::string& path, std::string* reason = nullptr);

// An export by its undecorated name, or null with last error 127.
void* GetModuleExport(const UniqueModule& module, const char* name);

// The running program's own file, in UTF-8.
std::string ExecutablePath();

// The file name a module of this build has: "NAME.dll" on win32, "libNAME.so" on posix.
std::string ModuleFileName(const std::string& name);

}  // namespace os
