// A host that loads the module at run time instead of linking it: dlopen, the factory by its
// name, one front end through Init and Fini, then dlclose. Built against the header alone
// (msgproxy::headers, or pkg-config's Cflags); the module's file comes from the command line,
// else from the build (MSGPROXY_MODULE_PATH of the package, pkg-config's 'module' variable).
//
//   loading_host [MODULE_FILE]
#include <dlfcn.h>
#include <msgproxy/msgproxy.h>

#include <cstdio>

int main(int argc, char** argv) {
#ifdef MSGPROXY_EXAMPLE_MODULE
  const char* path = argc > 1 ? argv[1] : MSGPROXY_EXAMPLE_MODULE;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE_FILE\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
#endif
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto factory = reinterpret_cast<MsgProxyFactoryFunction>(dlsym(module, kMsgProxyFactoryName));
  IMsgProxy* proxy = factory != nullptr ? factory() : nullptr;
  const bool ready = proxy != nullptr && proxy->Init("msgproxy-log");
  if (ready) {
    std::printf("loaded %s: header %d.%d.%d, front end ready\n", path, MSGPROXY_VERSION_MAJOR,
                MSGPROXY_VERSION_MINOR, MSGPROXY_VERSION_PATCH);
    proxy->Fini();
  } else {
    std::fprintf(stderr, "%s: %s\n", path,
                 factory == nullptr ? "no factory" : "no front end, or Init failed");
  }
  delete proxy;  // every object of the module is gone before the module is unloaded
  dlclose(module);
  return ready ? 0 : 1;
}
