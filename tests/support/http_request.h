// A GET request to /api/test carrying the given parameters in order, for handler and parameter
// tests that call code directly instead of through a socket.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "http/http_types.h"

namespace testsupport {

inline HttpRequest request(const std::vector<std::pair<std::string, std::string>>& params) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/api/test";
  for (const auto& p : params) r.params.push_back(HttpParam{p.first, p.second});
  return r;
}

}  // namespace testsupport
