// Tests of the link detection with the engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

class LinkDetectTest : public EngineFixture {
 protected:
  // After link detection every exchange runs with the usual read timeout:
  // a receive on the (now silent) line takes exactly that long.
  void ExpectReadTimeoutRestored() {
    uint8_t byte = 0;
    const uint64_t start = NowMs();
    EXPECT_EQ(transport_rx_byte(&byte), 0);
    // The equality holds only if detection put back the usual read timeout; a leftover short
    // detection timeout would end this receive sooner.
    EXPECT_EQ(NowMs() - start, TRANSPORT_READ_TIMEOUT_MS);
  }

  // Each attempt traces one send of byte 0x0, so counting that line counts attempts.
  int Attempts() const { return trace_.Count("-> autodetect byte: 0x0, cnt: "); }
};

TEST_F(LinkDetectTest, AcceptsOnlyAnswersTheCatalogueGivesTheEngine) {
  struct Case {
    const char* engine;
    uint8_t answer;
    int result;
    int attempts;
    const char* match;  // the match line, or nullptr
  };
  // QA71 accepts 0x72 and 0x73, QE86 accepts 0x70 and QF27 accepts 0x72. An accepted answer ends
  // detection after one attempt. A refused answer is retried until all LINK_DETECT_ATTEMPTS are
  // spent and gives PROTO_LINK_FAILED.
  const Case cases[] = {
      {"QA71", 0x72, PROTO_SUCCESS, 1, "autodetect - found match scan: QA71, validrsp: 0x72\r\n"},
      {"QA71", 0x73, PROTO_SUCCESS, 1, "autodetect - found match scan: QA71, validrsp: 0x73\r\n"},
      {"QE86", 0x70, PROTO_SUCCESS, 1, "autodetect - found match scan: QE86, validrsp: 0x70\r\n"},
      {"QF27", 0x72, PROTO_SUCCESS, 1, "autodetect - found match scan: QF27, validrsp: 0x72\r\n"},
      {"QA71", 0x70, PROTO_LINK_FAILED, LINK_DETECT_ATTEMPTS, nullptr},
      {"QB32", 0x72, PROTO_LINK_FAILED, LINK_DETECT_ATTEMPTS, nullptr},
      {"QC53", 0x73, PROTO_LINK_FAILED, LINK_DETECT_ATTEMPTS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " answering " + std::to_string(c.answer));
    sim::EngineConfig config;
    config.model = c.engine;
    config.autodetect_rsp = c.answer;
    // Each case starts its own engine and stops it at the end, so the configured answer is the
    // only one heard.
    StartEngine(config);
    // Clearing the trace after the start keeps the counts to this detection's lines.
    trace_.Clear();
    EXPECT_EQ(data_rate_detect(c.engine), c.result);
    EXPECT_EQ(Attempts(), c.attempts);
    char answer_line[40];
    // %x prints the byte without padding, so 0x72 gives "\t<- autodetect: 0x72, dur: ". Every
    // answered attempt traces this line once.
    snprintf(answer_line, sizeof(answer_line), "\t<- autodetect: 0x%x, dur: ", c.answer);
    EXPECT_EQ(trace_.Count(answer_line), c.attempts);
    EXPECT_EQ(trace_.Count("autodetect - found match"), c.match ? 1 : 0);
    if (c.match) {
      EXPECT_EQ(trace_.Count(c.match), 1);
    }
    ExpectReadTimeoutRestored();
    // A refused answer is only traced.
    EXPECT_TRUE(ResultValues("ErrStr").empty());
    StopEngine();
  }
}

TEST_F(LinkDetectTest, TheLastAttemptDecides) {
  sim::EngineConfig config;
  config.autodetect_rsp = 0x70;  // not a QA71 answer
  // Attempts 2 through the last are made silent, so only the first attempt hears 0x70.
  for (int occurrence = 2; occurrence <= LINK_DETECT_ATTEMPTS; ++occurrence) {
    config.faults.push_back({sim::EngineStep::kAutodetect, sim::FaultKind::kSilence, 0, occurrence});
  }
  StartEngine(config);
  // The verdict follows the last attempt: its silence gives PROTO_FAILURE, not the
  // PROTO_LINK_FAILED that the earlier wrong answer would give.
  EXPECT_EQ(data_rate_detect("QA71"), PROTO_FAILURE);
  EXPECT_EQ(Attempts(), LINK_DETECT_ATTEMPTS);
  EXPECT_EQ(trace_.Count("\t<- autodetect: 0x70"), 1);
  ExpectReadTimeoutRestored();
}

