#include <ctime>

#include "platform/local_date.h"

namespace kestrava::platform {

LocalDate local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace kestrava::platform
