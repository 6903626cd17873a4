// A run's events for scripts (--json): one JSON object per line, each with
// its "event" ("start", "phase", "progress", "verdict", "result") and, in a run on
// several ports, its "port". Each line is written whole and flushed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "history.h"

namespace cli {

class JsonEvents {
 public:
  // port: given to every event ("" for a run on one port, whose start and
  // result events name it anyway).
  explicit JsonEvents(std::FILE* out, std::string port = "") : m_out(out), m_port(std::move(port)) {}

  void Start(const std::string& program, const std::string& engine, const std::string& port, uint32_t baud,
             const std::string& image);
  // A status text of the upgrade, as one line.
  void Phase(const std::string& text);
  // The image write: block `block` of `blocks`, the rate so far, and the
  // time left (negative: not steady yet, written as null).
  void Progress(int32_t block, int32_t blocks, uint64_t bytesPerSecond, int64_t timeLeftMs);
  // The end of a run that changes nothing and leaves no record (a check, a
  // dry run): its mode ("check", "dry-run"), its verdict ("passed",
  // "board not supported"; a dry run's action: "flash", "skip: current"),
  // its exit status and its closing line.
  void Verdict(const std::string& mode, const std::string& verdict, int exitStatus, const std::string& text);
  // The run's end: the history record's fields, from the record's line
  // (FormatHistoryLine), the very text the history was given.
  void ResultLine(const std::string& recordLine);

 private:
  void Emit(const std::string& line);

  std::FILE* m_out;
  std::string m_port;
  std::mutex m_lock;
};

}  // namespace cli
