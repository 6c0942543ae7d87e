#include "password_hash.h"

#include <charconv>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestrava::control_plane {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

using Bytes = std::vector<unsigned char>;

std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  Bytes out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(n - padding);
  return out;
}

Result<Bytes> derive(std::string_view password, const Bytes& salt, int iterations) {
  Bytes out(kHashSize);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return Status::Error("PBKDF2 failed");
  }
  return out;
}

struct Entry {
  int iterations = 0;
  Bytes salt;
  Bytes hash;
};

std::optional<Entry> parse_entry(std::string_view entry) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto end = entry.find('$', start);
    parts.push_back(entry.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  Entry e;
  auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), e.iterations);
  if (ec != std::errc{} || end != parts[1].data() + parts[1].size() || e.iterations < 1)
    return std::nullopt;
  auto salt = unbase64(parts[2]);
  auto hash = unbase64(parts[3]);
  if (!salt || !hash || hash->size() != kHashSize) return std::nullopt;
  e.salt = std::move(*salt);
  e.hash = std::move(*hash);
  return e;
}

}  // namespace

Result<std::string> hash_password(std::string_view password, int iterations) {
  Bytes salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Status::Error("no random bytes for the salt");
  }
  Result<Bytes> hash = derive(password, salt, iterations);
  if (!hash.ok()) return hash.status();
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64(salt) + "$" +
         base64(*hash);
}

Result<bool> verify_password(std::string_view password, std::string_view entry) {
  auto e = parse_entry(entry);
  if (!e) return false;
  Result<Bytes> actual = derive(password, e->salt, e->iterations);
  if (!actual.ok()) return actual.status();
  return CRYPTO_memcmp(actual->data(), e->hash.data(), kHashSize) == 0;
}

bool is_password_hash(std::string_view entry) { return parse_entry(entry).has_value(); }

}  // namespace kestrava::control_plane