TEST_F(LinkDetectTest, SilentEngineCostsSixShortReceives) {
  StartEngine(sim::EngineConfig{});
  engine_->SetDownloadMode(false);  // the boot code is not listening
  const uint64_t start = NowMs();
  EXPECT_EQ(data_rate_detect("QA71"), PROTO_FAILURE);
  // With no answer, each attempt waits the full LINK_DETECT_TIMEOUT_MS, so the whole detection
  // takes the attempt count times that timeout.
  EXPECT_EQ(NowMs() - start, uint64_t{LINK_DETECT_ATTEMPTS} * LINK_DETECT_TIMEOUT_MS);
  EXPECT_EQ(Attempts(), LINK_DETECT_ATTEMPTS);
  EXPECT_FALSE(trace_.Contains("<- autodetect"));
  ExpectReadTimeoutRestored();
  // Silence records no ErrStr result; only failed sends do.
  EXPECT_TRUE(ResultValues("ErrStr").empty());
}

TEST_F(LinkDetectTest, FailedSendsAreRecordedAndTheAttemptsGoOn) {
  // No port is held: every send fails.
  EXPECT_EQ(data_rate_detect("QA71"), PROTO_FAILURE);
  // The fixture opened no port here. A failed send does not end detection: every attempt is still
  // made.
  EXPECT_EQ(Attempts(), LINK_DETECT_ATTEMPTS);
  for (int attempt = 0; attempt < LINK_DETECT_ATTEMPTS; ++attempt) {
    EXPECT_EQ(trace_.Count("data_rate_detect - ERROR tx byte. cnt: " + std::to_string(attempt) + "\r\n"), 1);
  }
  // Each failed send records one "Autodetect ERROR" result.
  EXPECT_EQ(ResultValues("ErrStr"), std::vector<std::string>(LINK_DETECT_ATTEMPTS, "Autodetect ERROR"));
}

}  // namespace

// The last answer tells a wrong engine from a silent one.
TEST_F(LinkDetectTest, KeepsTheLastAnswerForTheCaller) {
  sim::EngineConfig config;
  config.autodetect_rsp = 0x70;
  StartEngine(config);
  EXPECT_EQ(data_rate_detect("QA71"), PROTO_LINK_FAILED);
  // link_detect_answer holds the byte heard by the last answered attempt, here the refused 0x70.
  EXPECT_EQ(link_detect_answer(), 0x70);
  engine_->SetDownloadMode(false);
  // A second detection on an engine that has gone silent resets the kept answer instead of
  // carrying 0x70 over.
  EXPECT_EQ(data_rate_detect("QA71"), PROTO_FAILURE);
  EXPECT_EQ(link_detect_answer(), -1) << "no attempt of this detection was answered";
}

TEST_F(LinkDetectTest, IdentifyTakesAnyAnswerAndClosesThePort) {
  sim::EngineConfig config;
  config.autodetect_rsp = 0x5A;  // no engine of the catalogue gives it
  StartEngine(config, /*open_transport=*/false);
  uint8_t answer = 0;
  // The fixture left the port closed, so identify opens it itself, and it accepts any answer byte,
  // writing it to answer.
  EXPECT_EQ(engine_identify(engine_->slave_path().c_str(), 115200, &answer, plat::kNoHandle), PROTO_SUCCESS);
  EXPECT_EQ(answer, 0x5A);
  // One answered attempt is enough for identify.
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(transport_tx_byte(0), 0) << "the port is closed again";
  // A null answer pointer gives PROTO_ARGUMENT_MISSING.
  EXPECT_EQ(engine_identify(engine_->slave_path().c_str(), 115200, nullptr, plat::kNoHandle), PROTO_ARGUMENT_MISSING);
}

TEST_F(LinkDetectTest, IdentifyOnASilentEngineFailsAfterSixShortReceives) {
  StartEngine(sim::EngineConfig{}, /*open_transport=*/false);
  engine_->SetDownloadMode(false);
  uint8_t answer = 0x99;
  const uint64_t start = NowMs();
  EXPECT_EQ(engine_identify(engine_->slave_path().c_str(), 115200, &answer, plat::kNoHandle), PROTO_FAILURE);
  // As with data_rate_detect, each silent attempt costs one full detection timeout.
  EXPECT_EQ(NowMs() - start, uint64_t{LINK_DETECT_ATTEMPTS} * LINK_DETECT_TIMEOUT_MS);
  EXPECT_EQ(answer, 0x99) << "no answer is made up";
  // A failed identify also leaves no kept answer.
  EXPECT_EQ(link_detect_answer(), -1);
}
