// The cryptography the system needs, on OpenSSL's libcrypto: SHA-256 (one-shot and streaming, for
// checking downloads), ECDSA P-256 signature checks (update feeds), random bytes and v4 UUIDs, and the
// byte encodings that carry hashes, keys and tokens in text (hex, base64, base64url).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quillory::crypto {

struct Error {
  std::string text;  // one line
};

using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Digest sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);  // lower-case

// SHA-256 over data that arrives in pieces. finish() returns the digest and starts over, so one hasher
// can be used for several inputs in turn.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  [[nodiscard]] Digest finish();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// n bytes from the operating system's secure generator.
[[nodiscard]] std::expected<std::string, Error> random_bytes(std::size_t n);

// A random (version 4) UUID, lower-case and hyphenated.
[[nodiscard]] std::string uuid_v4();

// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet without padding. Decoding also takes padded input, but refuses misplaced or
// partial padding, characters outside the alphabet and non-zero bits left over after the last byte, so
// that every byte string has exactly one accepted spelling.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

[[nodiscard]] std::string hex_encode(std::string_view bytes);                // lower-case
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view text);  // either case

// Time independent of where the inputs differ (for comparing secrets); inputs of different lengths are
// unequal, and their lengths are not hidden.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// Whether der_signature is a valid ECDSA signature over SHA-256 of message by the key. A malformed
// signature is a bad one (false); Error only when public_key_pem is not a P-256 public key
// ("-----BEGIN PUBLIC KEY-----").
[[nodiscard]] std::expected<bool, Error> verify_ecdsa_p256_sha256(std::string_view public_key_pem,
                                                                  std::string_view message,
                                                                  std::string_view der_signature);

// Whether bytes are one DER-encoded ECDSA signature (a SEQUENCE of the integers r and s), nothing more.
[[nodiscard]] bool is_der_ecdsa_signature(std::string_view bytes);

}  // namespace quillory::crypto
