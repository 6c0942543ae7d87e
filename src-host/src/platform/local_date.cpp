#include "platform/local_date.h"

#include <cstdio>

namespace kestrava::platform {

std::string day_key(const LocalDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

std::string month_key(const LocalDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d", date.year, date.month);
  return text;
}

}  // namespace kestrava::platform
