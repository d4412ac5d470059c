/*
 * Finds the module's shared library, loads it and looks up its factory function. Open uses the
 * given path, else the first existing candidate, else the bare file name; an object is created
 * only once both the load and the lookup have succeeded, and it then owns the handle until its
 * destructor closes it.
 */
#include "host/module_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

namespace msgproxy::host {
namespace {

std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

std::vector<std::string> DefaultLibraryCandidates(const std::string& executable) {
  // For /opt/x/bin/host this tries /opt/x/bin, then /opt/x, then /opt/x/lib.
  std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  if (directory.empty()) return {};
  return {(directory / kModuleFileName).string(),
          (directory.parent_path() / kModuleFileName).string(),
          (directory.parent_path() / "lib" / kModuleFileName).string()};
}

std::string SelfExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::string();
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buffer, static_cast<size_t>(length));
}

std::unique_ptr<CModuleLibrary> CModuleLibrary::Open(const std::string& path,
                                                     const std::vector<std::string>& candidates,
                                                     Failure* failure, std::string* error) {
  std::string chosen = path;
  std::string searched;
  if (chosen.empty()) {
    for (const std::string& candidate : candidates) {
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored)) {
        chosen = candidate;
        break;
      }
      searched += (searched.empty() ? "" : ", ") + candidate;
    }
    // A name without a slash makes dlopen use the loader's search path.
    if (chosen.empty()) chosen = kModuleFileName;
  }
  // Clears any older error, so that a message read below belongs to this call.
  dlerror();
  void* handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *failure = Failure::kLoad;
    *error = "cannot load the module library '" + chosen + "': " + LastDlError();
    if (!searched.empty()) *error += " (not found either: " + searched + ")";
    *error += "; give its path with --library PATH";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, kFactoryName);
  if (!symbol) {
    // Copied before dlclose, which may replace the pending dlerror text.
    std::string reason = LastDlError();
    dlclose(handle);
    *failure = Failure::kSymbol;
    *error = "the library '" + chosen + "' has no " + kFactoryName + ": " + reason +
             "; is it the msgproxy module?";
    return nullptr;
  }
  *failure = Failure::kNone;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CModuleLibrary>(
      new CModuleLibrary(handle, chosen, reinterpret_cast<FactoryFunction>(symbol)));
}

CModuleLibrary::CModuleLibrary(void* handle, std::string path, FactoryFunction factory)
    : handle_(handle), path_(std::move(path)), factory_(factory) {}

CModuleLibrary::~CModuleLibrary() { dlclose(handle_); }

}  // namespace msgproxy::host
