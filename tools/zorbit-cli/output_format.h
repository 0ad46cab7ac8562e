// What `zorbit` prints for a person: amounts as Zorbit with grouped whole digits and the exact
// decimals the service sent, tables with aligned columns, and an error reply as one line with
// its message and detail. Pure functions over text: safe from any thread.
#pragma once
#include <string>
#include <vector>

#include "json_value.h"

// "1234567.5" -> "1,234,567.5"; the fraction is kept as sent (never rounded), a trailing ".0..."
// dropped. Text that is not a plain decimal number is returned unchanged.
std::string format_zorbit(const std::string& number_text);

// A table: a header row, then the rows, each column as wide as its widest cell (counted in
// characters, not bytes), columns parted by two spaces, no trailing spaces. Columns whose index is
// in `right_aligned` are aligned right (amounts and counts). Each line ends with "\n".
std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<size_t>& right_aligned = {});

// Two columns of "name  value" lines, the names padded to one width.
std::string render_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The one line for a failed request: "error: <message> (<detail>). <hint>" from the service's error
// reply (detail and hint when present); when the body is not such a reply, "error: HTTP <status>"
// and the start of the body.
std::string error_line(int status, const std::string& body);

// Width of a UTF-8 text in characters (each code point counts as one).
size_t display_width(const std::string& text);
