// The model backend's Chat Completions API over HTTP: what each kind of
// scripted turn answers, in the chunks an OpenAI-compatible client reads.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loopback_program.hpp"

namespace pm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A request as opencode sends one of the agent's turns: with tools, streamed,
// asking for the usage.
json AgentRequest() {
  // Having "tools" is what makes a request take a scripted turn; without it the backend treats it
  // as a side request. In nlohmann's brace syntax a list of string-keyed pairs becomes an object,
  // so the extra braces around the message and the tool are what make them one-element arrays.
  return {{"model", "fake-model"},
          {"max_tokens", 8192},
          {"messages", {{{"role", "user"}, {"content", "hi"}}}},
          {"tools",
           {{{"type", "function"},
             {"function",
              {{"name", "bash"}, {"parameters", {{"type", "object"}}}}}}}},
          {"tool_choice", "auto"},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

// The data of a server-sent event stream: each `data:` line's JSON, or the
// text itself where it is none ("[DONE]").
std::vector<json> DataLines(const std::string& body) {
  std::vector<json> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) {
      // A last line without a newline still counts: end becomes the body's size, and pos then
      // steps past it and ends the loop.
      end = body.size();
    }
    const std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    // Blank separator lines and other event fields are passed over.
    if (line.rfind("data: ", 0) != 0) {
      continue;
    }
    const std::string data = line.substr(6);
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing. "[DONE]" is such text and is kept as a JSON string, which is how Assemble tells it
    // from a chunk.
    json value = json::parse(data, nullptr, false);
    out.push_back(value.is_discarded() ? json(data) : value);
  }
  return out;
}

// What a client puts together from the chunks of one answer.
struct Assembled {
  std::string text;
  int text_deltas = 0;
  std::map<int, json> calls;  // by index: id, name, arguments (text)
  std::vector<std::string> finish_reasons;
  std::optional<json> usage;
  bool usage_after_finish = false;
  bool done_last = false;
  std::vector<std::string> models;
};

// Replays the chunks in order, as a streaming client would. Elements that are not strings must be
// objects, since value() throws on anything else. An error object has no choices, so it adds no
// text or finish reason and only an empty model name.
Assembled Assemble(const std::vector<json>& data) {
  Assembled a;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const json& d = data[i];
    if (d.is_string()) {
      // True only when the marker is the very last element; anything after it leaves this false.
      a.done_last = d == "[DONE]" && i + 1 == data.size();
      continue;
    }
    a.models.push_back(d.value("model", ""));
    // The key alone counts, even with a null value, so a test that expects no usage demands that
    // no chunk has the member. If several have it, the last one wins.
    if (d.contains("usage")) {
      a.usage = d["usage"];
      // This runs before the chunk's own choices are read, so the finish reason must have come in
      // an earlier chunk, and the usage chunk must have an empty choices list.
      a.usage_after_finish = !a.finish_reasons.empty() && d["choices"].empty();
    }
    for (const auto& choice : d.value("choices", json::array())) {
      const json& delta = choice["delta"];
      // Empty content is skipped so that text_deltas counts only the deltas that bring text.
      if (delta.contains("content") &&
          !delta["content"].get<std::string>().empty()) {
        a.text += delta["content"].get<std::string>();
        ++a.text_deltas;
      }
      for (const auto& call : delta.value("tool_calls", json::array())) {
        // The first fragment of a call creates its slot, and later ones find it by index, so
        // fragments of several calls may be interleaved.
        json& slot = a.calls[call["index"].get<int>()];
        // The fragment that opens a call must carry its id: storing it turns the new null slot
        // into an object, and value() below throws on null. Later fragments bring only more
        // argument text, which is appended, so {"comm and and":"ls"} join into one document.
        if (call.contains("id")) {
          slot["id"] = call["id"];
          slot["name"] = call["function"]["name"];
        }
        slot["arguments"] = slot.value("arguments", "") +
                            call["function"].value("arguments", "");
      }
      // Reading a missing key through a const json is not allowed, so a choice must have
      // finish_reason in every chunk, null until the answer ends.
      if (!choice["finish_reason"].is_null()) {
        a.finish_reasons.push_back(choice["finish_reason"].get<std::string>());
      }
    }
  }
  return a;
}

// Start must come before Post, which uses the running backend. The directory is declared first so
// that it outlives the backend using it.
class ChatApiTest : public ::testing::Test {
 protected:
  void Start(const json& chat) {
    backend_ = StartModelBackend(dir_, {{"chat", chat}});
    // A fatal assertion leaves only this helper, not the test, which is why callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_GT(backend_->port(), 0);
  }

  httplib::Result Post(const json& body) const {
    httplib::Client cli("127.0.0.1", static_cast<int>(backend_->port()));
    // A backend that goes silent fails the request after 30 seconds instead of blocking the test
    // for good.
    cli.set_read_timeout(30s);
    return cli.Post("/v1/chat/completions", body.dump(), "application/json");
  }

