// Where the service is and how `zorbit` calls it. Discovery: --url, else the port in
// <data dir>/Client_Data/core.port (the data dir from --data-dir, else the folder of the zorbit
// program, as the service chooses its own), else 8080. A call sends one GET or POST with form
// parameters and the bearer token and returns the status and body, or that nothing answered.
// A client is used by one thread at a time.
#pragma once
#include <string>
#include <utility>
#include <vector>

using FormParams = std::vector<std::pair<std::string, std::string>>;

// The base URL ("http://127.0.0.1:8080", no trailing slash) from the options: `url` when given,
// else the port file under `data_dir` (or `program_dir` when data_dir is empty), else 8080.
std::string discover_base_url(const std::string& url, const std::string& data_dir, const std::string& program_dir);
// The folder of the running program (from /proc/self/exe), "." when unknown.
std::string program_folder();
// Percent-encodes everything but unreserved characters; form-encoded pairs joined with "&".
std::string form_encode(const FormParams& params);

struct CallResult {
  bool reached = false;  // false: the service could not be reached (nothing answered)
  int status = 0;        // HTTP status when reached
  std::string body;
  std::string failure;  // why it was not reached
};

class ServiceClient {
 public:
  ServiceClient(std::string base_url, std::string token) : base_(std::move(base_url)), token_(std::move(token)) {}
  // GET puts the parameters in the query string; POST sends them as a form body.
  CallResult call(const std::string& method, const std::string& path, const FormParams& params = {},
                  long timeout_ms = 0) const;
  const std::string& base_url() const { return base_; }

 private:
  std::string base_;
  std::string token_;
};
