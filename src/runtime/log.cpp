/*
 * Formats and writes the main log's lines: write_line filters by the thread's level override or
 * else the global minimum, formats with vsnprintf, optionally normalises, escapes control bytes,
 * builds the level/category/tag prefix, then under g_log_mutex either appends to the thread's
 * batch buffer or writes and flushes to the log file, or stdout when none is open. The log_*
 * functions forward their arguments to write_line, and the base layer's sink is pointed at
 * write_line during static initialisation. Level, timestamps and file are global under the mutex;
 * tag, override, quiet flag and batch are thread-local and affect only the calling thread.
 */
#include "runtime/log.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/mutex.h"

namespace {
// Guards the log file, its path and the level and timestamp switches. Taken alone, never while
// holding another lock's callback.
Mutex g_log_mutex;
FILE* g_file GUARDED_BY(g_log_mutex) = nullptr;  // null: lines go to stdout
std::string g_path GUARDED_BY(g_log_mutex);
int g_min_level GUARDED_BY(g_log_mutex) = LOG_INFO;
bool g_timestamps GUARDED_BY(g_log_mutex) = false;

// When set, the override replaces g_min_level for this thread's lines only, so a request can log
// at its own level without changing other threads.
thread_local bool t_override_set = false;
thread_local int t_override = LOG_INFO;
thread_local std::string t_tag;
thread_local bool t_quiet = false;
// While a LogBatch is open on this thread, its lines gather here and go out in one write.
thread_local int t_batch_depth = 0;
thread_local std::string t_batch;

// Read once, on first use; only the exact value "0" turns normalisation off, so an unset variable
// or any other value keeps it on.
bool normalize_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("RESTCORE_LOG_NORMALIZE");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return on;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Request paths, parameters and peer texts reach log lines; a line feed among them would let a
// caller forge whole lines. Control bytes other than tab are written as \xNN.
void escape_controls(std::string& text) {
  // Fast path: when no byte needs escaping the text is left as it is, without a copy. Otherwise
  // "a\nb" becomes "a\x0ab".
  size_t i = 0;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) >= 0x20 || text[i] == '\t')) ++i;
  if (i == text.size()) return;
  std::string out = text.substr(0, i);
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t') {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  text.swap(out);
}

// "[YYYY-MM-DD HH:MM:SS] " of now, local time.
std::string timestamp_text() {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char ts[32];
  strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tmv);
  return std::string("[") + ts + "] ";
}

void write_line(int level, int cat, const char* fmt, va_list ap) {
  // With an override set the global level is not read, so a filtered line takes no lock.
  if (t_override_set) {
    if (level < t_override) return;
  } else {
    MutexLock g(g_log_mutex);
    if (level < g_min_level) return;
  }
  // Messages past 2047 bytes are cut by vsnprintf before normalising.
  char msg[2048];
  vsnprintf(msg, sizeof msg, fmt, ap);
  std::string text = normalize_enabled() ? log_normalize(msg) : std::string(msg);
  escape_controls(text);

  // The level name is at most 7 characters, the category is padded to 5 and the tag is cut to 15,
  // so the prefix fits in 48 bytes, e.g. "INFO/HTTP /req42".
  char prefix[48];
  if (!t_tag.empty())
    snprintf(prefix, sizeof prefix, "%s/%-5s/%s", log_level_name(level), log_cat_name(cat), t_tag.c_str());
  else
    snprintf(prefix, sizeof prefix, "%s/%-5s", log_level_name(level), log_cat_name(cat));

  // Held while reading g_file and g_timestamps so a concurrent log_open or log_close cannot swap
  // the file in the middle of a line.
  MutexLock g(g_log_mutex);
  if (t_batch_depth > 0) {
    if (g_timestamps) t_batch += timestamp_text();
    t_batch += '[';
    t_batch += prefix;
    t_batch += "] ";
    t_batch += text;
    t_batch += '\n';
    return;
  }
  FILE* out = g_file ? g_file : stdout;
  if (g_timestamps) fputs(timestamp_text().c_str(), out);
  fprintf(out, "[%s] %s\n", prefix, text.c_str());
  fflush(out);
}
// Lines written by the base layer come here once the main log is linked in.
const bool g_sink_installed = (log_sink_install(&write_line), true);
}  // namespace

