// Client TLS shared by the WebSocket and the HTTPS client: system trust store, SNI, host-name checks.

#include "net/tls.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace parlowick::net {

boost::asio::ssl::context client_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

void expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Used only as a parser: a host that reads as an IPv4 or IPv6 literal is matched against the
  // certificate's IP entries, anything else as a DNS name.
  boost::asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI carries DNS names only, so an IP address gets just the certificate check; a name needs
  // both calls to succeed.
  bool ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                  : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  if (!ok) throw std::runtime_error("cannot verify TLS peer " + host);
}

std::string certificate_problem(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  // A handshake that failed for another reason, such as a reset, leaves X509_V_OK, hence the empty
  // text.
  return verify == X509_V_OK ? "" : X509_verify_cert_error_string(verify);
}

}  // namespace parlowick::net
