/*
 * Turns the results of the echo, version and count commands into HTTP replies. Each handler runs
 * its command into a heap-held result. When the command fails, it answers 500 with the command's
 * ResultCode. Otherwise it writes the result through the matching reply function. Version and
 * count share run_diagnostic_endpoint and the head and tail helpers, so their replies open and
 * close with the same members. Only the echo reads request parameters, may write a request report,
 * and records its outcome with echo_health_record before replying.
 */
#include "api/kovra_endpoints.h"

#include <memory>

#include "base/amount.h"
#include "http/params.h"
#include "http/reply.h"
#include "net/transport.h"
#include "operations/echo_worker.h"
#include "runtime/log.h"
#include "runtime/log_reports.h"
#include "runtime/timing_policy.h"

namespace {

// Count replies report this as total_kovras, however many servers actually answered.
constexpr int kServers = kovra::kServerCount;
constexpr int kEchoMinTimeoutMs = 100;
constexpr int kEchoMaxTimeoutMs = 120000;

// Copies one echo result into a RequestReport, one row per server. A server that neither responded
// nor timed out is a network error, and passing means only having responded. Here responded
// outranks timed out, so a server with both flags is named Success. The duration is converted from
// milliseconds, so 2500 ms becomes 2.5 s.
void write_debug_report(const EchoResult& r) {
  RequestReport report;
  report.name = "Echo";
  report.id = r.request_id;
  report.encrypted = r.encryption;
  report.tcp = rest_transport_choice(r.api_transport) == TRANSPORT_TCP;
  report.parallel = r.parallel;
  report.timeout_ms = r.timeout_ms;
  report.duration_s = r.total_ms / 1000.0;
  for (const EchoServer& s : r.servers) {
    RequestReportRow row;
    row.answered = s.responded;
    row.timed_out = s.timed_out;
    row.network_error = !s.responded && !s.timed_out;
    row.passed = s.responded;
    row.status = s.status;
    row.ms = s.elapsed_ms;
    row.status_name = s.responded ? "Success" : (s.timed_out ? "Timed Out" : "Network Error");
    report.rows.push_back(std::move(row));
  }
  request_report(report);
}

// The members version and count replies open with.
template <class Result>
void diagnostic_reply_head(JsonBuilder& json, const char* command, const Result& r) {
  json.member_string("command", command);
  // True once at least kQuorum servers succeeded; comparing against kQuorum - 1 is the same as
  // success >= kQuorum.
  json.member_bool("success", r.success > kovra::kQuorum - 1);
  json.member_string("request_id", r.request_id);
}

// The members version and count replies close with.
template <class Result>
void diagnostic_reply_tail(JsonBuilder& json, const Result& r) {
  json.member_int64("total_time_ms", r.total_ms);
  json.member_int("timeout_count", r.timeout);
  json.member_int("error_count", r.error);
  json.member_int("skipped_count", r.skipped);
}

// Version and count take no parameters: run the command, then reply with its outcome or failure.
template <class Result>
void run_diagnostic_endpoint(HttpResponse& resp, ResultCode (*command)(Result*),
                             void (*reply)(JsonBuilder&, const Result&), const char* failure) {
  auto r = std::make_unique<Result>();
  ResultCode rc = command(r.get());
  // On failure none of the result is written; the reply carries only the failure text and the
  // code.
  if (rc != RC_OK) {
    reply_error_code(resp, 500, failure, rc);
    return;
  }
  JsonBuilder json;
  reply(json, *r);
  reply_json(resp, json);
}

}  // namespace

const char* echo_status_text(const EchoServer& s) {
  // The time-out flag is checked first, so a server with both the time-out and responded flags
  // reads Timed Out here.
  if (s.timed_out) return "Timed Out";
  if (s.responded) return "Ready";
  return "Network Error";
}

const char* version_status_text(const VersionServer& s) {
  // Skipped outranks every other flag. A server that is not ok counts as a timeout only when its
  // own time-out flag is set.
  if (s.skipped) return "skipped";
  if (s.ok) return "success";
  return s.timed_out ? "timeout" : "error";
}

