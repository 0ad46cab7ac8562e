/*
 * Finds the local service's base URL and sends it one HTTP request through libcurl.
 * discover_base_url takes an explicit URL first, then the port file under the data root (or under
 * the program folder from program_folder), then 8080. ServiceClient::call joins that base with the
 * path, form-encodes the parameters into the query string or a POST body, and adds the bearer
 * token. Its CallResult keeps any HTTP reply, with status and body, apart from a transfer that
 * failed. Each call makes its own curl handle and frees it before returning.
 */
#include "service_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

namespace {

// libcurl write callback: it appends each chunk to the string given through CURLOPT_WRITEDATA, and
// returning the full size tells curl the chunk was taken.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The port the service wrote for this data root, 0 when there is none that reads as a port.
int port_from_file(const std::string& data_dir) {
  std::ifstream in(data_dir + "/Client_Data/core.port");
  if (!in) return 0;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Five digits at most keeps stoi in range; a value such as "70000" passes this test and is
  // rejected below, and "0" also yields 0.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(text);
  return port > 0 && port < 65536 ? port : 0;
}

}  // namespace

std::string program_folder() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/usr/bin/zorbit" gives "/usr/bin"; "/zorbit" has its slash at index 0 and gives "/".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string discover_base_url(const std::string& url, const std::string& data_dir, const std::string& program_dir) {
  if (!url.empty()) {
    std::string u = url.find("://") == std::string::npos ? "http://" + url : url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  // A port of 0, from a missing or unreadable file, falls back to 8080.
  const int port = port_from_file(data_dir.empty() ? program_dir : data_dir);
  return "http://127.0.0.1:" + std::to_string(port ? port : 8080);
}

std::string form_encode(const FormParams& params) {
  static const char* hex = "0123456789ABCDEF";
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      // A space becomes "%20", not "+": "a b&c" encodes as "a%20b%26c".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += '&';
    out += enc(p.first) + "=" + enc(p.second);
  }
  return out;
}

CallResult ServiceClient::call(const std::string& method, const std::string& path, const FormParams& params,
                               long timeout_ms) const {
  CallResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.failure = "cannot start the HTTP client";
    return r;
  }
  const std::string form = form_encode(params);
  // A path without a leading slash gets one: "api/x" becomes base + "/api/x".
  std::string target = base_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  const bool post = method == "POST";
  if (!post && !form.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + form;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // A timeout of 0 or below leaves the transfer without a time limit; connecting is still capped
  // at 5 s.
  if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // The service is always local: a proxy from the environment must not be asked.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so `form` must outlive curl_easy_perform, which it does as
    // a local of this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  } else if (method != "GET") {
    // Other verbs are sent by name, with their parameters in the query string.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  struct curl_slist* headers = nullptr;
  if (!token_.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  // Any HTTP status, 4xx and 5xx included, counts as reached; only a transport error fills
  // `failure`.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.reached = true;
    r.status = static_cast<int>(status);
  } else {
    r.failure = curl_easy_strerror(rc);
  }
  // The header list is freed only after the transfer, since curl reads it during perform.
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}
