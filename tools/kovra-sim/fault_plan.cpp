/*
 * Keeps the fault rules in one list behind one mutex and maps each fault kind to the word that
 * names it. Rules are matched in the order they were added. take() picks the first live match,
 * spends one of its uses and hands back a copy, so the caller reads the rule without holding the
 * lock.
 */
#include "fault_plan.h"

#include <algorithm>

namespace {
struct KindName {
  FaultKind kind;
  const char* name;
};
// This one table serves both parse_fault_kind and fault_kind_name, so a name and its kind stay
// paired; a kind left out here prints as "?" and cannot be parsed.
constexpr KindName kKinds[] = {
    {FaultKind::kDown, "down"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kDropReply, "drop"},
    {FaultKind::kRefuse, "refuse"},
    {FaultKind::kForceStatus, "status"},
    {FaultKind::kBadEcho, "bad-echo"},
    {FaultKind::kCorruptBody, "corrupt-body"},
    {FaultKind::kWrongLength, "wrong-length"},
    {FaultKind::kCloseAfterHeader, "close-after-header"},
    {FaultKind::kReply, "reply"},
};
}  // namespace

bool parse_fault_kind(const std::string& text, FaultKind* kind) {
  for (const KindName& k : kKinds)
    if (text == k.name) {
      *kind = k.kind;
      return true;
    }
  return false;
}

const char* fault_kind_name(FaultKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

int FaultPlan::add(FaultRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any id or hit count already in the incoming rule is overwritten, so a rule copied from rules()
  // and added back gets a fresh id.
  rule.id = next_id_++;
  rule.hits = 0;
  rules_.push_back(rule);
  return rule.id;
}

bool FaultPlan::remove(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [id](const FaultRule& r) { return r.id == id; });
  if (it == rules_.end()) return false;
  rules_.erase(it);
  return true;
}

void FaultPlan::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

std::vector<FaultRule> FaultPlan::rules() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_;
}

bool FaultPlan::take(int server, uint8_t group, uint8_t command, FaultRule* applied) {
  std::lock_guard<std::mutex> lock(mu_);
  for (FaultRule& r : rules_) {
    if (r.remaining == 0) continue;
    if (!r.servers.empty() && std::find(r.servers.begin(), r.servers.end(), server) == r.servers.end()) continue;
    if (r.group >= 0 && r.group != group) continue;
    if (r.command >= 0 && r.command != command) continue;
    // A limited rule spends one use. The value -1 is never decremented, so an unlimited rule never
    // reaches the remaining == 0 skip above. The copy put into `applied` already counts this hit.
    if (r.remaining > 0) --r.remaining;
    ++r.hits;
    if (applied) *applied = r;
    return true;
  }
  return false;
}
