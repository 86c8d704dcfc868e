#include "text/wipe.hpp"

#include <openssl/crypto.h>

namespace pelrin {

void Wipe(std::string& s) {
  // Within the capacity resize() doesn't reallocate; it makes every byte of
  // the buffer part of the text, so all of it may be written.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace pelrin
