/*
 * Console output helpers live here: amounts with thousands separators, UTF-8 width, aligned tables
 * and key/value blocks, and one-line error messages from failed replies. render_table and
 * render_pairs both measure with display_width and pad with pad, so columns line up by code points
 * rather than bytes. error_line parses the reply body with json_parse and falls back to the HTTP
 * status.
 */
#include "output_format.h"

#include <algorithm>

// "-1234567.50000000" becomes "-1,234,567.5" and "12.000" becomes "12". Text that is not plain
// digits with an optional sign and fraction, such as "1e5", "+3" or "5.", comes back unchanged.
// Leading zeros of the whole part are kept.
std::string format_zorbit(const std::string& t) {
  size_t i = 0;
  std::string sign;
  if (!t.empty() && t[0] == '-') {
    sign = "-";
    i = 1;
  }
  size_t dot = t.find('.', i);
  std::string whole = t.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
      frac.find_first_not_of("0123456789") != std::string::npos || (dot != std::string::npos && frac.empty()))
    return t;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string grouped;
  const size_t n = whole.size();
  for (size_t k = 0; k < n; ++k) {
    // A comma goes before position k when the digits left are a multiple of three. With n = 7,
    // that puts commas before k = 1 and k = 4.
    if (k > 0 && (n - k) % 3 == 0) grouped += ',';
    grouped += whole[k];
  }
  return sign + grouped + (frac.empty() ? "" : "." + frac);
}

size_t display_width(const std::string& text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the other bytes counts code
  // points. A double-width character still counts as one.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

std::string pad(const std::string& cell, size_t width, bool right) {
  const size_t w = display_width(cell);
  // Cells wider than the width are never cut; they just get no fill.
  const std::string fill(width > w ? width - w : 0, ' ');
  return right ? fill + cell : cell + fill;
}

}  // namespace

std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<size_t>& right_aligned) {
  std::vector<size_t> width(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) width[c] = display_width(header[c]);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) width[c] = std::max(width[c], display_width(row[c]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < width.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : "";
      const bool right = std::find(right_aligned.begin(), right_aligned.end(), c) != right_aligned.end();
      if (c > 0) out += "  ";
      out += pad(cell, width[c], right);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(header);
  for (const auto& row : rows) out += line(row);
  return out;
}

std::string render_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t width = 0;
  for (const auto& p : pairs) width = std::max(width, display_width(p.first));
  std::string out;
  for (const auto& p : pairs) {
    std::string l = pad(p.first, width, false) + "  " + p.second;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  return out;
}

std::string error_line(int status, const std::string& body) {
  JsonValue reply;
  // The JSON message is used only when it is non-empty. Otherwise, including for JSON without a
  // message, the line falls back to the status and up to 200 bytes of the body. An empty body
  // gives, for example, "error: HTTP 502".
  if (json_parse(body, &reply) && reply.is_object()) {
    const std::string message = reply.text_of("message");
    if (!message.empty()) {
      const std::string detail = reply.text_of("detail");
      // A failed coin move may say where its coins are held; the user must not lose that.
      const std::string hint = reply.text_of("hint");
      return "error: " + message + (detail.empty() ? "" : " (" + detail + ")") + (hint.empty() ? "" : ". " + hint);
    }
  }
  std::string start = body.substr(0, 200);
  std::replace(start.begin(), start.end(), '\n', ' ');
  return "error: HTTP " + std::to_string(status) + (start.empty() ? "" : ": " + start);
}
