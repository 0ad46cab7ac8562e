// The log's levels and categories, and the one hook through which code in the base layer writes a
// log line. The base layer sits below the main log, so the main log installs itself here when it
// is linked in; until then (or in a program without it) lines go to standard error. All functions
// may be called from any thread.
#pragma once
#include <cstdarg>

enum LogLevel : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };
enum LogCat : int { CAT_NET = 0, CAT_PROTO = 1, CAT_CMD = 2, CAT_CRYPT = 3, CAT_GEN = 4, CAT_HTTP = 5 };

using LogSink = void (*)(int level, int cat, const char* fmt, va_list ap);

// Routes base_log through `sink` (null restores standard error).
void log_sink_install(LogSink sink);
// A log line from the base layer, through the installed sink.
void base_log(int level, int cat, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
