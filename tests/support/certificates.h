#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace parlowick::test {

// In `dir`: a test certificate authority (ca.key, ca.pem, valid two days from now, named
// `ca_name`) and a request for a certificate for `server_name` (server.key, server.csr),
// all with EC keys, made with the openssl command.
void make_ca_and_request(const std::filesystem::path& dir, const std::string& ca_name,
                         const std::string& server_name);

// A test certificate authority of its own and a server certificate for `server_name`
// that it signed, valid for one day in 2020 only: in order but for having expired.
// Made with the openssl command in a temporary directory.
struct ExpiredCertificate {
  explicit ExpiredCertificate(const std::string& server_name);
  TempDir dir{"parlowick-expired-cert"};
  std::filesystem::path ca, cert, key;
};

}  // namespace parlowick::test
