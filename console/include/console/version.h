// What every program prints for --version and how it prints its own usage: plain lines on
// standard output, a write that fails reported on standard error with a failure status.
#pragma once

#include <string>
#include <string_view>

namespace rb {

// "boardcmd (rateboard) 1.0.0", with " (git 6f49643a1b2c)" when built from a checkout.
std::string VersionText(std::string_view program);

// Writes text to standard output. 0 when all of it went out; otherwise one line
// "<program>: cannot write standard output: <OS words>" on standard error and the OS
// error number (low 8 bits, never 0) as the status to end with.
int WriteStandardOutput(std::string_view program, std::string_view text);

}  // namespace rb