  TempDir dir_;
  std::unique_ptr<LoopbackProgram> backend_;
};

TEST_F(ChatApiTest, StreamsTextToolCallsAndUsageAsChunks) {
  const json input = {{"id", "7"}, {"agent", "opencode"}, {"model", "m"}};
  ASSERT_NO_FATAL_FAILURE(
      Start({{"turns",
              {{{"text", "Recording myself now."},
                {"tool_use",
                 {{{"name", "pallmark_set_todo_agent"}, {"input", input}},
                  {{"name", "bash"}, {"input", {{"command", "git status"}}}}}},
                {"usage",
                 {{"prompt_tokens", 500},
                  {"cached_tokens", 100},
                  {"completion_tokens", 30},
                  {"reasoning_tokens", 5}}}}}}}));

  auto res = Post(AgentRequest());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  const Assembled a = Assemble(DataLines(res->body));
  EXPECT_EQ(a.text, "Recording myself now.");
  EXPECT_GT(a.text_deltas, 1) << "the text comes in several deltas";
  ASSERT_EQ(a.calls.size(), 2U);
  EXPECT_EQ(a.calls.at(0)["name"], "pallmark_set_todo_agent");
  // The joined argument text is parsed before comparing, so its spacing and the places where it
  // was split do not matter.
  EXPECT_EQ(json::parse(a.calls.at(0)["arguments"].get<std::string>()), input);
  EXPECT_EQ(a.calls.at(1)["name"], "bash");
  // Clients match tool results to calls by id, so two calls in one answer need different ones.
  EXPECT_NE(a.calls.at(0)["id"], a.calls.at(1)["id"]);
  // Text and two calls together still give a single finish reason.
  EXPECT_EQ(a.finish_reasons, std::vector<std::string>{"tool_calls"});
  ASSERT_TRUE(a.usage.has_value());
  EXPECT_TRUE(a.usage_after_finish);
  EXPECT_EQ((*a.usage)["prompt_tokens"], 500);
  EXPECT_EQ((*a.usage)["prompt_tokens_details"]["cached_tokens"], 100);
  EXPECT_EQ((*a.usage)["completion_tokens"], 30);
  EXPECT_EQ((*a.usage)["completion_tokens_details"]["reasoning_tokens"], 5);
  // 500 prompt plus 30 completion tokens. The 100 cached and 5 reasoning tokens are already part
  // of those and are not added again.
  EXPECT_EQ((*a.usage)["total_tokens"], 530);
  EXPECT_TRUE(a.done_last);
  for (const auto& model : a.models) {
    EXPECT_EQ(model, "fake-model") << "the model the request named";
  }
}

// One turn of each kind, answering one request.
struct TurnCase {
  const char* name;
  json turn;
  json request;  // laid over AgentRequest()
  int status;
  std::map<std::string, std::string> headers;
  json error;        // the answer's error object, or null
  const char* text;  // the assembled text (streamed answers)
  std::vector<std::string> finish_reasons;
  bool usage;
  bool done;
};

