// The reply members naming coin files whose retirement from Bank failed, shared by the endpoints
// that take coins out of a wallet (export, locker put). Stateless; handler thread.
#pragma once
#include <string>
#include <vector>

#include "base/json_writer.h"

// "coins_quarantined" (files moved to Z/Errored instead) and, when some could be neither retired
// nor quarantined, "coins_not_retired"; nothing when both lists are empty.
void add_retire_lists(JsonBuilder& b, const std::vector<std::string>& quarantined,
                      const std::vector<std::string>& stranded);
