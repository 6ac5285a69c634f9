/*
 * Lays out a Markdown table in two passes and formats the numbers that go in it. Print first finds
 * each column's width and whether all its cells are numeric, then writes header, rule and rows
 * with that result. Decimal builds on Fixed and Group, and Micros on Decimal.
 */
#include "bench/Table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// An empty cell is not a number, so a row that is too short makes its missing columns
// left-aligned.
bool IsNumber(const std::string &cell) {
  if (cell.empty()) return false;
  return std::all_of(cell.begin(), cell.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.' || c == '-'; });
}

// Display width: UTF-8 continuation bytes take no column.
size_t Width(const std::string &text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::string Group(const std::string &digits) {
  std::string grouped;
  const size_t count = digits.size();
  for (size_t i = 0; i < count; i++) {
    // A comma goes where a multiple of three digits remains: in "1234567" before the 2 and the 5.
    if (i > 0 && (count - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

void Table::Print(std::ostream &out) const {
  const size_t columns = headers_.size();
  // At least three columns wide, so the rule has three characters even under a short header.
  std::vector<size_t> widths(columns, 3);
  std::vector<bool> numeric(columns, !rows_.empty());
  for (size_t c = 0; c < columns; c++) widths[c] = std::max(widths[c], Width(headers_[c]));
  for (const auto &row : rows_) {
    for (size_t c = 0; c < columns; c++) {
      const std::string cell = c < row.size() ? row[c] : "";
      widths[c] = std::max(widths[c], Width(cell));
      if (!IsNumber(cell)) numeric[c] = false;
    }
  }
  auto line = [&](const std::vector<std::string> &cells, bool header) {
    out << '|';
    for (size_t c = 0; c < columns; c++) {
      const std::string cell = c < cells.size() ? cells[c] : "";
      const std::string pad(widths[c] - Width(cell), ' ');
      out << ' ' << (numeric[c] && !header ? pad + cell : cell + pad) << " |";
    }
    out << '\n';
  };
  line(headers_, true);
  out << '|';
  for (size_t c = 0; c < columns; c++) {
    // The colon that marks right alignment replaces one dash, keeping the width.
    out << ' ' << std::string(widths[c] - (numeric[c] ? 1 : 0), '-') << (numeric[c] ? ":" : "") << " |";
  }
  out << '\n';
  for (const auto &row : rows_) line(row, false);
}

std::string Count(uint64_t value) { return Group(std::to_string(value)); }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string Decimal(double value, int decimals) {
  const std::string fixed = Fixed(value, decimals);
  const size_t sign = fixed.front() == '-' ? 1 : 0;
  // With 0 decimals there is no point, and the whole text counts as digits. "-1234.5" splits into
  // "-", "1234" and ".5", giving "-1,234.5".
  const size_t point = std::min(fixed.find('.'), fixed.size());
  return fixed.substr(0, sign) + Group(fixed.substr(sign, point - sign)) + fixed.substr(point);
}

std::string Micros(double ns) { return Decimal(ns / 1000.0, 1); }

}  // namespace bench
