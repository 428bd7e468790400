// Running another program to its end, as the month and the simulator's
// tests run idlewarden and pvesim: with exactly the environment given,
// standard input from /dev/null, standard output and standard error each
// into a file of their own, which are read back once it has exited.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace idlewarden::pvesim {

struct ProgramRun {
  int Status = -1;     // the exit status, -1 when the program did not exit
  std::string Log;     // its standard error
  std::string Output;  // its standard output
};

// argv[0] is the program's path. Fails only when it could not be started.
std::expected<ProgramRun, std::string> RunProgram(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& outputPath,
                                                  const std::string& logPath);

// The whole file as it stands; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace idlewarden::pvesim