const char* log_level_name(int level) {
  switch (level) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    case LOG_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

const char* log_cat_name(int cat) {
  static const char* const names[] = {"NET", "PROTO", "CMD", "CRYPT", "GEN", "HTTP"};
  return (cat >= 0 && cat <= 5) ? names[cat] : "???";
}

std::string log_normalize(const std::string& msg) {
  std::string out;
  out.reserve(msg.size() + 16);
  const size_t n = msg.size();
  // Growth stops at 4095 bytes, but a "KOVRA" replacement started just below that limit can
  // overshoot by up to four bytes, which the resize after the loop removes.
  for (size_t i = 0; i < n && out.size() < 4095;) {
    // Only whole words are replaced, in any letter case: "Kovra 3" gives "KOVRA 3", while "kovras"
    // and "xkovra" stay as they are.
    if ((msg[i] | 0x20) == 'k' && i + 5 <= n && strncasecmp(msg.c_str() + i, "kovra", 5) == 0 && (i == 0 || !word_char(msg[i - 1])) &&
        (i + 5 == n || !word_char(msg[i + 5]))) {
      out += "KOVRA";
      i += 5;
      continue;
    }
    // Units are spaced only right after a digit and when no letter follows: "120ms" gives "120 ms"
    // and "5s" gives "5 s", but "5sec" and "ms" on its own stay unchanged.
    if (i > 0 && std::isdigit(static_cast<unsigned char>(msg[i - 1]))) {
      if (msg[i] == 'm' && i + 1 < n && msg[i + 1] == 's' && (i + 2 == n || !letter(msg[i + 2]))) {
        out += " ms";
        i += 2;
        continue;
      }
      if (msg[i] == 's' && (i + 1 == n || !letter(msg[i + 1]))) {
        out += " s";
        i += 1;
        continue;
      }
    }
    out += msg[i++];
  }
  if (out.size() > 4095) out.resize(4095);
  return out;
}

// Each wrapper starts and ends its own va_list in its own frame; write_line only reads it.
#define RC_LOG_FORWARD(level)   \
  va_list ap;                   \
  va_start(ap, fmt);            \
  write_line(level, cat, fmt, ap); \
  va_end(ap)

void log_line(int level, int cat, const char* fmt, ...) { RC_LOG_FORWARD(level); }
void log_debug(int cat, const char* fmt, ...) { RC_LOG_FORWARD(LOG_DEBUG); }
void log_info(int cat, const char* fmt, ...) { RC_LOG_FORWARD(LOG_INFO); }
void log_warn(int cat, const char* fmt, ...) { RC_LOG_FORWARD(LOG_WARN); }
void log_error(int cat, const char* fmt, ...) { RC_LOG_FORWARD(LOG_ERROR); }

void log_set_min_level(int level) {
  MutexLock g(g_log_mutex);
  g_min_level = level;
}

int log_min_level() {
  MutexLock g(g_log_mutex);
  return g_min_level;
}

void log_set_timestamps(bool on) {
  MutexLock g(g_log_mutex);
  g_timestamps = on;
}

bool log_open(const std::string& path) {
  // Opened before the lock is taken, so a slow open never blocks writers; on failure the previous
  // file stays in use.
  FILE* f = fopen(path.c_str(), "a");
  if (!f) {
    fprintf(stderr, "[LOG] Error: Failed to open log file: %s\n", path.c_str());
    return false;
  }
  MutexLock g(g_log_mutex);
  if (g_file) fclose(g_file);
  g_file = f;
  // log_path reports at most the first 511 characters.
  g_path = path.size() > 511 ? path.substr(0, 511) : path;
  return true;
}

void log_close() {
  MutexLock g(g_log_mutex);
  if (g_file && g_file != stdout && g_file != stderr) fclose(g_file);
  g_file = nullptr;
  g_path.clear();
  g_min_level = LOG_INFO;
  g_timestamps = false;
}

std::string log_path() {
  MutexLock g(g_log_mutex);
  return g_path;
}

// Keeps at most 15 bytes; an empty tag clears it and drops the "/tag" part of the prefix.
void log_set_tag(const std::string& tag) { t_tag = tag.substr(0, 15); }
std::string log_tag() { return t_tag; }
void log_set_level_override(int level) {
  t_override_set = true;
  t_override = level;
}
void log_clear_level_override() {
  t_override_set = false;
  t_override = LOG_INFO;
}
void log_set_quiet() { t_quiet = true; }
void log_clear_quiet() { t_quiet = false; }
bool log_is_quiet() { return t_quiet; }
int log_effective_level() {
  if (t_override_set) return t_override;
  MutexLock g(g_log_mutex);
  return g_min_level;
}

// Raw text gets no prefix, normalisation, escaping or level check; inside a batch it joins the
// thread's buffer, so a report stays in order with that thread's lines.
void log_raw(const std::string& text) {
  if (t_batch_depth > 0) {
    t_batch += text;
    return;
  }
  MutexLock g(g_log_mutex);
  FILE* out = g_file ? g_file : stdout;
  fwrite(text.data(), 1, text.size(), out);
  fflush(out);
}

LogBatch::LogBatch() { ++t_batch_depth; }

LogBatch::~LogBatch() {
  // Only the outermost batch writes, and an empty buffer writes nothing; the whole buffer goes out
  // in one fwrite under the lock, so no other thread's line lands inside it.
  if (--t_batch_depth > 0 || t_batch.empty()) return;
  MutexLock g(g_log_mutex);
  FILE* out = g_file ? g_file : stdout;
  fwrite(t_batch.data(), 1, t_batch.size(), out);
  fflush(out);
  // Kept for the next batch unless a large body made it big.
  if (t_batch.capacity() > 65536) std::string().swap(t_batch);
  else t_batch.clear();
}
