#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>

namespace quillory::crypto {
namespace {

using namespace std::string_view_literals;

// Bytes covering the whole range, so that encodings see high bits and every alphabet position.
std::string sample_bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((i * 37 + 251) & 0xFF);
  return out;
}

TEST(Sha256, MatchesKnownVectors) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       }) {
    EXPECT_EQ(sha256_hex(in), want) << in;
    const Digest digest = sha256(in);
    EXPECT_EQ(hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}), want);
  }
}

TEST(Sha256, StreamingEqualsOneShotWhereverTheInputIsSplit) {
  const std::string data = sample_bytes(200);
  const Digest want = sha256(data);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    Sha256 hasher;
    hasher.update(std::string_view(data).substr(0, cut));
    hasher.update("");
    hasher.update(std::string_view(data).substr(cut));
    EXPECT_EQ(hasher.finish(), want) << cut;
  }
}

TEST(Sha256, StartsOverAfterFinishAndSurvivesAMove) {
  Sha256 hasher;
  hasher.update("ab");
  Sha256 moved = std::move(hasher);
  moved.update("c");
  EXPECT_EQ(moved.finish(), sha256("abc"));
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
  EXPECT_EQ(moved.finish(), sha256(""));

  Sha256 other;
  other.update("discarded by the assignment");
  other = std::move(moved);
  other.update("abc");
  EXPECT_EQ(other.finish(), sha256("abc"));
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string_view in, standard, url;
  };
  for (auto [in, standard, url] : {
           Case{"", "", ""},
           Case{"f", "Zg==", "Zg"},
           Case{"fo", "Zm8=", "Zm8"},
           Case{"foo", "Zm9v", "Zm9v"},
           Case{"foob", "Zm9vYg==", "Zm9vYg"},
           Case{"fooba", "Zm9vYmE=", "Zm9vYmE"},
           Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
           Case{"\xFB\xFF", "+/8=", "-_8"},
           Case{"\xFB\xEF\xBE", "++++", "----"},
           Case{"\xFF\xFF\xFF", "////", "____"},
       }) {
    EXPECT_EQ(base64_encode(in), standard) << standard;
    EXPECT_EQ(base64url_encode(in), url) << url;
  }
}

TEST(Base64Url, RoundTripsEveryLengthPaddedOrNot) {
  for (std::size_t n = 0; n <= 66; ++n) {
    const std::string bytes = sample_bytes(n);
    const std::string encoded = base64url_encode(bytes);
    EXPECT_EQ(encoded.find('='), std::string::npos) << n;
    EXPECT_EQ(base64url_decode(encoded), bytes) << n;

    std::string padded = base64_encode(bytes);
    for (char& c : padded) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64url_decode(padded), bytes) << padded;
  }
}

TEST(Base64Url, RefusesWhatIsNotCanonicalBase64Url) {
  for (auto in : {
           "a+b0"sv,  // standard alphabet
           "ab/c"sv,  //
           "+/8="sv,  //
           "QQ=A"sv,  // padding in the middle
           "=QQQ"sv,  //
           "QQ==QQ=="sv,
           "QQ="sv,    // partial padding
           "QUI=="sv,  //
           "Q==="sv,   // too much padding
           "===="sv,   //
           "Q"sv,      // a lone character holds no whole byte
           "QQQQQ"sv,  //
           "QR"sv,     // bits left over after the last byte must be zero
           "QUJ"sv,    //
           " QQ"sv,    // no white space
           "QQ\n"sv,   //
           "QQ\0"sv,   //
           "Zm9v\xC3\xA9"sv,
       }) {
    EXPECT_FALSE(base64url_decode(in).has_value()) << in;
  }
  EXPECT_EQ(base64url_decode("QQ"), "A");
  EXPECT_EQ(base64url_decode("QUI"), "AB");
}

