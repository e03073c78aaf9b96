// The broker library that the editor and the command tool load at their first broker port:
// what a failed load stands for, from the loader's own messages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "mosquitto_calls.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

// The loader's message when dlopen(name) fails; "" when it loads.
std::string LoaderMessage(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) {
    dlclose(library);
    return {};
  }
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

// A library not found is ENOENT (the editor's "brak biblioteki libmosquitto"); a file in
// its place that is no library for this machine is ENOEXEC.
TEST(MosquittoLoadTest, AMissingLibraryIsToldApartFromABrokenOne) {
  const std::string dir = MakeTestDir("rb-mosquitto-load");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/empty.so.1").close();
  std::ofstream(dir + "/text.so.1") << "not a library\n";
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"librb-no-such-broker-library.so.1", ENOENT},
      {dir + "/absent.so.1", ENOENT},
      {dir + "/empty.so.1", ENOEXEC},
      {dir + "/text.so.1", ENOEXEC},
  };
  for (const Case& c : cases) {
    const std::string message = LoaderMessage(c.name);
    SCOPED_TRACE(c.name + ": " + message);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(MosquittoLoadError(message), c.error);
  }
  RemoveTestDir(dir);
}

}  // namespace
}  // namespace rb
