// What errlog-sim image shows of the driver it found in FILE: where it lies
// when FILE is a firmware file or image, and the facts of its PE image, as
// text or as one JSON document.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tools/Image/DriverImage.h"
#include "Tools/Image/DriverInFirmware.h"

namespace errlogsim {

struct FoundDriver {
  std::vector<uint8_t> file;  // all of FILE
  DriverPlace place;
  DriverImage image;  // its bytes those of place.imageOffset on
};

void PrintFacts(const FoundDriver &driver, const std::string &path, std::ostream &out);
nlohmann::ordered_json FactsJson(const FoundDriver &driver, const std::string &path);

// A setting's value in hex, as wide as the setting.
int HexDigits(const DataSettingField &field);

}  // namespace errlogsim
