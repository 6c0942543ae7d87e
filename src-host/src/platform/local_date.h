// Today's date on the user's own calendar (the machine's time zone), for what is counted per
// day and per month.
#pragma once

#include <string>

namespace kestrava::platform {

struct LocalDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// The date of this moment in the machine's local time: localtime_r on POSIX, localtime_s on
// Windows.
LocalDate local_date();

// "2026-12-18" and "2026-12": the forms in which a day and a month are kept.
std::string day_key(const LocalDate& date);
std::string month_key(const LocalDate& date);

}  // namespace kestrava::platform
