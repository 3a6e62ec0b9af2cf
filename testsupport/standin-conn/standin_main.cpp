// pd-conn-standin: a stand-in for the Storage Connector binary, installed by
// tests as pd-conn. See README.md in this folder for what it does and how a
// test steers it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/standin-conn/service.h"
#include "testsupport/standin-conn/state.h"

namespace standin {
namespace {

constexpr const char* kDefaultVersion = "9.9.9-standin";

// The control name of an invocation: "svc-install", "config-web", "version".
std::string controlKey(const std::vector<std::string>& args) {
  if (args.empty()) return "none";
  if ((args[0] == "svc" || args[0] == "config") && args.size() > 1) return args[0] + "-" + args[1];
  return args[0];
}

// The value of --NAME=V or --NAME V in `args` (the last one wins).
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--" + name + "=")) value = args[i].substr(name.size() + 3);
    if (args[i] == "--" + name && i + 1 < args.size()) value = args[i + 1];
  }
  return value;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: pd-conn svc install [--datadir=DIR] | svc start | svc stop | svc remove\n"
               "       pd-conn config web --bindto ADDR --tls selfsigned [--datadir=DIR]\n"
               "       pd-conn version [--json] | serve [--datadir=DIR]\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  State state;
  state.Record(args);

  // Controls a test left for this kind of invocation.
  std::string key = controlKey(args);
  if (state.Exists(key + ".hang")) {
    for (;;) pause();
  }
  if (std::optional<std::string> out = state.Read(key + ".stdout")) {
    std::fwrite(out->data(), 1, out->size(), stdout);
  }
  if (std::optional<std::string> code = state.Read(key + ".exit")) {
    return std::atoi(code->c_str());
  }

  if (key == "version") {
    std::string v = trim(state.Read("version").value_or(kDefaultVersion));
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      std::printf("{\"version\":\"%s\"}\n", v.c_str());
    } else {
      std::printf("pd-conn %s\n", v.c_str());
    }
    return 0;
  }
  if (key == "config-web") {
    std::optional<std::string> bindto = option(args, "bindto");
    std::optional<std::string> tls = option(args, "tls");
    if (!bindto || !tls) return usage();
    // The Admin UI stays on loopback whatever the bind address says: a test
    // stand-in has no business listening on the machine's network.
    state.Write("web", "bindto=" + *bindto + "\ntls=" + *tls + "\n");
    return 0;
  }
  if (key == "serve") return ServeForeground(state);

  std::unique_ptr<ServiceBackend> backend = NewServiceBackend(state);
  if (!backend) {
    std::fprintf(stderr, "unknown PD_STANDIN_MODE\n");
    return 2;
  }
  if (key == "svc-install") return backend->Install(option(args, "datadir"));
  if (key == "svc-start") return backend->Start();
  if (key == "svc-stop") return backend->Stop();
  if (key == "svc-remove") return backend->Remove();
  return usage();
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  return standin::run(std::vector<std::string>(argv + 1, argv + argc));
}
