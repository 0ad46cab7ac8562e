// The heal report as /api/health/fix shows it: each server's letters and the details cut at the
// limit.
#include "operations/heal.h"

#include <gtest/gtest.h>

#include "base/json_scan.h"
#include "services/fix.h"

namespace {

TEST(HealReport, HealReportLettersAndTruncation) {
  HealReport r;
  // 150 details, more than the report lists, so the JSON must cut them yet still give the full
  // total.
  r.details.resize(150);
  for (size_t k = 0; k < r.details.size(); ++k) {
    HealDetail& d = r.details[k];
    d.serial_number = static_cast<uint32_t>(k + 1);
    d.status = HEAL_HEALED;
    d.final_folder = "Bank";
    for (int i = 0; i < kServerCount; ++i) {
      // Twenty servers at 10 and the last five at 15; the expected strings below show these as A
      // and F, grouped five letters to a block.
      d.pown_before[i] = i < 20 ? 10 : 15;
      d.pown_after[i] = 10;
      d.ticket_results[i] = i < 20 ? TICKET_GOT : TICKET_NOT_ASKED;
      d.fix_results[i] = i < 20 ? HEAL_FIX_NOT_ATTEMPTED : HEAL_FIX_FIXED;
    }
  }
  r.processed = r.healed = 150;
  const std::string j = heal_report_json(r);
  std::string v;
  ASSERT_EQ(json_scan_member(j, "details_truncated", v), RC_OK);
  EXPECT_EQ(v, "true");
  ASSERT_EQ(json_scan_member(j, "details_total", v), RC_OK);
  EXPECT_EQ(v, "150");
  size_t details = 0;
  // Each emitted detail carries one serial_number key, so counting that key counts the details the
  // JSON kept.
  for (size_t p = j.find("\"serial_number\""); p != std::string::npos; p = j.find("\"serial_number\"", p + 1)) ++details;
  EXPECT_EQ(details, kHealDetailsLimit);
  EXPECT_NE(j.find("\"pown_before\":\"AAAAA AAAAA AAAAA AAAAA FFFFF\""), std::string::npos);
  EXPECT_NE(j.find("\"ticket_results\":\"TTTTT TTTTT TTTTT TTTTT -----\""), std::string::npos);
  EXPECT_NE(j.find("\"fix_results\":\"----- ----- ----- ----- AAAAA\""), std::string::npos);
  // The report built here is expected to carry no warning member at all.
  EXPECT_EQ(j.find("\"warning\""), std::string::npos);
}

}  // namespace
