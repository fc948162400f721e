#include "devserver/faults.hpp"

#include "util/json_fields.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

namespace pm::devserver {

namespace {

constexpr auto kFaultFields =
    json::Fields<Fault>("Fault",
                        json::Field{"path_prefix", &Fault::path_prefix},
                        json::Field{"method", &Fault::method},
                        json::Field{"mcp_method", &Fault::mcp_method},
                        json::Field{"tool", &Fault::tool},
                        json::Field{"count", &Fault::count},
                        json::Field{"after", &Fault::after},
                        json::Field{"for_ms", &Fault::for_ms},
                        json::Field{"stall_ms", &Fault::stall_ms},
                        json::Field{"delay_ms", &Fault::delay_ms},
                        json::Field{"status", &Fault::status},
                        json::Field{"error", &Fault::error},
                        json::Field{"garbage", &Fault::garbage},
                        json::Field{"drop", &Fault::drop});

}  // namespace

util::Result<Fault> ParseFault(const json::Value& v) {
  Fault f;
  if (auto st = json::Read(v, f, kFaultFields); !st) {
    return st.error();
  }
  if (!v.is_object()) {
    return util::Error::New("a fault is a JSON object");
  }
  if (f.count < 0 || f.delay_ms < 0 || f.after < 0 || f.for_ms < 0 ||
      f.stall_ms < 0) {
    return util::Error::New(
        "count, after, for_ms, stall_ms and delay_ms must not be negative");
  }
  if (f.status != 0 && (f.status < 100 || f.status > 599)) {
    return util::Errorf("status %d is not an HTTP status", f.status);
  }
  if (f.status == 0 && !f.garbage && !f.drop && f.delay_ms == 0 &&
      f.stall_ms == 0) {
    return util::Error::New(
        "a fault needs one of status, garbage, drop, stall_ms or delay_ms");
  }
  return f;
}

void WriteFault(json::Writer& w, const Fault& f) {
  json::Write(w, f, kFaultFields);
}

void FaultTable::Add(Fault f) {
  if (f.for_ms > 0) {
    f.expires =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(f.for_ms);
  }
  active.push_back(std::move(f));
}

std::optional<Fault> FaultTable::Take(const HttpRequest& req,
                                      std::string_view mcp_method,
                                      std::string_view tool) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(active,
                [&](const Fault& f) { return f.expires && *f.expires <= now; });
  for (auto it = active.begin(); it != active.end(); ++it) {
    const Fault& f = *it;
    if (!util::HasPrefix(req.RawPath(), f.path_prefix)) {
      continue;
    }
    if (!f.method.empty() &&
        util::ToLower(f.method) != util::ToLower(req.method)) {
      continue;
    }
    if (!f.mcp_method.empty() && f.mcp_method != mcp_method) {
      continue;
    }
    if (!f.tool.empty() && f.tool != tool) {
      continue;
    }
    if (it->after > 0) {
      --it->after;
      continue;
    }
    Fault hit = f;
    if (it->count > 0) {
      --it->count;
      if (it->count == 0) {
        active.erase(it);
      }
    }
    return hit;
  }
  return std::nullopt;
}

std::optional<HttpReply> FaultReply(const Fault& f) {
  HttpReply r;
  if (f.drop) {
    r.drop = true;
  } else if (f.garbage) {
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<html><body>502 Bad Gateway (not JSON)</body></html>\n";
  } else if (f.status != 0) {
    r = ErrorReply(static_cast<int>(f.status), f.error);
  } else {
    return std::nullopt;
  }
  r.delay = std::chrono::milliseconds(f.delay_ms);
  return r;
}

std::string DescribeFault(const Fault& f) {
  std::string d;
  if (f.stall_ms > 0) {
    d = "stall " + std::to_string(f.stall_ms) + "ms";
  }
  if (f.delay_ms > 0) {
    d +=
        (d.empty() ? "delay " : ", delay ") + std::to_string(f.delay_ms) + "ms";
  }
  std::string what;
  if (f.drop) {
    what = "drop";
  } else if (f.garbage) {
    what = "garbage";
  } else if (f.status != 0) {
    what = "status " + std::to_string(f.status);
  }
  if (!what.empty()) {
    d += d.empty() ? what : ", " + what;
  }
  return d;
}

}  // namespace pm::devserver
