#pragma once
/// Runs a program to completion with empty standard input and captures its
/// standard output and standard error.

#include <string>
#include <vector>

#include "common/io_error.hpp"

namespace tarvick::vorrel {

struct ProgramOutput {
  int wait_status = 0;  ///< as reported by waitpid
  std::string standard_output;
  std::string standard_error;
};

/// Starts `program` (searched on PATH when it has no slash) with `arguments`
/// and waits for it. An error when it cannot be started.
IoResult<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tarvick::vorrel
