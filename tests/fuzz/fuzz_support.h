// What the fuzz targets share: a scratch folder of the process, which is also
// its device root (empty, so a trace line reaches no file), files written in
// it, and the check that stops the run on a departure from the model.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The fuzzer's bytes read as a script: each call takes the next byte, 0
// once they are used up.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_at < m_size; }
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Created on the first call under $TMPDIR (scripts/fuzz.sh gives each run a
// folder of its own and removes it afterwards).
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/flashwright-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("FLASHWRIGHT_ROOT", pattern.c_str(), 1);
    return pattern;
  }();
  return dir;
}

// Writes the bytes to <scratch>/<name>, replacing the file; returns its path.
inline std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

// The parser departed from the model: says how, and aborts, so that the
// fuzzer keeps the input.
[[noreturn]] inline void Departed(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void Departed(const char* file, int line, const char* format, ...) {
  std::fprintf(stderr, "%s:%d: the parser departs from the model: ", file, line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_EXPECT(condition, ...) \
  ((condition) ? static_cast<void>(0) : fuzz::Departed(__FILE__, __LINE__, __VA_ARGS__))
