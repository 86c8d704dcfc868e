#pragma once
// The token file on disk (oauth2/token_file.hpp gives its text): checked
// as pelrin.ini is before a command it names is run, read, and replaced as
// a whole, all under an exclusive lock, so two runs that renew at the same
// moment never lose the refresh token one of them was given.

#include <string>
#include <string_view>

#include "oauth2/token_file.hpp"
#include "os/unique_fd.hpp"
#include "text/error.hpp"

namespace pelrin {

inline constexpr std::string_view kTokenFileKey = "OAUTH2_TOKEN_FILE";

class TokenStore {
 public:
  // Makes the file's missing directories (mode 0700) for an absolute path,
  // creates the lock file PATH.lock beside it, opens it as pelrin.ini is
  // opened (os/trusted_file.hpp: every directory on the way and the file
  // owned by the user or root and writable by no one else, checked on the
  // descriptor that is locked) and waits for the lock (at most a minute).
  // Errors begin with "OAUTH2_TOKEN_FILE: "; a check that fails is
  // OpenTrustedFile's text ("... : not reading it").
  [[nodiscard]] static Result<TokenStore> Open(std::string path);

  // The file's tokens, the file opened and checked as the lock file is;
  // none when it doesn't exist yet.
  [[nodiscard]] Result<TokenFile> Read() const;

  // Replaces the file with tokens' text: a new file of mode 0600 beside it,
  // written, flushed to the disk, renamed over the old one, and the
  // directory flushed.
  [[nodiscard]] Status Write(const TokenFile& tokens) const;

  const std::string& path() const { return path_; }

 private:
  TokenStore(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  UniqueFd lock_;  // holds the flock until the store goes
};

}  // namespace pelrin
