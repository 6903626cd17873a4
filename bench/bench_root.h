// A throw-away device root for a benchmark: the trace log, the results record
// and the files it flashes live there, FLASHWRIGHT_ROOT points at it, and it
// is removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class BenchRoot {
 public:
  // `name` begins the folder's name in the temporary folder.
  explicit BenchRoot(const std::string& name = "fwbench") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    std::filesystem::create_directories(path_ + "/My Documents");
    setenv("FLASHWRIGHT_ROOT", path_.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
