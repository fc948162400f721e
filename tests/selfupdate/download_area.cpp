/*
 * Serves an in-memory map of files over HTTP and records the trial runs of a client pointed at it.
 * One mutex guards both the map and the trial list, since requests are answered while a test
 * publishes or withdraws files.
 */
#include "selfupdate/download_area.hpp"

#include "util/strings.hpp"

namespace pm::selfupdate::test {

DownloadArea::DownloadArea() {
  server.SetHandler([this](const pm::test::RecordedRequest& req) {
    const std::string prefix = "/downloads/";
    std::lock_guard<std::mutex> lock(mu_);
    // rfind from position 0 matches only at the start: "/downloads/version.txt" looks up
    // "version.txt".
    if (req.method == "GET" && req.target.rfind(prefix, 0) == 0) {
      auto it = files_.find(req.target.substr(prefix.size()));
      if (it != files_.end()) {
        return pm::test::Reply(200, it->second, "application/octet-stream");
      }
    }
    return pm::test::Reply(404, "404 page not found\n", "text/plain");
  });
}

void DownloadArea::Publish(const std::string& name,
                           const std::string& content) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = content;
}

void DownloadArea::Withdraw(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.erase(name);
}

void DownloadArea::PublishRelease(const std::string& version,
                                  const std::string& asset_name,
                                  const std::string& asset) {
  // Each Publish takes the non-recursive mutex itself, so it must not be held here; a request
  // between two calls can see a half-published release.
  Publish("version.txt", version + "\n");
  Publish(asset_name, asset);
  // The digest is fixed here: publishing other bytes under asset_name later leaves it stale, which
  // gives tests a checksum mismatch.
  Publish("SHA256SUMS", Sha256Hex(asset) + "  " + asset_name + "\n");
}

std::vector<std::string> DownloadArea::Targets() const {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    out.push_back(r.target);
  }
  return out;
}

Client DownloadArea::StandInClient() {
  Client client = New(URL());
  // The lambda keeps `this`, so the client must not run a trial after this area is gone.
  client.Trial = [this](const util::Context& /*ctx*/,
                        const std::string& path) -> util::Result<std::string> {
    std::lock_guard<std::mutex> lock(mu_);
    trials_.push_back({path, pm::test::ReadFile(path)});
    // Trimming turns the published "0.14.0\n" into "0.14.0".
    return std::string(util::TrimSpace(files_["version.txt"]));
  };
  return client;
}

std::vector<DownloadArea::Trial> DownloadArea::Trials() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trials_;
}

}  // namespace pm::selfupdate::test
