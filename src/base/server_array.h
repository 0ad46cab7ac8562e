// The size of the server array and the agreement that makes a step succeed: the one definition
// every layer reads (coin files, the wire, the configuration ranges, the simulator).
#pragma once

constexpr int kServerCount = 25;
constexpr int kQuorum = 13;  // agreeing servers that make a coin authentic or a step succeed
