// pd-logverify: checks the HMAC chain of signed log files.
//
//   pd-logverify --key-file K [--json] [--anchors A] FILE...
//
// Files may be given in any order, plain or gzip-compressed. Exit status 0
// when every chain verifies, 1 when a chain is broken or a line belongs to no
// chain, 2 when the key, a checkpoint file or a log file cannot be read.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libs/loglib/chainverify.h"

namespace {

using pd::loglib::chainBreak;
using pd::loglib::verifyReport;

nlohmann::json breakJSON(const chainBreak& b) {
  return {{"file", b.file}, {"line", b.line}, {"reason", b.reason}};
}

void printJSON(const verifyReport& r) {
  nlohmann::json chains = nlohmann::json::array();
  for (const auto& c : r.chains) {
    nlohmann::json j = {{"chain_id", c.chainID}, {"first_seq", c.firstSeq},
                        {"last_seq", c.lastSeq}, {"segments", c.segments},
                        {"lines", c.lines},      {"ok", c.ok}};
    if (!c.ok) j["broken"] = breakJSON(c.broken);
    chains.push_back(j);
  }
  nlohmann::json stray = nlohmann::json::array();
  for (const auto& b : r.stray) stray.push_back(breakJSON(b));
  nlohmann::json out = {{"ok", r.ok()}, {"chains", chains}, {"stray", stray}};
  std::cout << out.dump(2) << "\n";
}

void printPlain(const verifyReport& r) {
  for (const auto& c : r.chains) {
    if (c.ok) {
      std::cout << "chain " << c.chainID << ": ok, segments " << c.firstSeq << " to " << c.lastSeq
                << ", " << c.lines << " lines\n";
    } else {
      std::cout << "chain " << c.chainID << ": BROKEN at " << c.broken.file << " line "
                << c.broken.line << ": " << c.broken.reason << "\n";
    }
  }
  for (const auto& b : r.stray) {
    std::cout << "BROKEN at " << b.file << " line " << b.line << ": " << b.reason << "\n";
  }
  if (r.chains.empty() && r.stray.empty()) std::cout << "no signed lines found\n";
  std::cout << (r.ok() ? "OK\n" : "FAILED\n");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Verifies the HMAC chain of signed log files"};
  std::string keyFile, anchorFile;
  bool json = false;
  std::vector<std::string> files;
  app.add_option("--key-file", keyFile, "file holding the chain secret as raw bytes")->required();
  app.add_flag("--json", json, "machine-readable output");
  app.add_option("--anchors", anchorFile, "checkpoints, one JSON line each");
  app.add_option("files", files, "signed log files, plain or .gz")->required();
  CLI11_PARSE(app, argc, argv);

  std::string key;
  if (pd::Status s = pd::loglib::readLogFile(keyFile, &key); !s.ok()) {
    std::cerr << "pd-logverify: key: " << s.message() << "\n";
    return 2;
  }
  std::vector<pd::loglib::ChainAnchor> anchors;
  if (!anchorFile.empty()) {
    std::string text;
    if (pd::Status s = pd::loglib::readLogFile(anchorFile, &text); !s.ok()) {
      std::cerr << "pd-logverify: anchors: " << s.message() << "\n";
      return 2;
    }
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.empty()) continue;
      pd::loglib::ChainAnchor a;
      if (!pd::loglib::anchorFromJSON(line, &a)) {
        std::cerr << "pd-logverify: " << anchorFile << " line " << n << ": not a checkpoint\n";
        return 2;
      }
      anchors.push_back(std::move(a));
    }
  }
  std::vector<pd::loglib::chainFile> inputs;
  for (const std::string& f : files) {
    pd::loglib::chainFile cf{f, {}};
    if (pd::Status s = pd::loglib::readLogFile(f, &cf.data); !s.ok()) {
      std::cerr << "pd-logverify: " << s.message() << "\n";
      return 2;
    }
    inputs.push_back(std::move(cf));
  }
  verifyReport report;
  pd::loglib::verifyChains(key, inputs, anchors, &report);
  if (json) {
    printJSON(report);
  } else {
    printPlain(report);
  }
  return report.ok() ? 0 : 1;
}
