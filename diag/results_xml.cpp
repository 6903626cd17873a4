// The results record: what a run found and why it failed, for an
// administrator or a management tool.
#include "results_xml.h"

#include <cstdio>
#include <cstring>

#include "trace_log.h"
#include "trace_log_internal.h"

namespace {

// Element tags by LogResult index; the last entry ends the table.
const char* const kResultsTags[] = {
    "KPX_Results", "Date", "Time", "ErrStr", "Dur", "Flash_Ver", "Firmware_Ver", "Serial_Num", "Hw_Cfg", nullptr,
};
constexpr int kResultsTagCount = static_cast<int>(sizeof(kResultsTags) / sizeof(kResultsTags[0]));

// The root end tag, written after every line and overwritten by the next.
const char kEndTag[] = "</KPX_Results>\r\n";
constexpr size_t kEndTagLength = sizeof(kEndTag) - 1;

// Writes a whole buffer; false when the write fails or comes up short.
bool WriteAll(plat::Handle file, const char* bytes, size_t length) {
  uint32_t written = 0;
  const bool ok = plat::Write(file, bytes, static_cast<uint32_t>(length), &written);
  return ok && written == length;
}

}  // namespace

const char* ResultsTag(int index) {
  if (index < 0 || index >= kResultsTagCount) return nullptr;
  return kResultsTags[index];
}

bool CResultsXml::Append(const char* line, size_t length) {
  // One write for the line and the end tag, so that the record is never
  // seen without its end tag.
  char buffer[kResultsLineMax + kEndTagLength + 1];
  if (length > kResultsLineMax) length = kResultsLineMax;
  memcpy(buffer, line, length);
  memcpy(buffer + length, kEndTag, kEndTagLength);
  if (plat::Seek(m_file, m_end, plat::SeekFrom::kBegin) && WriteAll(m_file, buffer, length + kEndTagLength)) {
    m_end += static_cast<int64_t>(length);
    return true;
  }
  // A write cut short (a full disk) may have overwritten the end tag with
  // part of the line: the end tag goes back where it was.
  EndAt(m_end);
  return false;
}

bool CResultsXml::EndAt(int64_t end) {
  const bool ok =
      plat::Seek(m_file, end, plat::SeekFrom::kBegin) && WriteAll(m_file, kEndTag, kEndTagLength) &&
      plat::SetEndOfFile(m_file);
  m_end = end;
  return ok;
}

int CResultsXml::Open() {
  if (m_file != plat::kNoHandle) return 1;  // open, or creation already failed
  if (m_end >= 0) return Reopen();
  // A failed creation leaves kInvalidHandle here, so the failure below is
  // reported once and later calls do not try again.
  m_file = plat::OpenFile(m_path, plat::kAccessRead | plat::kAccessWrite, plat::kShareNone,
                          plat::Disposition::kCreateAlways);
  if (m_file == plat::kNoHandle) return 0;
  m_openError = IsValid() ? 0 : plat::LastError();
  m_everOpened = m_everOpened || IsValid();

  char line[kResultsLineMax + 1];
  const int length = snprintf(line, sizeof(line), "<%s>\r\n", kResultsTags[RESULT_ROOT]);
  m_end = 0;
  if (!IsValid() || !Append(line, static_cast<size_t>(length))) {
    TraceMsg(true, ZONE_ERROR, "CResultsXml::Open.  Error writing start tag %s", line);
    return 0;
  }
  return 1;
}

int CResultsXml::Reopen() {
  // The record of this process was closed (after a failed upgrade, or
  // before a warm boot): later values go on before its end tag.
  m_file = plat::OpenFile(m_path, plat::kAccessRead | plat::kAccessWrite, plat::kShareNone,
                          plat::Disposition::kOpenAlways);
  m_openError = IsValid() ? 0 : plat::LastError();
  if (!IsValid()) {
    m_file = plat::kInvalidHandle;
    TraceMsg(true, ZONE_ERROR, "CResultsXml::Open - ERROR reopening %ls. win32err: 0x%x\r\n", m_path,
             static_cast<unsigned>(plat::LastError()));
    return 0;
  }
  uint64_t size = 0;
  if (!plat::FileSize(m_file, &size) || size < static_cast<uint64_t>(m_end) + kEndTagLength) {
    // Removed or cut meanwhile: the record starts again.
    plat::CloseHandle(m_file);
    m_file = plat::kNoHandle;
    m_end = -1;
    m_upgradeStart = -1;
    return Open();
  }
  if (!EndAt(m_end)) {
    // Its own words: the Close line is the system's, and tells another failure.
    TraceMsg(true, ZONE_ERROR,
             "CResultsXml::Open - ERROR putting the end tag back on reopening %ls. win32err: 0x%x\r\n", m_path,
             static_cast<unsigned>(plat::LastError()));
    return 0;
  }
  return 1;
}

int CResultsXml::Add(int index, const char* value) {
  const char* tag = ResultsTag(index);
  if (tag == nullptr) {
    TraceMsg(true, ZONE_ERROR, "CResultsXml::Add - ERROR no element for index %d\r\n", index);
    return 0;
  }
  if (m_file == plat::kNoHandle) Open();
  if (!IsValid()) return 1;  // broken record: values are dropped silently

  // "\t<" tag ">" value "</" tag ">\r\n": the value gets what the tags leave.
  const size_t overhead = 8 + 2 * strlen(tag);
  const size_t room = kResultsLineMax > overhead ? kResultsLineMax - overhead : 0;
  const int value_length = static_cast<int>(plat::Utf8CutLength(value, strlen(value), room));
  char line[kResultsLineMax + 1];
  const int length = snprintf(line, sizeof(line), "\t<%s>%.*s</%s>\r\n", tag, value_length, value, tag);
  if (!Append(line, static_cast<size_t>(length))) {
    TraceMsg(true, ZONE_ERROR, "CResultsXml::Add.  Error writing end tag %s", line);
    return 0;
  }
  return 1;
}

int CResultsXml::Close() {
  if (!IsValid()) return 1;
  // The end tag stands already; it is written once more, so that a record
  // that cannot take it is reported.
  int result = 1;
  if (!EndAt(m_end)) {
    TraceMsg(true, ZONE_ERROR, "CResultsXml::Close.  Error writing end tag");
    result = 0;
  }
  plat::CloseHandle(m_file);
  m_file = plat::kNoHandle;
  return result;
}

void CResultsXml::BeginUpgrade() {
  if (m_file == plat::kNoHandle) Open();
  if (!IsValid()) return;
  if (m_upgradeStart < 0) {
    m_upgradeStart = m_end;
    return;
  }
  if (!EndAt(m_upgradeStart)) TraceMsg(true, ZONE_ERROR, "CResultsXml::BeginUpgrade - ERROR cutting the record\r\n");
}

void CResultsXml::Abandon() {
  if (IsValid()) plat::CloseHandle(m_file);
  m_file = plat::kNoHandle;
  m_everOpened = false;
  m_openError = 0;
  m_end = -1;
  m_upgradeStart = -1;
}
