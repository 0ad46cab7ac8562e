/*
 * Sends each base-layer log line to the installed sink or, when none is installed, to standard
 * error as a [level/cat] prefix, the formatted text and a line feed.
 */
#include "base/log_sink.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void log_sink_install(LogSink sink) { g_sink.store(sink); }

void base_log(int level, int cat, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (LogSink sink = g_sink.load()) {
    sink(level, cat, fmt, ap);
  } else {
    std::fprintf(stderr, "[%d/%d] ", level, cat);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
  }
  va_end(ap);
}
