// The broker library's calls, looked up in the library loaded at the first broker port.
#include "mosquitto_calls.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace rb {

namespace {

MosquittoCalls g_calls;
bool g_loaded = false;

}  // namespace

void InstallMosquittoCalls(const MosquittoCalls& calls) {
  g_calls = calls;
  g_loaded = true;
}

const MosquittoCalls& Mosquitto() {
  return g_calls;
}

int MosquittoLoadError(std::string_view loader_message) {
  // The loader names a library it did not find by the open's error.
  return loader_message.find(std::strerror(ENOENT)) != std::string_view::npos ? ENOENT : ENOEXEC;
}

int LoadMosquitto(std::string& why) {
  if (g_loaded) return 0;
  // Loaded once and kept for the program's life; a failed load is tried again at the next
  // connection (a library installed meanwhile is then found).
  void* library = dlopen(RB_MOSQUITTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    const std::string message = error != nullptr ? error : std::strerror(ENOENT);
    why = std::string("cannot load the broker library ") + RB_MOSQUITTO_LIBRARY +
          " (package libmosquitto1): " + message;
    return MosquittoLoadError(message);
  }
  MosquittoCalls calls;
  const char* missing = nullptr;
  // libssl and libcrypto come with the library: its dependencies answer the lookup too.
#define RB_MOSQUITTO_LOOK_UP(name)                                         \
  calls.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (calls.name == nullptr && missing == nullptr) missing = #name;
  RB_MOSQUITTO_CALLS(RB_MOSQUITTO_LOOK_UP)
#undef RB_MOSQUITTO_LOOK_UP
  if (missing != nullptr) {
    why = std::string("the broker library ") + RB_MOSQUITTO_LIBRARY + " lacks " + missing +
          " (a version this build does not know)";
    dlclose(library);
    return ENOEXEC;
  }
  InstallMosquittoCalls(calls);
  return 0;
}

}  // namespace rb
