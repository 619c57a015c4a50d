// The part of libcrypto that crypto.cpp uses, opened on first use (see base/shared_library.h).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/shared_library.h"

namespace {

quillory::shared_library::Library& libcrypto() {
  static quillory::shared_library::Library library("libcrypto.so.3", "libssl3");
  return library;
}

}  // namespace

QUILLORY_FORWARD(libcrypto(), EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QUILLORY_FORWARD(libcrypto(), void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
QUILLORY_FORWARD(libcrypto(), int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                 (ctx, type, impl))
QUILLORY_FORWARD(libcrypto(), int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t count),
                 (ctx, d, count))
QUILLORY_FORWARD(libcrypto(), int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                 (ctx, md, s))
QUILLORY_FORWARD(libcrypto(), const EVP_MD*, EVP_sha256, (void), ())
QUILLORY_FORWARD(libcrypto(), int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
QUILLORY_FORWARD(libcrypto(), void, ERR_clear_error, (void), ())
QUILLORY_FORWARD(libcrypto(), int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
QUILLORY_FORWARD(libcrypto(), BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
QUILLORY_FORWARD(libcrypto(), int, BIO_free, (BIO * a), (a))
QUILLORY_FORWARD(libcrypto(), EVP_PKEY*, PEM_read_bio_PUBKEY,
                 (BIO * bio, EVP_PKEY** out, pem_password_cb* cb, void* user), (bio, out, cb, user))
QUILLORY_FORWARD(libcrypto(), int, EVP_PKEY_is_a, (const EVP_PKEY* pkey, const char* name), (pkey, name))
QUILLORY_FORWARD(libcrypto(), int, EVP_PKEY_get_utf8_string_param,
                 (const EVP_PKEY* pkey, const char* key_name, char* str, size_t max_size, size_t* out_size),
                 (pkey, key_name, str, max_size, out_size))
QUILLORY_FORWARD(libcrypto(), void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
QUILLORY_FORWARD(libcrypto(), int, EVP_DigestVerifyInit,
                 (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                 (ctx, pctx, type, e, pkey))
QUILLORY_FORWARD(libcrypto(), int, EVP_DigestVerify,
                 (EVP_MD_CTX * ctx, const unsigned char* sig, size_t sig_len, const unsigned char* tbs,
                  size_t tbs_len),
                 (ctx, sig, sig_len, tbs, tbs_len))
QUILLORY_FORWARD(libcrypto(), ECDSA_SIG*, d2i_ECDSA_SIG,
                 (ECDSA_SIG * *out, const unsigned char** in, long len), (out, in, len))
QUILLORY_FORWARD(libcrypto(), void, ECDSA_SIG_free, (ECDSA_SIG * sig), (sig))
