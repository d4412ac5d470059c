// Loading libmsgproxy.so at run time and taking its factory, as a trading host does.
#ifndef MSGPROXY_TOOLS_HOST_MODULE_LIBRARY_H_
#define MSGPROXY_TOOLS_HOST_MODULE_LIBRARY_H_

#include <memory>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {

inline constexpr const char* kModuleFileName = "libmsgproxy.so";
inline constexpr const char* kFactoryName = kMsgProxyFactoryName;

using FactoryFunction = MsgProxyFactoryFunction;

// The files tried when no --library is given, in order: libmsgproxy.so in the directory of
// `executable`, in its parent (a build tree: bin/ beside the library) and in ../lib (an
// installation). Empty when `executable` has no directory part.
std::vector<std::string> DefaultLibraryCandidates(const std::string& executable);

// The running program's path (/proc/self/exe), or "" when it cannot be read.
std::string SelfExecutablePath();

// A loaded module. Unloads it when destroyed: every front end it made must be deleted first.
class CModuleLibrary {
 public:
  enum class Failure { kNone, kLoad, kSymbol };

  // Loads `path` (RTLD_NOW) and finds the factory. With an empty `path` the first of
  // `candidates` that exists is loaded, and when none exists the plain file name through the
  // loader's search path. Returns null on failure, with `*failure` and a message in `*error`
  // that names the file and gives dlerror().
  static std::unique_ptr<CModuleLibrary> Open(const std::string& path,
                                              const std::vector<std::string>& candidates,
                                              Failure* failure, std::string* error);

  CModuleLibrary(const CModuleLibrary&) = delete;
  CModuleLibrary& operator=(const CModuleLibrary&) = delete;
  ~CModuleLibrary();

  // The file that was loaded (as it was given to dlopen).
  const std::string& path() const { return path_; }
  // The module's QelMsgProxyFactory; never null.
  FactoryFunction factory() const { return factory_; }

 private:
  CModuleLibrary(void* handle, std::string path, FactoryFunction factory);

  void* handle_;
  std::string path_;
  FactoryFunction factory_;
};

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_MODULE_LIBRARY_H_
