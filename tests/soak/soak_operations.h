// The soak's operations: one entry per thing a user does with money through the service. Each
// run makes its own random choices through the world's generator (wallets, amounts, coins, keys),
// sends its requests, waits for its task, and returns one line for the step log. An operation
// never asserts: a refusal or a failure under faults is allowed; only the money invariants checked
// after the step decide. A later operation (consolidate, join, legacy conversion, mail payments)
// is one more entry in the table.
#pragma once
#include <string>
#include <vector>

#include "soak/soak_world.h"

namespace soak {

struct Operation {
  const char* name;
  int weight;                     // how often it is picked, relative to the others
  bool restarts_itself;           // it may restart the service (never killed from outside then)
  std::string (*run)(World& w);   // one random instance; its log line
  // The named crash points its requests pass (a step may arm one before the operation runs).
  std::vector<std::string> crash_points;
  // The set of operations it joined: a seed found with an older set replays with that set, so
  // adding an operation never changes what a fixed seed's steps pick.
  int generation = 0;
};

// The newest set of operations (fresh seeds use it).
inline constexpr int kLatestGeneration = 1;

const std::vector<Operation>& operations();
// The entry named `name`, or null.
const Operation* operation_named(const std::string& name);
// A weighted random pick among the operations of the world's generation.
const Operation& pick_operation(World& w);

}  // namespace soak