TEST(Hex, RoundTripsEveryByteInEitherCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = hex_encode(all);
  EXPECT_EQ(encoded.substr(0, 8), "00010203");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(encoded), all);

  std::string upper = encoded;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_decode(upper), all);
  EXPECT_EQ(hex_decode("DEADbeef"), "\xDE\xAD\xBE\xEF");
  EXPECT_EQ(hex_decode(""), "");
}

TEST(Hex, RefusesOddLengthsAndNonHexDigits) {
  for (auto in : {"0"sv, "abc"sv, "0g"sv, "g0"sv, "zz"sv, " 00"sv, "00 "sv, "0x00"sv, "-1"sv, "0\0"sv})
    EXPECT_FALSE(hex_decode(in).has_value()) << in;
}

TEST(Random, GivesTheRequestedNumberOfFreshBytes) {
  auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Uuid, IsVersion4WithTheRfcVariantAndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (auto [a, b, equal] : {
           Case{"", "", true},
           Case{"secret", "secret", true},
           Case{"secret", "secreT", false},
           Case{"secret", "Secret", false},
           Case{"secret", "secret ", false},
           Case{"", "x", false},
           Case{"a\0b"sv, "a\0c"sv, false},
           Case{"a\0b"sv, "a"sv, false},
       }) {
    EXPECT_EQ(constant_time_equal(a, b), equal) << a << " / " << b;
  }
}

// A fresh key pair per test, with the public half as a PEM and a signer for the private half.
class EcdsaTest : public testing::Test {
 protected:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

  static Key generate(const char* curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

  static std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

  static std::string private_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

  static std::string sign(EVP_PKEY* key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &size, data, message.size()), 1);
    std::string signature(size, '\0');
    EXPECT_EQ(
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size, data, message.size()),
        1);
    signature.resize(size);
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  Key key = generate("P-256");
  std::string pem = public_pem(key.get());
  std::string message = "feed: quillory 1.2.3 linux x86_64 sha256=" + sha256_hex("payload");
  std::string signature = sign(key.get(), message);
};

TEST_F(EcdsaTest, AcceptsTheSignersSignatureOnly) {
  Key stranger = generate("P-256");
  const std::string extended_message = message + " ";
  std::string flipped_message = message;
  flipped_message[5] ^= 0x01;
  std::string flipped_signature = signature;
  flipped_signature.back() ^= 0x01;

  struct Case {
    std::string_view name, message, signature;
    bool good;
  };
  const std::string strangers_signature = sign(stranger.get(), message);
  for (auto [name, msg, sig, good] : {
           Case{"genuine", message, signature, true},
           Case{"message byte flipped", flipped_message, signature, false},
           Case{"message extended", extended_message, signature, false},
           Case{"signature byte flipped", message, flipped_signature, false},
           Case{"another key's signature", message, strangers_signature, false},
           Case{"truncated signature", message, std::string_view(signature).substr(0, signature.size() - 1),
                false},
           Case{"empty signature", message, "", false},
           Case{"garbage signature", message, "not DER at all", false},
       }) {
    auto verdict = verify_ecdsa_p256_sha256(pem, msg, sig);
    ASSERT_TRUE(verdict.has_value()) << name << ": " << verdict.error().text;
    EXPECT_EQ(*verdict, good) << name;
  }
}

TEST_F(EcdsaTest, RefusesKeysThatAreNotP256PublicKeys) {
  Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  Key p384 = generate("P-384");
  std::string damaged = pem;
  damaged[damaged.size() / 2] = '!';

  struct Case {
    std::string_view name;
    std::string pem;
  };
  for (const auto& [name, bad_pem] : {
           Case{"empty", ""},
           Case{"garbage", "not a key"},
           Case{"damaged", damaged},
           Case{"RSA key", public_pem(rsa.get())},
           Case{"P-384 key", public_pem(p384.get())},
           Case{"private key", private_pem(key.get())},
       }) {
    auto verdict = verify_ecdsa_p256_sha256(bad_pem, message, signature);
    ASSERT_FALSE(verdict.has_value()) << name;
    EXPECT_EQ(verdict.error().text.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace quillory::crypto
