#include "text/wipe.hpp"

#include <openssl/crypto.h>

namespace pelrin {

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace pelrin
