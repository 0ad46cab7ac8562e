#include "api/retire_json.h"

void add_retire_lists(JsonBuilder& b, const std::vector<std::string>& quarantined,
                      const std::vector<std::string>& stranded) {
  // Coins already taken out whose retirement failed: never left spendable in Bank.
  if (quarantined.empty() && stranded.empty()) return;
  b.key("coins_quarantined");
  b.begin_array();
  for (const std::string& f : quarantined) b.element_string(f);
  b.end_array();
  if (!stranded.empty()) {
    b.key("coins_not_retired");
    b.begin_array();
    for (const std::string& f : stranded) b.element_string(f);
    b.end_array();
  }
}
