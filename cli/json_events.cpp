// The --json events.
#include "json_events.h"

#include "json.h"

namespace cli {

namespace {

// An event's opening members: {"event":KIND[,"port":PORT]
JsonWriter Begin(const char* kind, const std::string& port) {
  // Every event opens with its kind, and with the port only when m_port is set (a run on several
  // ports). The caller appends its own members and closes the object.
  JsonWriter w;
  w.BeginObject().Key("event").String(kind);
  if (!port.empty()) w.Key("port").String(port);
  return w;
}

}  // namespace

void JsonEvents::Emit(const std::string& line) {
  // The lock keeps lines from threads sharing this writer whole and one after another. The flush
  // lets a script reading the stream see each event as soon as it is written.
  std::lock_guard<std::mutex> guard(m_lock);
  std::fputs((line + "\n").c_str(), m_out);
  std::fflush(m_out);
}

void JsonEvents::Start(const std::string& program, const std::string& engine, const std::string& port, uint32_t baud,
                       const std::string& image) {
  JsonWriter w = Begin("start", m_port);
  w.Key("time").String(HistoryTimeNow()).Key("program").String(program).Key("engine").String(engine);
  // In a run on one port m_port is empty, so Begin wrote no port. The start event then names the
  // run's port here, after its engine.
  if (m_port.empty()) w.Key("port").String(port);
  w.Key("baud").UInt(baud).Key("image").String(image).EndObject();
  Emit(w.text());
}

void JsonEvents::Phase(const std::string& text) {
  JsonWriter w = Begin("phase", m_port);
  w.Key("text").String(text).EndObject();
  Emit(w.text());
}

void JsonEvents::Progress(int32_t block, int32_t blocks, uint64_t bytesPerSecond, int64_t timeLeftMs) {
  JsonWriter w = Begin("progress", m_port);
  w.Key("block").Int(block).Key("blocks").Int(blocks).Key("bytes_per_second").UInt(bytesPerSecond);
  w.Key("time_left_s");
  // A negative time left is written as null. Otherwise milliseconds become seconds: 12345 ms is
  // handed to Double as 12.345.
  if (timeLeftMs >= 0) {
    w.Double(static_cast<double>(timeLeftMs) / 1000.0, 1);
  } else {
    w.Null();
  }
  w.EndObject();
  Emit(w.text());
}

void JsonEvents::Verdict(const std::string& mode, const std::string& verdict, int exitStatus,
                         const std::string& text) {
  JsonWriter w = Begin("verdict", m_port);
  w.Key("mode").String(mode).Key("verdict").String(verdict).Key("exit_status").Int(exitStatus);
  w.Key("text").String(text).EndObject();
  Emit(w.text());
}

void JsonEvents::ResultLine(const std::string& recordLine) {
  // The record's own members follow the event's; a record line always
  // opens with "{" and names its port itself.
  JsonWriter w;
  w.BeginObject().Key("event").String("result");
  std::string line = w.text();
  // The record's own '{' is dropped and the rest follows a comma, so {"schema":...} becomes
  // {"event":"result","schema":...}. A line of two characters or fewer, or one not opening with
  // '{', gives only {"event":"result"}.
  if (recordLine.size() > 2 && recordLine[0] == '{') {
    line += "," + recordLine.substr(1);
  } else {
    line += "}";
  }
  Emit(line);
}

}  // namespace cli
