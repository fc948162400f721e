/*
 * Runs the service and its HTTP server inside the test process and gives tests short helpers to
 * talk to it. Start builds the pair and Stop takes it down; the request helpers open a fresh
 * client on the current port, so they keep working after a restart. Helpers that return JSON
 * record a test failure and hand back an empty value when something goes wrong, so the test goes
 * on.
 */
#include "devserver_fixture.hpp"

namespace pm::devserver::test {
namespace {

constexpr std::string_view kStandardSeed = R"({
  "settings": {"pre_prompt": "Be brief.", "harness": "", "model": "m", "effort": ""},
  "project": {"id": "p", "name": "Project P"},
  "todos": [
    {"id": "7", "title": "Seven", "status": "new", "ai_task": true, "ai_ready": true,
     "ai_instructions": "do seven",
     "attachments": [{"name": "brief.txt", "text": "the brief"},
                     {"name": "shot.png", "content_type": "image/png", "data": "iVBORw0KGgo="}]},
    {"id": "8", "title": "Eight", "status": "in_progress", "ai_task": true, "ai_ready": true,
     "ai_plan": true, "notes": ["Plan: do eight"]},
    {"id": "9", "title": "Nine", "status": "new", "ai_task": true, "ai_ready": false},
    {"id": "10", "title": "Ten", "status": "new", "ai_task": false},
    {"id": "11", "title": "Eleven", "status": "review", "ai_task": true, "ai_ready": true,
     "epic": "Mobile", "epic_branch": "epic/mobile-app", "epic_autonomous": true}
  ]
})";

// An empty token sends no Authorization header at all, which is how tests make anonymous requests.
void SetAuth(httplib::Headers& h, std::string_view token) {
  if (!token.empty()) {
    h.emplace("Authorization", "Bearer " + std::string(token));
  }
}

}  // namespace

Seed SeedFrom(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message());
  if (!doc) {
    return {};
  }
  auto seed = ParseSeed(*doc);
  EXPECT_TRUE(seed) << (seed ? "" : seed.error().Message());
  // A bad seed is reported as a failure and replaced by an empty one, since ASSERT cannot be used
  // in a function that returns a value.
  return seed ? std::move(*seed) : Seed{};
}

Seed StandardSeed() { return SeedFrom(kStandardSeed); }

void DevServerTest::Start(Seed seed, ServiceOptions options) {
  // Lets a test call Start again with another seed or other options.
  Stop();
  if (options.token.empty()) {
    options.token = std::string(kToken);
  }
  // The service comes first because the server is built on a reference to it.
  service_ = std::make_unique<Service>(std::move(options), std::move(seed));
  server_ = std::make_unique<Server>(*service_);
  // Port 0 lets the system choose a free port, so test programs running side by side do not
  // collide.
  auto st = server_->Start("127.0.0.1", 0);
  // ASSERT leaves only Start, not the test that called it.
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_GT(server_->port(), 0);
}

void DevServerTest::Stop() {
  if (server_) {
    server_->Stop();
  }
  // The server goes before the service it refers to. Both may be null here, as on the first Start.
  server_.reset();
  service_.reset();
}

std::unique_ptr<httplib::Client> DevServerTest::NewClient() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  c->set_connection_timeout(std::chrono::seconds(10));
  c->set_read_timeout(std::chrono::seconds(30));
  c->set_write_timeout(std::chrono::seconds(10));
  // Paths go out exactly as the tests write them ("a+b" stays "a+b").
  c->set_url_encode(false);
  return c;
}

httplib::Result DevServerTest::Get(const std::string& path,
                                   std::string_view token) const {
  httplib::Headers h;
  SetAuth(h, token);
  return NewClient()->Get(path, h);
}

httplib::Result DevServerTest::Post(const std::string& path,
                                    const std::string& body,
                                    std::string_view token) const {
  httplib::Headers h;
  SetAuth(h, token);
  return NewClient()->Post(path, h, body, "application/json");
}

httplib::Result DevServerTest::Patch(const std::string& path,
                                     const std::string& body,
                                     std::string_view token) const {
  httplib::Headers h;
  SetAuth(h, token);
  return NewClient()->Patch(path, h, body, "application/json");
}

// Unlike the other helpers, this adds no token; the caller passes every header it needs.
httplib::Result DevServerTest::Delete(const std::string& path,
                                      const httplib::Headers& headers) const {
  return NewClient()->Delete(path, headers);
}

json::Value DevServerTest::State() const {
  auto res = NewClient()->Get("/_dev/state");
  EXPECT_TRUE(res);
  if (!res) {
    return {};
  }
  EXPECT_EQ(res->status, 200);
  return BodyJson(res);
}

httplib::Result DevServerTest::Mcp(const std::string& body,
                                   const httplib::Headers& extra) const {
  // Headers can hold a name twice, so an Authorization or Accept in `extra` is sent beside the
  // ones added here, not in place of them.
  httplib::Headers h = extra;
  SetAuth(h, kToken);
  // MCP over HTTP asks clients to accept both a plain JSON reply and an event stream.
  h.emplace("Accept", "application/json, text/event-stream");
  return NewClient()->Post("/api/mcp", h, body, "application/json");
}

// Calls the tool without an initialize before it, and returns the whole JSON-RPC reply, so the
// caller looks for "result" or "error" itself.
json::Value DevServerTest::CallTool(std::string_view name,
                                    const json::Value& arguments) const {
  json::Writer w;
  w.BeginObject();
  w.Key("id").Int(1);
  w.Key("jsonrpc").String("2.0");
  w.Key("method").String("tools/call");
  w.Key("params").BeginObject();
  w.Key("arguments").Value(arguments);
  w.Key("name").String(name);
  w.EndObject();
  w.EndObject();
  auto res = Mcp(w.str());
  EXPECT_TRUE(res);
  if (!res) {
    return {};
  }
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  return BodyJson(res);
}

void DevServerTest::AddFault(const std::string& fault_json) const {
  auto res = NewClient()->Post("/_dev/faults", fault_json, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 204) << res->body;
}

// Does not look at the status, so error replies can be read too.
json::Value BodyJson(const httplib::Result& res) {
  if (!res) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  auto v = json::Parse(res->body);
  EXPECT_TRUE(v) << "not JSON: " << res->body;
  return v ? std::move(*v) : json::Value();
}

// Returns a copy of the first match. A missing id is not reported here and shows only in what the
// caller compares.
json::Value FindById(const json::Value& list, std::string_view id) {
  if (!list.is_array()) {
    return {};
  }
  for (const auto& e : list) {
    if (e.is_object() && e.value("id", "") == id) {
      return e;
    }
  }
  return {};
}

}  // namespace pm::devserver::test