TEST_F(ChatApiTest, AnswersEachKindOfTurn) {
  const TurnCase cases[] = {
      {"rate limit with its headers and body",
       {{"http_error", 429},
        {"headers",
         {{"retry-after", "3"}, {"x-ratelimit-reset-requests", "3s"}}},
        {"error",
         {{"message", "You exceeded your current quota"},
          {"type", "insufficient_quota"},
          {"code", "insufficient_quota"}}}},
       json::object(),
       429,
       {{"retry-after", "3"}, {"x-ratelimit-reset-requests", "3s"}},
       {{"message", "You exceeded your current quota"},
        {"type", "insufficient_quota"},
        {"code", "insufficient_quota"}},
       "",
       {},
       false,
       false},
      {"refused key, default body",
       {{"http_error", 401}},
       json::object(),
       401,
       {},
       {{"message", "Incorrect API key provided"},
        {"type", "invalid_request_error"},
        {"param", nullptr},
        {"code", "invalid_api_key"}},
       "",
       {},
       false,
       false},
      {"unknown model, default body naming it",
       {{"http_error", 404}},
       json::object(),
       404,
       {},
       {{"message", "The model `fake-model` does not exist"},
        {"type", "invalid_request_error"},
        {"param", nullptr},
        {"code", "model_not_found"}},
       "",
       {},
       false,
       false},
      {"failure inside the stream",
       {{"stream_error", "server_error"}},
       json::object(),
       200,
       {},
       {{"message", "scripted stream failure"},
        {"type", "server_error"},
        {"param", nullptr},
        {"code", "server_error"}},
       "",
       {},
       false,
       false},
      {"text without asking for the usage",
       {{"text", "Plain."}},
       {{"stream_options", nullptr}},
       200,
       {},
       nullptr,
       "Plain.",
       {"stop"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old backend has to go first: assigning in Start alone would launch the new one in the
    // same directory while the old one was still running.
    backend_.reset();
    ASSERT_NO_FATAL_FAILURE(Start({{"turns", {c.turn}}}));
    json request = AgentRequest();
    // In a merge patch null removes a member, so {"stream_options": null} drops the request for
    // usage, while an empty object changes nothing.
    request.merge_patch(c.request);
    auto res = Post(request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(res->get_header_value(name.c_str()), value) << name;
    }
    if (c.status != 200) {
      const json body = json::parse(res->body, nullptr, false);
      // An error status comes with a plain JSON body, not a stream. The comparison is exact:
      // default bodies include "param" as null, while a scripted error is returned with just the
      // members it was given.
      EXPECT_EQ(body, json({{"error", c.error}}));
      continue;
    }
    const std::vector<json> data = DataLines(res->body);
    ASSERT_FALSE(data.empty());
    // Even the stream that goes on to fail opens with the assistant's role.
    EXPECT_EQ(data.front()["choices"][0]["delta"]["role"], "assistant");
    const Assembled a = Assemble(data);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.finish_reasons, c.finish_reasons);
    EXPECT_EQ(a.usage.has_value(), c.usage);
    EXPECT_EQ(a.done_last, c.done);
    if (!c.error.is_null()) {
      // Once streaming has begun the status stays 200, so the failure can only show up as the last
      // data line, with no "[DONE]" after it.
      EXPECT_EQ(data.back(), json({{"error", c.error}}));
    }
  }
}

// The client's own requests (no tools: opencode's session title) get the
// default text and leave the turns alone; a turn with `repeat` answers that
// many requests; past the script, the default text; a request that does not
// stream gets one completion object.
TEST_F(ChatApiTest, SideRequestsTakeNoTurnAndRepeatsAnswerSeveral) {
  ASSERT_NO_FATAL_FAILURE(Start(
      {{"default_text", "Fallback."},
       {"turns",
        {{{"http_error", 500}, {"repeat", 2}}, {{"text", "Second turn."}}}}}));
  json title = AgentRequest();
  // Without tools the request counts as a side request, so the first turn is still unused when the
  // loop starts.
  title.erase("tools");
  auto side = Post(title);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->status, 200);
  EXPECT_EQ(Assemble(DataLines(side->body)).text, "Fallback.");

  std::vector<int> statuses;
  // The first two requests use up the repeated 500 turn and the third reaches the second turn.
  for (int i = 0; i < 3; ++i) {
    auto res = Post(AgentRequest());
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
    if (i == 2) {
      EXPECT_EQ(Assemble(DataLines(res->body)).text, "Second turn.");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 200}));

  json plain = AgentRequest();
  // The script is used up by now, so this one request covers both the fallback text and the answer
  // in one piece.
  plain["stream"] = false;
  auto res = Post(plain);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json body = json::parse(res->body, nullptr, false);
  EXPECT_EQ(body.value("object", ""), "chat.completion");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Fallback.");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  // Nothing here scripts any usage, so this total comes from the backend's own defaults.
  EXPECT_EQ(body["usage"]["total_tokens"], 1050);

  std::vector<std::pair<std::string, int>> logged;
  // A side request is logged with turn -1, and so is an agent request past the end of the script,
  // though its kind remains "turn". Turn 0 appears twice because of its repeat.
  for (const json& entry : ModelRequests(dir_)) {
    logged.emplace_back(entry["kind"], entry["turn"]);
  }
  EXPECT_EQ(
      logged,
      (std::vector<std::pair<std::string, int>>{
          {"side", -1}, {"turn", 0}, {"turn", 0}, {"turn", 1}, {"turn", -1}}));
}

// A stalled answer sends its first chunk and then nothing, until the client
// gives up; the backend still stops at once when asked to.
TEST_F(ChatApiTest, StalledAnswerSendsItsFirstChunkOnly) {
  ASSERT_NO_FATAL_FAILURE(Start({{"turns", {{{"stall", true}}}}}));
  httplib::Client cli("127.0.0.1", static_cast<int>(backend_->port()));
  // The answer never ends by itself, so this short read timeout is what finishes the request.
  cli.set_read_timeout(1s);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.body = AgentRequest().dump();
  req.set_header("Content-Type", "application/json");
  std::string got;
  // A failed request returns no response to read a body from, so the bytes are collected as they
  // arrive. Returning true tells httplib to go on reading.
  req.content_receiver = [&got](const char* data,
                                std::size_t len,
                                std::uint64_t /*offset*/,
                                std::uint64_t /*total*/) {
    got.append(data, len);
    return true;
  };
  auto res = cli.send(req);
  EXPECT_FALSE(res) << "the answer ended instead of stalling";
  const std::vector<json> data = DataLines(got);
  // One chunk and no "[DONE]": the stream opened properly and then went quiet.
  ASSERT_EQ(data.size(), 1U) << got;
  EXPECT_EQ(data[0]["choices"][0]["delta"]["role"], "assistant");
  EXPECT_TRUE(backend_->Stop(10s));
}

}  // namespace
}  // namespace pm::test
