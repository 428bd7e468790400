// Test support: a fresh directory that is removed with everything in it, and
// small shell programs written into it to stand in for the real tools.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace idlewarden::base {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "idlewarden-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }

  // Writes `content` to the file `name` in the directory; returns its path.
  std::string WriteFile(std::string_view name, std::string_view content) const {
    std::string file = path + "/" + std::string(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // Writes an executable /bin/sh script with `body`; returns its path.
  std::string WriteProgram(std::string_view name, std::string_view body) const {
    std::string file = WriteFile(name, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

 private:
  std::string path;
};

}  // namespace idlewarden::base
