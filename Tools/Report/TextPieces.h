// Pieces of text the reports and pictures for people use: times, the six
// values of an entry, lists, the bytes of a UART as lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace errlogsim {

// "250 ns", "1.500 us", "12.445 ms", "1.000000 s".
std::string FormatNs(uint64_t ns);
// An entry's values, each as eight hex digits.
std::string ValuesText(const nlohmann::ordered_json &values);
// The strings of a JSON array, with `separator` between them.
std::string Join(const nlohmann::ordered_json &names, const char *separator = ", ");
// Bytes as a C string literal's contents: printable ASCII as it is, and
// \r, \n, \t, \", \\ and \xNN for the rest.
std::string QuotedText(const std::string &bytes);

// UART bytes as lines: CR LF ends a line; a lone CR or LF, and bytes that
// are not printable ASCII, are shown escaped.
std::vector<std::string> WireLines(const std::string &bytes);

}  // namespace errlogsim
