#pragma once

#include "selfupdate/release.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pm::selfupdate::test {

// The SHA-256 of `data` as 64 lower-case hex digits.
using pm::test::Sha256Hex;

// A download area on a real loopback server: files published under
// /downloads/<name>, everything else 404 with a short page. Files can be
// changed while the server runs.
class DownloadArea {
 public:
  DownloadArea();

  // The site's base address ("http://127.0.0.1:<port>").
  [[nodiscard]] std::string URL() const { return server.URL(); }
  void Publish(const std::string& name, const std::string& content);
  void Withdraw(const std::string& name);
  // Publishes version.txt, the asset and a SHA256SUMS listing the asset.
  void PublishRelease(const std::string& version,
                      const std::string& asset_name,
                      const std::string& asset);
  // The request targets so far, in order.
  [[nodiscard]] std::vector<std::string> Targets() const;

  // A client of this area that starts no downloaded program: its stand-in
  // bytes pass the trial run as the version version.txt announces at that
  // moment. Each trial is recorded (Trials).
  [[nodiscard]] Client StandInClient();
  // A trial run the stand-in client made: the path it ran, and the bytes
  // there at that moment.
  struct Trial {
    std::string path;
    std::string content;
  };
  [[nodiscard]] std::vector<Trial> Trials() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<Trial> trials_;

 public:
  // Declared last, so that it stops, and its threads stop reading the files,
  // before they go.
  pm::test::HttpTestServer server;
};

}  // namespace pm::selfupdate::test
