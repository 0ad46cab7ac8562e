// Provisional: the directory user and change page as the sync worker needs them, until the
// directory commands land on this branch.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DrdUser {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint64_t inbox_fee = 0;
  uint8_t first_symbol = 0;
  uint8_t second_symbol = 0;
  int8_t class_rejection = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string first_name;
  std::string last_name;
  std::string description;
};
