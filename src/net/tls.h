#pragma once

// Client TLS shared by the WebSocket and the HTTPS client: system trust store, SNI, host-name checks.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace parlowick::net {

// A client TLS context that verifies peers against the system trust store (which
// OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR settings can extend, as everywhere else).
boost::asio::ssl::context client_tls_context();

// Prepares one connection to `host` (a name or an IP address): SNI for names, and
// the certificate must be for that host. Throws std::runtime_error when it cannot.
void expect_peer(SSL* ssl, const std::string& host);

// Why the peer's certificate was refused after a failed handshake ("certificate has
// expired", "unable to get local issuer certificate"), or empty when it was not.
std::string certificate_problem(SSL* ssl);

}  // namespace parlowick::net
