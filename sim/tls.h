#pragma once
// A throw-away self-signed certificate for the HTTPS mode.
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace sim {

// An HTTPS server with a fresh P-256 key and a certificate for 127.0.0.1 and
// localhost; writes the certificate as PEM to `cert_out` when that is set.
// Throws std::runtime_error when OpenSSL fails.
std::unique_ptr<httplib::Server> make_tls_server(const std::string& cert_out);

}  // namespace sim
