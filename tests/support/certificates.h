#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace parlowick::test {

// A test certificate authority of its own and a server certificate for `server_name`
// that it signed, valid for one day in 2020 only: in order but for having expired.
// Made with the openssl command in a temporary directory.
struct ExpiredCertificate {
  explicit ExpiredCertificate(const std::string& server_name);
  TempDir dir{"parlowick-expired-cert"};
  std::filesystem::path ca, cert, key;
};

}  // namespace parlowick::test
