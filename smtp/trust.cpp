#include "smtp/trust.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>

namespace pelrin {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Verifies the chain of ctx once more against a store built as
// SSL_CTX_set_default_verify_paths builds one (bundle file, hashed
// directory, default URIs), with ctx's leaf, the peer's other certificates,
// parameters (purpose, host name or address, flags, security level) and
// callback, and gives ctx the outcome: error, depth and verified chain, as
// if ctx itself had been verified against that store.
int VerifyWithDefaultStore(X509_STORE_CTX* ctx) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> full(X509_STORE_CTX_new());
  if (store == nullptr || full == nullptr || X509_STORE_set_default_paths(store.get()) != 1 ||
      X509_STORE_CTX_init(full.get(), store.get(), X509_STORE_CTX_get0_cert(ctx),
                          X509_STORE_CTX_get0_untrusted(ctx)) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(full.get()),
                             X509_STORE_CTX_get0_param(ctx)) != 1) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  X509_STORE_CTX_set_verify_cb(full.get(), X509_STORE_CTX_get_verify_cb(ctx));
  const int ssl_index = SSL_get_ex_data_X509_STORE_CTX_idx();
  X509_STORE_CTX_set_ex_data(full.get(), ssl_index, X509_STORE_CTX_get_ex_data(ctx, ssl_index));

  const int ok = X509_verify_cert(full.get());

  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(full.get()));
  X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(full.get()));
  // The second pass's certificates go with its store; the chain holds its
  // own references.
  X509_STORE_CTX_set_current_cert(ctx, nullptr);
  X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(full.get()));
  X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(ctx),
                                  X509_STORE_CTX_get0_param(full.get()));
  return ok;
}

// SSL_CTX_set_cert_verify_callback: the directory first, then the whole
// default store when the directory alone doesn't do.
int VerifyDirectoryFirst(X509_STORE_CTX* ctx, void*) {
  ERR_set_mark();
  if (X509_verify_cert(ctx) > 0) {
    ERR_clear_last_mark();
    return 1;
  }
  // Whatever the first pass left on the queue is not the verdict.
  ERR_pop_to_mark();
  return VerifyWithDefaultStore(ctx);
}

bool EnvironmentSet(const char* name) { return secure_getenv(name) != nullptr; }

}  // namespace

bool UseHostTrustStore(SSL_CTX* ctx) {
  // OpenSSL reads these with secure_getenv too; set, even to an empty
  // value, they replace the default paths.
  if (EnvironmentSet(X509_get_default_cert_file_env()) ||
      EnvironmentSet(X509_get_default_cert_dir_env()))
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
  X509_LOOKUP* dir = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (dir == nullptr ||
      X509_LOOKUP_add_dir(dir, X509_get_default_cert_dir(), X509_FILETYPE_PEM) != 1)
    return false;
  SSL_CTX_set_cert_verify_callback(ctx, VerifyDirectoryFirst, nullptr);
  return true;
}

}  // namespace pelrin
