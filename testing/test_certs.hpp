#pragma once
// Test-only: a throwaway certificate authority made at test time with the
// OpenSSL C API, and server certificates it issues, written as PEM files in a
// temporary directory. Point SSL_CERT_FILE at ca_file() to trust the CA.
// Library code never includes this file.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelrin::testkit {

// A directory under TMPDIR, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelrin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The SHA-256 fingerprint of the (first) PEM certificate in path; all
// zero when there is none.
inline std::array<unsigned char, 32> FingerprintOfFile(const std::string& path) {
  std::array<unsigned char, 32> digest{};
  FILE* f = std::fopen(path.c_str(), "r");
  X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  unsigned int size = 0;
  if (cert != nullptr) X509_digest(cert, EVP_sha256(), digest.data(), &size);
  X509_free(cert);
  return digest;
}

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestCa {
 public:
  // A self-signed CA, valid from an hour ago for a day, written to
  // <dir>/<stem>-ca.pem.
  TestCa(const TempDir& dir, std::string stem = "test")
      : dir_(&dir), stem_(std::move(stem)), key_(NewKey()) {
    cert_ = NewCert(key_, nullptr, key_, "pelrin " + stem_ + " CA", -3600, 86400);
    Extend(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    Extend(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    Extend(cert_, cert_, NID_subject_key_identifier, "hash");
    Sign(cert_, key_);
    ca_file_ = dir.File(stem_ + "-ca.pem");
    WriteCert(cert_, ca_file_);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return ca_file_; }

  // A server certificate for names (DNS names or IP addresses, as
  // subjectAltName entries), valid from now + not_before_s to now +
  // not_after_s seconds.
  CertFiles Issue(const std::string& stem, const std::vector<std::string>& names,
                  long not_before_s = -3600, long not_after_s = 86400) {
    CertOptions options;
    options.names = names;
    options.not_before_s = not_before_s;
    options.not_after = std::time(nullptr) + not_after_s;
    return Issue(stem, options);
  }

  struct CertOptions {
    std::vector<std::string> names;  // subjectAltName entries: DNS names or IP addresses
    std::string common_name;         // the subject's CN; the first name when empty
    bool san = true;                 // false: no subjectAltName extension at all
    bool rsa = false;                // an RSA key (for static-RSA suites) instead of P-256
    long not_before_s = -3600;       // from now
    std::time_t not_after = 0;       // a time; 0: a day from now
  };

  CertFiles Issue(const std::string& stem, const CertOptions& options) {
    EVP_PKEY* key = options.rsa ? EVP_RSA_gen(2048) : NewKey();
    Check(key != nullptr, "key generation");
    const std::string cn = !options.common_name.empty() ? options.common_name
                           : options.names.empty()      ? "server"
                                                        : options.names.front();
    X509* cert = NewCert(key, cert_, key_, cn, options.not_before_s, 86400);
    const std::time_t not_after =
        options.not_after != 0 ? options.not_after : std::time(nullptr) + 86400;
    Check(ASN1_TIME_set(X509_getm_notAfter(cert), not_after) != nullptr, "ASN1_TIME_set");
    std::string san;
    for (const auto& n : options.names) {
      if (!san.empty()) san += ',';
      const bool ip = n.find_first_not_of("0123456789.") == std::string::npos ||
                      n.find(':') != std::string::npos;
      san += (ip ? "IP:" : "DNS:") + n;
    }
    if (options.san && !san.empty()) Extend(cert, cert_, NID_subject_alt_name, san);
    Extend(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
    Extend(cert, cert_, NID_ext_key_usage, "serverAuth");
    Extend(cert, cert_, NID_authority_key_identifier, "keyid");
    Sign(cert, key_);
    CertFiles files{dir_->File(stem_ + "-" + stem + ".pem"),
                    dir_->File(stem_ + "-" + stem + ".key")};
    WriteCert(cert, files.cert);
    WriteKey(key, files.key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
  }

 private:
  static void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
  }
  static EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "EVP_EC_gen");
    return key;
  }
  static X509* NewCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* /*issuer_key*/, const std::string& cn,
                       long not_before_s, long not_after_s) {
    static long serial = 1;
    X509* cert = X509_new();
    Check(cert != nullptr, "X509_new");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    return cert;
  }
  static void Extend(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "X509V3_EXT_conf_nid");
    Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(ext);
  }
  static void Sign(X509* cert, EVP_PKEY* key) {
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
  }
  static void WriteCert(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    Check(f != nullptr, "fopen");
    const bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    Check(ok, "PEM_write_X509");
  }
  static void WriteKey(EVP_PKEY* key, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    Check(f != nullptr, "fopen");
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    Check(ok, "PEM_write_PrivateKey");
  }

  const TempDir* dir_;
  std::string stem_;
  EVP_PKEY* key_;
  X509* cert_ = nullptr;
  std::string ca_file_;
};

}  // namespace pelrin::testkit
