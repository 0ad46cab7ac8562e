/*
 * Turns a task-status reply into a TaskProgress and renders it as a bar line or a plain line.
 * read_task_reply parses the JSON body, clamps the progress to 0..100, and takes a leading
 * "[PHASE] " off the message as the phase when data.phase gives none. The renderers then join the
 * label, the percent and a detail made of the phase and the message, with digit runs in the
 * message grouped through format_zorbit. fit_width cuts a finished line by code points for a
 * redraw in place.
 */
#include "progress_line.h"

#include <algorithm>
#include <cctype>

#include "output_format.h"

namespace {

// Groups by thousands every run of four or more digits that is not part of a longer word
// (a task id or a serial inside a path stays as it is when letters touch it).
std::string group_numbers(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // A run counts as touching when it is part of a word or a decimal: "task12345" and "3.14159"
      // stay as they are, while "12345 coins" becomes "12,345 coins".
      const bool touches =
          (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.' ||
                     text[i - 1] == '-' || text[i - 1] == '_')) ||
          (j < text.size() &&
           (std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '_' ||
            (text[j] == '.' && j + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[j + 1])))));
      const std::string digits = text.substr(i, j - i);
      out += touches ? digits : format_zorbit(digits);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string detail_text(const TaskProgress& p) {
  std::string s;
  if (!p.phase.empty()) s += p.phase;
  // Only the message is grouped; the phase is kept verbatim and set apart by two spaces.
  if (!p.message.empty()) s += (s.empty() ? "" : "  ") + group_numbers(p.message);
  return s;
}

}  // namespace

bool read_task_reply(const std::string& body, TaskProgress* out, JsonValue* payload_out) {
  JsonValue reply;
  if (!json_parse(body, &reply) || !reply.is_object()) return false;
  const JsonValue* payload = reply.get("payload");
  if (!payload || !payload->is_object()) return false;
  TaskProgress p;
  p.status = payload->text_of("status");
  p.percent =
      static_cast<int>(std::clamp<int64_t>(payload->get("progress") ? payload->get("progress")->integer() : 0, 0, 100));
  p.message = payload->text_of("message");
  if (const JsonValue* data = payload->get("data"); data && data->is_object()) p.phase = data->text_of("phase");
  // For "[POWN] Authenticated 12" the phase becomes "POWN" unless data.phase already gave one, and
  // the message becomes "Authenticated 12".
  if (p.message.size() > 2 && p.message[0] == '[') {
    size_t close = p.message.find("] ");
    if (close != std::string::npos) {
      if (p.phase.empty()) p.phase = p.message.substr(1, close - 1);
      p.message = p.message.substr(close + 2);
    }
  }
  // A succeeded task that named no phase still shows "done" after its bar.
  if (p.status == "success" && p.phase.empty()) p.phase = "done";
  *out = p;
  if (payload_out) *payload_out = *payload;
  return true;
}

std::string progress_bar_line(const std::string& label, const TaskProgress& p, int bar_cells) {
  const int percent = std::clamp(p.percent, 0, 100);
  // Integer division rounds down: 71% of 20 cells gives 1420 / 100 = 14 full cells.
  const int full = percent * bar_cells / 100;
  std::string bar;
  for (int i = 0; i < bar_cells; ++i) bar += i < full ? "\xE2\x96\x88" : "\xE2\x96\x91";  // █ ░
  std::string pct = std::to_string(percent) + "%";
  // Padding the percent to four characters, so "5%" becomes "  5%", keeps the detail that follows
  // at a steady column.
  pct = std::string(pct.size() < 4 ? 4 - pct.size() : 0, ' ') + pct;
  std::string line = label + "  " + bar + "  " + pct;
  const std::string detail = detail_text(p);
  if (!detail.empty()) line += "  " + detail;
  return line;
}

std::string progress_plain_line(const std::string& label, const TaskProgress& p) {
  std::string line = label + ": " + std::to_string(std::clamp(p.percent, 0, 100)) + "%";
  const std::string detail = detail_text(p);
  if (!detail.empty()) line += " " + detail;
  return line;
}

std::string fit_width(const std::string& line, size_t width) {
  if (width == 0) return line;
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut always falls before a lead byte
    // and never splits a character: width 3 keeps "ab█" of "ab█c".
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && chars++ == width) return line.substr(0, i);
  }
  return line;
}
