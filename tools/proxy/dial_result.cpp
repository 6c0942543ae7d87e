#include "dial_result.h"

#include <asio/error.hpp>

namespace kestrava::proxy {

std::uint8_t reply_code_for(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return socks_reply::connection_refused;
  if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::no_data) {
    return socks_reply::host_unreachable;
  }
  if (ec == asio::error::network_unreachable) return socks_reply::network_unreachable;
  return socks_reply::general_failure;
}

}  // namespace kestrava::proxy
