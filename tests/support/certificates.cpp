/*
 * Runs the openssl command to make test certificates in a directory. A self-signed authority and a
 * server's signing request come first; the constructor then writes the small database that
 * `openssl ca` needs and signs the request with dates that have passed. Each step reads files that
 * an earlier one wrote, so the order matters.
 */
#include "support/certificates.h"

#include <fstream>

namespace parlowick::test {

void make_ca_and_request(const std::filesystem::path& dir, const std::string& ca_name,
                         const std::string& server_name) {
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Each call generates a new key pair. -nodes leaves the key file unencrypted, so openssl does
  // not stop to ask for a passphrase.
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "req"};
    argv.insert(argv.end(), ec_key.begin(), ec_key.end());
    argv.insert(argv.end(), args.begin(), args.end());
    run_command(argv);
  };
  req({"-x509", "-days", "2", "-subj", "/CN=" + ca_name, "-keyout", (dir / "ca.key").string(), "-out",
       (dir / "ca.pem").string()});
  req({"-subj", "/CN=" + server_name, "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string()});
}

ExpiredCertificate::ExpiredCertificate(const std::string& server_name) {
  ca = dir.path / "ca.pem";
  cert = dir.path / "server.pem";
  key = dir.path / "server.key";
  const auto ca_key = dir.path / "ca.key", csr = dir.path / "server.csr", config = dir.path / "ca.cnf";
  make_ca_and_request(dir.path, "Parlowick Expiry Test CA", server_name);

  // `openssl x509` of OpenSSL 3.0 only counts days from now; `openssl ca` takes any
  // start and end date.
  std::ofstream(dir.path / "index.txt");
  // These temporary streams close at the end of their statements, so the files are complete before
  // openssl reads them.
  std::ofstream(dir.path / "serial") << "01\n";
  std::ofstream(config) << "[ca]\ndefault_ca = test_ca\n"
                        << "[test_ca]\n"
                        << "database = " << (dir.path / "index.txt").string() << "\n"
                        << "new_certs_dir = " << dir.path.string() << "\n"
                        << "serial = " << (dir.path / "serial").string() << "\n"
                        << "default_md = sha256\npolicy = any\nunique_subject = no\nx509_extensions = server\n"
                        << "[any]\ncommonName = supplied\n"
                        << "[server]\nsubjectAltName = DNS:" << server_name << "\nextendedKeyUsage = serverAuth\n";
  // -batch signs without asking for confirmation, which would otherwise wait for input.
  run_command({"openssl", "ca", "-batch", "-notext", "-config", config.string(), "-cert", ca.string(), "-keyfile",
               ca_key.string(), "-in", csr.string(), "-out", cert.string(), "-startdate", "20200101000000Z",
               "-enddate", "20200102000000Z"});
}

}  // namespace parlowick::test
