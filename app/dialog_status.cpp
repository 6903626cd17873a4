// The protocol's status texts as the dialog shows them: the progress bar,
// the time left of the image write, the --json phase and progress events,
// and the status control.
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_dlg_parts.h"

namespace {

constexpr const char* kUpgradingPrefix = "Upgrading...\r\n\r\n";
constexpr const char kWritingBlock[] = "Writing block ";

}  // namespace

void CutAtCharBoundary(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return;
  text[capacity - 1] = '\0';
  size_t n = std::strlen(text);
  if (n == 0) return;
  // Walk back over continuation bytes to the lead byte of the last character
  // and drop that character if it lacks some of its bytes.
  size_t lead = n - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  const unsigned char c = static_cast<unsigned char>(text[lead]);
  size_t want = 1;
  if ((c & 0xE0) == 0xC0) want = 2;
  else if ((c & 0xF0) == 0xE0) want = 3;
  else if ((c & 0xF8) == 0xF0) want = 4;
  else if ((c & 0xC0) == 0x80) want = n - lead + 1;  // no lead byte at all: drop the stray bytes
  if (n - lead < want) text[lead] = '\0';
}
int CUpgradeDlg::StatusCallback(const char* text, uint32_t, uint32_t) {
  CUpgradeDlg* dialog = dlg::g_dialog.load();
  if (text == nullptr || std::strlen(text) > 128 || dialog == nullptr) return 0;
  dialog->OnStatusText(text);
  return 0;
}

void CUpgradeDlg::OnStatusText(const char* text) {
  if (m_workerView == nullptr) return;
  if (m_progressTotal == 0) m_progressTotal = static_cast<float>(KpxGetTotalBlocks());
  if (m_progressKnown && m_progressTotal != 0 && m_workerView->GetProgressPos() < 100) {
    const float share = static_cast<float>(KpxGetCurrentBlock()) / m_progressTotal * 100.0f;
    m_workerView->SetProgressPos(static_cast<int>(share));
  }
  // The image write: the time left once its pace is steady, after the
  // system's text where the status has room for it.
  std::string left;
  const bool writing = std::strncmp(text, kWritingBlock, sizeof(kWritingBlock) - 1) == 0;
  if (writing) {
    const int32_t done = KpxGetCurrentBlock();
    const int32_t total = KpxGetTotalBlocks();
    if (m_writeStartBlock < 0) {
      m_writeStartBlock = done;
      m_writeStartMs = plat::NowMs();
    }
    const uint64_t elapsedMs = plat::NowMs() - m_writeStartMs;
    const int64_t leftMs = write_time_left_ms(done, total, m_writeStartBlock, elapsedMs, m_options.baud);
    if (leftMs >= 0) {
      const int64_t seconds = (leftMs + 999) / 1000;
      char note[40];
      std::snprintf(note, sizeof(note), "%lld:%02lld left", static_cast<long long>(seconds / 60),
                    static_cast<long long>(seconds % 60));
      left = note;
    }
    const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 0;
    if (m_events != nullptr && percent != m_lastJsonPercent) {
      m_lastJsonPercent = percent;
      const int64_t bytes = int64_t{done - m_writeStartBlock} * FLASH_BLOCK_SIZE;
      const uint64_t rate = elapsedMs > 0 && bytes > 0 ? static_cast<uint64_t>(bytes * 1000 / elapsedMs) : 0;
      m_events->Progress(done, total, rate, leftMs);
    }
  } else if (m_events != nullptr) {
    m_events->Phase(text);
  }
  // The time left has a place of its own: the status is the system's text,
  // cut to the status buffer, never past it.
  if (writing) m_workerView->SetControlText(IDC_TIME_LEFT, plat::Widen(left).c_str());
  const char* prefix = m_upgrading.load() != 0 ? kUpgradingPrefix : "";
  std::snprintf(m_status, sizeof(m_status), "%s%s", prefix, text);
  CutAtCharBoundary(m_status, sizeof(m_status));
  wchar_t wide[kStatusBytes] = {};
  plat::NarrowToWide(m_status, -1, wide, static_cast<int>(kStatusBytes));
  wide[kStatusBytes - 1] = L'\0';
  SetStatus(wide);
}

void CUpgradeDlg::SetStatus(const wchar_t* text) {
  if (text == nullptr || !m_statusKnown || m_workerView == nullptr) {
    TraceMsg(false, ZONE_INFO, "SetStatus - Input invalid\r\n");
    return;
  }
  m_workerView->SetControlText(IDC_STATUS, text);
  m_workerView->Repaint();
}