void echo_reply(JsonBuilder& json, const EchoResult& r) {
  json.begin_object();
  json.member_string("command", "echo");
  json.key("kovras");
  json.begin_array();
  for (const EchoServer& s : r.servers) {
    json.begin_object();
    json.member_int("index", s.id);
    json.member_string("status", echo_status_text(s));
    json.member_int64("latency_ms", s.elapsed_ms);
    json.end_object();
  }
  json.end_array();
  json.member_int("total_available", r.available);
  json.member_int("total_timeout", r.timeout);
  json.member_int("total_error", r.error);
  json.member_bool("array_usable", r.available > kovra::kQuorum - 1);
  json.member_int64("total_time_ms", r.total_ms);
  json.member_string("request_id", r.request_id);
  json.end_object();
}

void version_reply(JsonBuilder& json, const VersionResult& r) {
  json.begin_object();
  diagnostic_reply_head(json, "kovra_version", r);
  json.member_int("pass_count", r.success);
  json.key("kovra_versions");
  json.begin_array();
  for (const VersionServer& s : r.servers) {
    json.begin_object();
    json.member_int("kovra_id", s.id);
    json.member_string("status", version_status_text(s));
    // A failed or skipped server gets an empty version string instead of whatever its version
    // field holds.
    json.member_string("version", s.ok ? version_display(s.version) : std::string());
    json.member_int64("latency_ms", s.elapsed_ms);
    json.end_object();
  }
  json.end_array();
  diagnostic_reply_tail(json, r);
  json.end_object();
}

void count_reply(JsonBuilder& json, const CountResult& r) {
  json.begin_object();
  diagnostic_reply_head(json, "kovra_audit", r);
  json.member_int("successful_responses", r.success);
  json.member_int("total_kovras", kServers);
  json.key("kovra_responses");
  json.begin_array();
  for (const CountServer& s : r.servers) {
    // Servers that did not answer are left out entirely, so the array may hold fewer than
    // total_kovras entries. Their failures show only in the tail counts.
    if (!s.ok) continue;
    json.begin_object();
    json.member_int("kovra_id", s.id);
    json.key("denominations");
    json.begin_array();
    for (const DenominationCount& d : s.pairs) {
      json.begin_object();
      json.member_string("denomination", denomination_text(d.code));
      json.member_int64("count", d.count);
      json.end_object();
    }
    json.end_array();
    json.member_string("total_value", format_units(s.total_units));
    json.member_int64("latency_ms", s.elapsed_ms);
    json.end_object();
  }
  json.end_array();
  diagnostic_reply_tail(json, r);
  json.end_object();
}

void kovra_echo_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string transport = param_get_or(req, "transport", "");
  const std::string mode = param_get_or(req, "mode", "");
  // Only the exact value udp selects transport 1; absent or any other text gives 0. Likewise, only
  // mode=serial turns parallel sending off, and encryption needs exactly 1.
  const int api_transport = transport == "udp" ? 1 : 0;
  const bool parallel = mode != "serial";
  const bool encryption = param_get_int(req, "encryption", 0) == 1;
  // The timeout is bounded by kEchoMinTimeoutMs and kEchoMaxTimeoutMs, so a request of 50 becomes
  // 100 and one of 200000 becomes 120000 milliseconds.
  const int timeout = param_get_int_clamped(req, "timeout", static_cast<int>(attempt_timeout(ATTEMPT_ECHO)),
                                            kEchoMinTimeoutMs, kEchoMaxTimeoutMs);
  const std::string* debug = param_get(req, "debug");
  auto r = std::make_unique<EchoResult>();
  ResultCode rc = cmd_echo(api_transport, encryption, parallel, static_cast<uint32_t>(timeout), r.get());
  if (rc != RC_OK) {
    reply_error_code(resp, 500, "Echo command failed", rc);
    return;
  }
  // The report is written only for a present, non-empty debug value that is_true accepts, and only
  // after the command succeeded.
  if (debug && !debug->empty() && is_true(*debug)) write_debug_report(*r);
  // Every successful echo is recorded, with or without debug; a failed command has already
  // returned.
  echo_health_record(*r);
  JsonBuilder json;
  echo_reply(json, *r);
  reply_json(resp, json);
}

void kovra_version_handler(const HttpRequest&, HttpResponse& resp, void*) {
  run_diagnostic_endpoint(resp, cmd_version, version_reply, "Version command failed");
}

void kovra_count_handler(const HttpRequest&, HttpResponse& resp, void*) {
  run_diagnostic_endpoint(resp, cmd_count, count_reply, "Count command failed");
}
