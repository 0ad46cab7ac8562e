/*
 * Tests the text reports of runtime/log_reports: framed hex dumps of request and response bytes,
 * per-server tallies, a response-time chart, a summary box and the full request report. Most
 * checks search for exact lines, so spacing, padding and frame widths are part of what is tested.
 * The row helper builds an attempted ServerReportRow whose status name follows passed, and
 * server_results_box prints a ServerTally of the kind server_tally returns.
 */
#include "runtime/log_reports.h"

#include <gtest/gtest.h>

#include <string>

TEST(HexDump, FramedRowsOfSixteenAndCutAtThirtyTwo) {
  // Five printable bytes and two control bytes; the control bytes print as dots in the ASCII
  // column.
  std::string data = "Hello\x01\x7f";
  const std::string frame = "  +--------------------------------------------------+------------------+\n";
  // The short row pads the nine missing hex columns with three spaces each, plus one for the gap
  // between the two groups of eight.
  EXPECT_EQ(hex_dump_text(data.data(), data.size(), "REQUEST HEADER"),
            "\n  REQUEST HEADER (7 bytes):\n" + frame + "  | Offset  Hex Values                              | ASCII            |\n" +
                frame + "  | 0000    48 65 6C 6C 6F 01 7F " + std::string(9 * 3 + 1, ' ') + "| Hello..          |\n" +
                frame + "\n");

  std::string forty(40, 'z');
  // With no title the heading reads Data, and 40 bytes are cut to 32, so rows 0000 and 0010 appear
  // and 0020 does not.
  std::string text = hex_dump_text(forty.data(), forty.size(), nullptr);
  EXPECT_EQ(text.rfind("\n  Data (40 bytes, showing first 32):\n", 0), 0u) << text;
  // A full row puts one extra space between the eighth and ninth hex values.
  EXPECT_NE(text.find("  | 0010    7A 7A 7A 7A 7A 7A 7A 7A  7A 7A 7A 7A 7A 7A 7A 7A | zzzzzzzzzzzzzzzz |\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("| 0020"), std::string::npos) << "more than 32 bytes shown";
}

TEST(HexDump, HiddenBytesShowNeitherTheirValueNorTheirCharacter) {
  const std::string data = "ABCDEFGH";
  // Seven flags for eight bytes: the eighth byte has no flag and is shown, so a short mask hides
  // nothing past its end.
  const std::vector<bool> hidden = {false, true, true, false, false, false, true};  // the last flag missing
  const std::string text = hex_dump_text(data.data(), data.size(), "Masked", &hidden);
  // Hidden bytes print as ** in the hex column and * in the ASCII column.
  EXPECT_NE(text.find("| 0000    41 ** ** 44 45 46 ** 48 " + std::string(8 * 3 + 1, ' ') + "| A**DEF*H         |"),
            std::string::npos)
      << text;
}

namespace {
// status defaults to 250, and status_name follows passed alone, whatever status is given.
ServerReportRow row(bool answered, bool timed_out, bool passed, uint32_t ms, uint8_t status = 250) {
  ServerReportRow r;
  r.attempted = true;
  r.answered = answered;
  r.timed_out = timed_out;
  r.passed = passed;
  r.ms = ms;
  r.status = status;
  r.status_name = passed ? "Success" : "Refused";
  return r;
}
}  // namespace

TEST(ServerResults, TallyClassifiesEveryAttemptedServer) {
  // Time-outs count whether or not an answer came; an unanswered row that did not time out is an
  // error; a default row is not attempted and counts nowhere, giving 5 attempted.
  std::vector<ServerReportRow> rows = {row(true, false, true, 10),  row(true, false, false, 12),
                                       row(false, true, false, 0),  row(true, true, false, 3000),  // time-out status
                                       row(false, false, false, 0), ServerReportRow{}};            // not attempted
  ServerTally t = server_tally(rows);
  EXPECT_EQ(t.attempted, 5);
  EXPECT_EQ(t.passed, 1);
  EXPECT_EQ(t.rejected, 1);
  EXPECT_EQ(t.timeouts, 2);
  EXPECT_EQ(t.errors, 1);
}

TEST(ServerResults, ChartScalesBarsAndMarksOutliers) {
  std::vector<ServerReportRow> rows = {row(true, false, true, 100), row(true, false, true, 100),
                                       row(true, false, true, 1000), row(false, true, false, 0)};
  // Avg 400 is the mean of the three valid times, 1200 / 3; the timed-out server is drawn with the
  // timeout value passed here in place of a bar.
  std::string chart = server_results_chart("Echo", rows, 2000, "2026-12-11 12:00:00");
  EXPECT_NE(chart.find("[2026-12-11 12:00:00] Echo Server Response Times (ms)\n"), std::string::npos) << chart;
  // 100 ms gets five marks, a tenth of the 50 marks for the 1000 ms maximum, so bars scale to the
  // largest valid time.
  EXPECT_NE(chart.find("  | S00 ##### 100 ms\n"), std::string::npos) << chart;
  EXPECT_NE(chart.find("  | S02 " + std::string(50, '!') + " 1000 ms (OUTLIER)\n"), std::string::npos) << chart;
  EXPECT_NE(chart.find("  | S03 [TIMEOUT/ERROR] 2000 ms\n"), std::string::npos) << chart;
  EXPECT_NE(chart.find("  Min: 100 ms  |  Max: 1000 ms  |  Avg: 400 ms  |  Valid: 3/4  |  Total: 2000 ms\n"),
            std::string::npos)
      << chart;

  std::vector<ServerReportRow> none = {row(false, true, false, 0)};
  // With no valid time the chart is one line carrying the attempted count.
  EXPECT_EQ(server_results_chart("Echo", none, 5, "t"), "\n[Echo] No valid responses for timing chart (1 attempted)\n");
}

TEST(ServerResults, BoxCountsRejectionsAndErrorsTogether) {
  ServerTally t;
  t.attempted = 25;
  t.passed = 20;
  t.rejected = 2;
  t.errors = 1;
  t.timeouts = 2;
  std::string b = server_results_box(t);
  // Errors shows rejected plus errors, 2 + 1 = 3; time-outs are not added into it.
  EXPECT_NE(b.find("| Ready:                                                             20 |\n"), std::string::npos) << b;
  EXPECT_NE(b.find("| Errors:                                                             3 |\n"), std::string::npos) << b;
  EXPECT_NE(b.find("| Total Servers:                                                     25 |\n"), std::string::npos) << b;
}

TEST(RequestReport, ConsensusNeedsThirteenReadyServers) {
  RequestReport r;
  r.name = "Echo";
  r.id = "Dec-11-26_12-00-00-pm-abcd";
  r.timeout_ms = 3000;
  r.duration_s = 0.25;
  // Rows 0 to 12 pass, 13 and 14 have network errors, 20 to 24 time out, 15 becomes an answered
  // invalid status below, and 16 to 19 stay unanswered.
  for (int i = 0; i < 25; ++i) {
    RequestReportRow row;
    row.answered = i < 13;
    row.passed = i < 13;
    row.timed_out = i >= 20;
    row.network_error = i >= 13 && i < 15;
    row.status = i < 13 ? 250 : 0;
    row.ms = 40;
    row.request_header = {0x01, 0x02};
    r.rows.push_back(row);
  }
  r.rows[15].answered = true;
  r.rows[15].status = 198;
  r.rows[15].status_name = "Invalid";
  std::string text = request_report_text(r, "2026-12-11 12:00:00");
  EXPECT_NE(text.find("TASK: Echo Request\nID: Dec-11-26_12-00-00-pm-abcd | Time: 2026-12-11 12:00:00\n"),
            std::string::npos);
  EXPECT_NE(text.find("    * Encryption: None\n    * Transport: TCP\n    * Mode: Parallel\n    * Timeout: 3000 ms\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("  | R13 [NETWORK ERROR]\n"), std::string::npos);
  // The status prints in decimal and hex, 198 being 0xC6, followed by its name.
  EXPECT_NE(text.find("  | R15 [ERROR] status=198 (0xC6, Invalid)\n"), std::string::npos);
  EXPECT_NE(text.find("  | R20 [TIMEOUT] 40 ms\n"), std::string::npos);
  EXPECT_NE(text.find("  [KOVRA  0] OK status=250 (0xFA) 40 ms\n"), std::string::npos);
  // 13 of 25 is 52.0 percent; thirteen ready servers is enough for consensus.
  EXPECT_NE(text.find("  Results: 13/25 ready (52.0%)  |  Consensus: Yes\n  Duration: 0.250 s\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("REQUEST HEADER (2 bytes)"), std::string::npos);
  // Rows carry a request header but no response bytes.
  EXPECT_NE(text.find("  RESPONSE: (no response received)\n\n"), std::string::npos);

  // One passing row turned into a failure leaves 12 ready, below the threshold.
  r.rows[0].passed = false;
  r.rows[0].status = 200;
  EXPECT_NE(request_report_text(r, "t").find("Consensus: No\n"), std::string::npos);
}
