/*
 * Wraps OpenSSL's EVP, RAND and PEM calls for SHA-256 hashing, random bytes and P-256 signature
 * checks, and does hex and base64 by table lookup. The one-shot hash functions run through the
 * incremental hasher, and both the hex digest and the UUID text are produced by the shared hex
 * encoder. A failure while hashing or making a UUID aborts the process, while random, decoding and
 * verification failures come back in the return value. OpenSSL keeps its errors in a per-thread
 * queue, so the paths that can fill it without aborting clear it before returning.
 */
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace quillory::crypto {
namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters let unique_ptr release OpenSSL objects on every early return of the verification
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

constexpr char HEX[] = "0123456789abcdef";
constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. A tail of one byte gives
// two characters and a tail of two gives three, with '=' filling the group only when pad is set:
// "M" (0x4D) gives indexes 19 and 16, so "TQ==" padded and "TQ" unpadded.
std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift because a signed char of 0x80 or more
    // would extend its sign over the higher bits.
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    if (rest == 2) out += alphabet[(v >> 6) & 0x3F];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only allocation can fail here, and a hasher that silently hashed nothing would be worse than stopping.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

// The source is left with a null context, which its destructor accepts but which must not be
// updated or finished.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swapping hands the old context to the other object, whose destructor frees it; assigning an
// object to itself changes nothing.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

// Finalising ends the context's use, so it is initialised again here and the same object can hash
// a new message from the start.
Digest Sha256::finish() {
  Digest digest{};
  if (EVP_DigestFinal_ex(ctx_, digest.data(), nullptr) != 1 ||
      EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
    std::abort();
  return digest;
}

Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
  const Digest digest = sha256(bytes);
  return hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::expected<std::string, Error> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces of at most INT_MAX.
    // For n of 0 the loop never runs and the result is empty.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      ERR_clear_error();
      return std::unexpected(Error{"the system's random number generator failed"});
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string uuid_v4() {
  // RAND_bytes draws from getrandom(), which does not fail once the kernel pool is seeded; an id that
  // was not random could collide, so there is no fallback.
  auto bytes = random_bytes(16);
  if (!bytes) std::abort();
  std::string& b = *bytes;
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become the variant, binary 10: 0xFF turns into 0xBF, so this hex
  // digit is 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string base64_encode(std::string_view bytes) {
  return base64(bytes, BASE64, true);
}

std::string base64url_encode(std::string_view bytes) {
  return base64(bytes, BASE64URL, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Padding is only taken as the end of a whole group; any '=' left after that is refused below.
  if (text.size() % 4 == 0 && text.ends_with('=')) text.remove_suffix(text.ends_with("==") ? 2 : 1);
  // One character left over carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = BASE64URL.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Old bits may fall off the top of the accumulator; they have already been written out, and
    // fewer than 8 are pending between rounds.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that two texts differing only there don't decode to the same
  // bytes: "TQ" gives "M", while "TR" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

// Takes digits of either case. Empty text decodes to an empty string, which is distinct from the
// nullopt given for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Differing lengths return at once, so only the contents, not the length, are compared in time
// independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An error means the key or the setup was unusable; a signature that doesn't match is an ordinary
// false.
std::expected<bool, Error> verify_ecdsa_p256_sha256(std::string_view public_key_pem, std::string_view message,
                                                    std::string_view der_signature) {
  const Error not_p256{"the public key is not a P-256 public key in PEM form"};
  // Checked before the cast below, since BIO_new_mem_buf reads a negative length as "up to the
  // terminating NUL".
  if (public_key_pem.size() > INT_MAX) return std::unexpected(not_p256);
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return std::unexpected(Error{"out of memory reading the public key"});
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  char group[64] = {};
  // The order matters: the group name is only asked of a key that parsed and is EC. prime256v1 is
  // OpenSSL's name for P-256, so keys on other curves are refused too.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) !=
          1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return std::unexpected(not_p256);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"cannot set up signature verification"});
  }
  // 1 is a good signature; 0 a bad one, and below 0 one that is not even well-formed DER: also bad.
  const int verdict = EVP_DigestVerify(ctx.get(), bytes_of(der_signature), der_signature.size(),
                                       bytes_of(message), message.size());
  ERR_clear_error();
  return verdict == 1;
}

// Checks the encoding only, not whether the signature fits any key or message.
bool is_der_ecdsa_signature(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(bytes.size()));
  ERR_clear_error();
  if (sig == nullptr) return false;
  ECDSA_SIG_free(sig);
  // The decoder moves p past what it consumed, so bytes trailing a well-formed signature make this
  // false.
  return p == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
}

}  // namespace quillory::crypto
