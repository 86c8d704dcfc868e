#pragma once
// Wiping a buffer that held a secret (the password, the AUTH PLAIN
// response) before its memory is reused or given back, so a core, a swap
// page or a later allocation can't show it.

#include <string>

namespace pelrin {

// Overwrites s's whole buffer with zeros through OPENSSL_cleanse, which the
// compiler may not drop as a dead store, then empties s. The whole capacity
// is wiped, not only the current text: a string that was moved from still
// holds a short text in its own small buffer, and one that shrank holds the
// bytes past its end. The buffer is kept (s.data() and s.capacity() don't
// change), so what it held is gone, not merely handed back to the
// allocator.
void Wipe(std::string& s);

}  // namespace pelrin
