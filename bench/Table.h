// Tables printed as Markdown, padded so they read in a terminal too.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Columns whose cells are all numbers are right-aligned.
  void Print(std::ostream &out) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// 1234567 -> "1,234,567".
std::string Count(uint64_t value);
std::string Fixed(double value, int decimals);
// Fixed, with the whole part grouped: "1,041.3".
std::string Decimal(double value, int decimals);
// Nanoseconds as microseconds with one decimal, grouped: "22,216.0".
std::string Micros(double ns);

}  // namespace bench
