// The stand-in Admin UI: answers GET /health with 200 and serves a small
// setup-wizard page at "/", over plain http or over https with a self-signed
// certificate made at start. It listens on loopback only.
//
// Thread safety: one server per process, serving one connection at a time.
#pragma once

#include <memory>
#include <string>

namespace standin {

inline constexpr int kAdminPort = 8883;

class Server {
 public:
  ~Server();

  // Binds 127.0.0.1:kAdminPort and, when `tls`, makes a key pair and a
  // self-signed certificate. Returns false with a reason in *err.
  static std::unique_ptr<Server> Listen(bool tls, std::string* err);

  int listen_fd() const { return fd_; }
  // Accepts and answers connections until the process is ended.
  [[noreturn]] void Serve();

 private:
  Server() = default;
  void answer(int conn);

  int fd_ = -1;
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
};

}  // namespace standin
