/*
 * Runs a small HTTP or HTTPS responder on the loopback address at kAdminPort. Listen binds the
 * socket and, when TLS is asked for, builds an SSL_CTX around a freshly generated key and a
 * self-signed certificate held by TlsContext. Serve then accepts connections one after another,
 * gives each five-second read and write limits, and hands it to answer. answer does the TLS
 * handshake when there is a context, reads up to the end of the headers, gets a reply from
 * response based on the request line, and writes it.
 */
#include "testsupport/standin-conn/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin {

// Owns the SSL_CTX; its destructor also runs when Listen gives up before a context exists, and
// SSL_CTX_free ignores null.
struct Server::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

namespace {

std::string sslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Builds the extension from its text form with the certificate as its own issuer and appends it
// last; X509_add_ext keeps its own copy, so the built one is freed either way.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A fresh P-256 key and a certificate for localhost/127.0.0.1 signed by it.
SSL_CTX* selfSignedContext(std::string* err) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    *err = sslError("generate key");
    return nullptr;
  }
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which the alternative-name extension needs; validity runs from
  // one hour before now to 365 × 24 × 3600 = 31,536,000 seconds after.
  bool ok = cert != nullptr && X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(time(nullptr))) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert, key) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 &&
         addExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // Any earlier failure skips the context, and a failure here frees it, so the caller gets a
  // complete context or null with *err set; certificate and key are released in every case.
  SSL_CTX* ctx = ok ? SSL_CTX_new(TLS_server_method()) : nullptr;
  ok = ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
       SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (!ok) {
    *err = sslError("self-signed certificate");
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Only the request line counts, or the whole text when it holds no CRLF; the path must end at a
// space or '?', so "GET /healthz HTTP/1.1" or a POST to /health gets 404.
std::string response(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  std::string status = "404 Not Found", body = "not found\n", type = "text/plain";
  if (line.starts_with("GET /health ") || line.starts_with("GET /health?")) {
    status = "200 OK";
    body = "ok\n";
  } else if (line.starts_with("GET / ") || line.starts_with("GET /?")) {
    status = "200 OK";
    type = "text/html";
    body = "<!doctype html><title>Setup</title><h1>Storage Connector setup (stand-in)</h1>\n";
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace

Server::~Server() {
  if (fd_ >= 0) close(fd_);
}

// On any failure this returns null and the Server's destructor closes a socket already opened;
// binding comes before key generation, so a busy port is reported first.
std::unique_ptr<Server> Server::Listen(bool tls, std::string* err) {
  std::unique_ptr<Server> s(new Server);
  s->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(s->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kAdminPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->fd_, 64) != 0) {
    *err = "listen on 127.0.0.1:" + std::to_string(kAdminPort) + ": " + std::strerror(errno);
    return nullptr;
  }
  if (tls) {
    s->tls_ = std::make_unique<TlsContext>();
    s->tls_->ctx = selfSignedContext(err);
    if (s->tls_->ctx == nullptr) return nullptr;
  }
  return s;
}

void Server::Serve() {
  // Ignored so that a TLS write to a client that has gone away does not end the process; plain
  // sends use MSG_NOSIGNAL instead.
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A client that stalls must not keep the health route from others for long.
    timeval limit{5, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    answer(conn);
    close(conn);
  }
}

void Server::answer(int conn) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  auto receive = [&](char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(conn, buf, n, 0));
  };
  std::string request;
  char buf[2048];
  // Reading stops at the blank line, at end of stream, on an error or time-out, or once 16384
  // bytes are held; the size is checked before each read of up to 2048 bytes, so the text can
  // reach 18431 bytes.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    int n = receive(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    // A TLS handshake sent to the plain server gets no answer at once
    // rather than after the read time-out.
    if (!ssl && request[0] == 0x16) return;
  }
  std::string reply = response(request);
  if (ssl) {
    // The write's result is not checked, and SSL_shutdown sends the closing alert without waiting
    // for the client's.
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
    SSL_free(ssl);
  } else if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
    // The client went away; nothing to tell it.
  }
}

}  // namespace standin
