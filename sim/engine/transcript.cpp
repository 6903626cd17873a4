// The transcript of what crossed the simulated engine's line.
#include "transcript.h"

namespace sim {

Transcript::~Transcript() { Close(); }

bool Transcript::Open(const std::string& path) {
  // Closing first ends any earlier file and its open line; an empty path leaves file_ null, so
  // every later call does nothing.
  Close();
  if (path.empty()) return true;
  file_ = std::fopen(path.c_str(), "w");
  return file_ != nullptr;
}

void Transcript::Close() {
  if (file_ == nullptr) return;
  EndLine();
  std::fclose(file_);
  file_ = nullptr;
}

void Transcript::Bytes(char direction, const uint8_t* data, size_t n) {
  if (file_ == nullptr || n == 0) return;
  // Only a change of direction starts a new prefixed line: 'H' bytes 00 then 'E' byte 72 give "H>
  // 00" and "E> 72" on separate lines.
  if (direction != direction_) {
    EndLine();
    std::fprintf(file_, "%c>", direction);
    direction_ = direction;
  }
  for (size_t i = 0; i < n; ++i) std::fprintf(file_, " %02X", data[i]);
}

void Transcript::Line(const std::string& text) {
  if (file_ == nullptr) return;
  EndLine();
  std::fprintf(file_, "%s\n", text.c_str());
  std::fflush(file_);
}

void Transcript::Flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void Transcript::EndLine() {
  if (direction_ == 0) return;
  std::fputc('\n', file_);
  std::fflush(file_);
  // Clearing direction_ makes the next Bytes call write a prefix even for the same direction.
  direction_ = 0;
}

}  // namespace sim
