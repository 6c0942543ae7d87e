#include "platform/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/posix_io.h"

namespace kestrava::platform {

bool loopback_accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback answers a connection at once: accepted, or refused when nothing listens.
  return retry_on_eintr([&] {
           return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
         }) == 0;
}

}  // namespace kestrava::platform
