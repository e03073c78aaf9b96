// The main of every test program, and the one place where the state a test may leave
// behind is reset: before and after each test the break and the reporting opens' result
// are cleared, and each test runs under a fresh Program (no name, no command tail, no exit
// hooks). A test installs the console, clock, line, wait, data files, file calls and notice line
// it uses; one that ends with any of them still installed stops the run.
#include <gtest/gtest.h>

#include <memory>

#include "console/clock.h"
#include "console/console.h"
#include "console/data_files.h"
#include "console/installer.h"
#include "console/process.h"

namespace rb {

class Line;
class Wait;
class FileCalls;
struct NoticeLine;

namespace {

class ResetBetweenTests : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    ClearBreak();
    IoResultCode();
    program_ = std::make_unique<Program>();
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    program_.reset();
    ClearBreak();
    IoResultCode();
    LeftInstalled<Console>(test, "console");
    LeftInstalled<Clock>(test, "clock");
    LeftInstalled<Line>(test, "line");
    LeftInstalled<Wait>(test, "wait");
    LeftInstalled<FileCalls>(test, "file calls");
    LeftInstalled<DataFiles>(test, "data files");
    LeftInstalled<NoticeLine>(test, "notice line");
    LeftInstalled<KeyWaitWatch>(test, "key wait watch");
    LeftInstalled<Program>(test, "program");
  }

 private:
  template <typename Seam>
  static void LeftInstalled(const ::testing::TestInfo& test, const char* seam) {
    if (Installer<Seam>::Current() == nullptr) return;
    const std::string what = std::string(test.test_suite_name()) + "." + test.name() +
                             " left its " + seam + " installed";
    InternalError(what.c_str());
  }

  std::unique_ptr<Program> program_;
};

}  // namespace
}  // namespace rb

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new rb::ResetBetweenTests);
  return RUN_ALL_TESTS();
}
