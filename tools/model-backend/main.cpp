// pm-model-backend: an Anthropic Messages API, an OpenAI Responses API, the
// Gemini API and an OpenAI-compatible Chat Completions API played from a
// script, on 127.0.0.1, so the Claude Code tool, the Codex CLI, the
// Gemini CLI and opencode can run offline (tests, demos).
//
//   pm-model-backend --script FILE [--port N] [--port-file FILE] [--log FILE]
//
// Point Claude Code at it with ANTHROPIC_BASE_URL=http://127.0.0.1:PORT and
// any ANTHROPIC_API_KEY, Codex with a model provider whose base_url is
// http://127.0.0.1:PORT/v1, opencode with an openai-compatible provider of
// that base URL. Each streamed POST /v1/messages takes the next turn of the
// script, each POST /v1/responses the next of its `responses`, each
// streamed Gemini request the next of its `gemini`, each POST
// /v1/chat/completions offering tools the next of its `chat`;
// see README.md for the script's format. Other requests get a
// harmless answer and are logged as unexpected. SIGINT or SIGTERM stops it.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "chat_completions.hpp"
#include "gemini.hpp"
#include "responses.hpp"
#include "script.hpp"
#include "stall.hpp"
#include "turns.hpp"

namespace pm::modelbackend {
namespace {

using nlohmann::json;

struct Options {
  std::string script_path;
  int port = 0;
  std::string port_file;
  std::string log_path;
};

void Usage() {
  std::cerr << "usage: pm-model-backend --script FILE [--port N] "
               "[--port-file FILE] [--log FILE]\n";
}

bool ParseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--script") {
      if (!value(opts.script_path)) {
        return false;
      }
    } else if (arg == "--port") {
      if (!value(v)) {
        return false;
      }
      // A port that is no number is a usage error, not an exception that
      // ends the program.
      const auto [end, ec] =
          std::from_chars(v.data(), v.data() + v.size(), opts.port);
      if (ec != std::errc() || end != v.data() + v.size() || opts.port < 0 ||
          opts.port > 65535) {
        return false;
      }
    } else if (arg == "--port-file") {
      if (!value(opts.port_file)) {
        return false;
      }
    } else if (arg == "--log") {
      if (!value(opts.log_path)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return !opts.script_path.empty();
}

std::string Event(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

const char* ErrorType(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

json UsageJSON(const TokenUsage& u, bool final_counts) {
  return {{"input_tokens", u.input_tokens},
          {"cache_creation_input_tokens", u.cache_creation_input_tokens},
          {"cache_read_input_tokens", u.cache_read_input_tokens},
          {"output_tokens", final_counts ? u.output_tokens : 1}};
}

// The script's Gemini answers; a faulty member was refused when the script
// was read.
GeminiScript GeminiScriptOf(const Script& script) {
  GeminiScript out;
  (void)ParseGemini(script.gemini, out);
  return out;
}

class Backend {
 public:
  Backend(Script played, ChatScript chat_played, std::string log_path)
      : script(std::move(played)),
        logPath(std::move(log_path)),
        responses(script.responses,
                  script.model,
                  [this](const httplib::Request& req, const char* kind, int t) {
                    log(req, kind, t);
                  }),
        gemini(GeminiScriptOf(script),
               script.model,
               [this](const httplib::Request& req, const char* kind, int t) {
                 log(req, kind, t);
               }),
        chat(std::move(chat_played),
             script.model,
             [this](const httplib::Request& req, const char* kind, int t) {
               log(req, kind, t);
             }) {}

  // Ends the stalled answers (see Turn::stall), so that the server can stop.
  void Stop() {
    stopping.store(true);
    responses.Stop();
    gemini.Stop();
    chat.Stop();
  }

  void Install(httplib::Server& svr) {
    responses.Install(svr);
    gemini.Install(svr);
    chat.Install(svr);
    svr.Post("/v1/messages",
             [this](const httplib::Request& req, httplib::Response& res) {
               messages(req, res);
             });
    svr.Post("/v1/messages/count_tokens",
             [this](const httplib::Request& req, httplib::Response& res) {
               log(req, "count_tokens", -1);
               res.set_content(R"({"input_tokens":100})", "application/json");
             });
    // Anything else: logged, and answered with an empty object so that a
    // probe the tool makes does not turn into a failure.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
      log(req, "unexpected", -1);
      res.set_content("{}", "application/json");
    };
    svr.Get(".*", other);
    svr.Post(".*", other);
    svr.Put(".*", other);
    svr.Delete(".*", other);
    svr.Patch(".*", other);
  }

 private:
  // The turn for the next streamed request, or nullptr once the script is
  // used up.
  const Turn* nextTurn(int& index) {
    std::lock_guard<std::mutex> lock(mu);
    return cursor.Next(script.turns, index);
  }

  std::string nextID(const char* prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return NumberedID(prefix, ++lastID);
  }

  void log(const httplib::Request& req, const char* kind, int turn) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      body = req.body;
    }
    json entry = {{"kind", kind},
                  {"method", req.method},
                  {"path", req.path},
                  {"turn", turn},
                  {"body", body}};
    std::lock_guard<std::mutex> lock(mu);
    std::cerr << "pm-model-backend: " << kind << " " << req.method << " "
              << req.path << (turn >= 0 ? " turn " + std::to_string(turn) : "")
              << "\n";
    if (!logPath.empty()) {
      std::ofstream(logPath, std::ios::app) << entry.dump() << "\n";
    }
  }

  void messages(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string asked_model =
        body.is_object() ? body.value("model", "") : "";
    const std::string model = script.model.empty() ? asked_model : script.model;
    if (!stream) {
      // Side requests (titles, summaries of tool output) do not consume
      // turns.
      log(req, "side", -1);
      json msg = {
          {"id", nextID("msg")},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content",
           json::array({{{"type", "text"}, {"text", script.default_text}}})},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", UsageJSON(script.usage, true)}};
      res.set_content(msg.dump(), "application/json");
      return;
    }
    int index = -1;
    const Turn* turn = nextTurn(index);
    log(req, "turn", index);
    Turn fallback;
    fallback.text = script.default_text;
    if (turn == nullptr) {
      turn = &fallback;
    }
    if (turn->http_error != 0) {
      res.status = turn->http_error;
      for (const auto& [name, value] : turn->headers) {
        res.set_header(name, value);
      }
      std::string message = "scripted failure";
      if (turn->rate_limit_reset_in) {
        // As the vendor answers an account whose usage limit is reached.
        const auto reset =
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            *turn->rate_limit_reset_in;
        res.set_header("anthropic-ratelimit-unified-status", "rejected");
        res.set_header("anthropic-ratelimit-unified-reset",
                       std::to_string(reset));
        res.set_header("x-should-retry", "false");
        message =
            "This request would exceed your account's rate limit. Please try "
            "again later.";
      }
      const json err = {
          {"type", "error"},
          {"error",
           {{"type", ErrorType(turn->http_error)}, {"message", message}}}};
      res.set_content(err.dump(), "application/json");
      return;
    }
    const TokenUsage usage = turn->usage.value_or(script.usage);
    const json start = {{"type", "message_start"},
                        {"message",
                         {{"id", nextID("msg")},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", UsageJSON(usage, false)}}}};
    if (turn->stall) {
      // The tool waits until it is stopped.
      AnswerThenStall(res, Event("message_start", start), stopping);
      return;
    }
    std::string out = Event("message_start", start);
    if (!turn->stream_error.empty()) {
      out += Event("error",
                   {{"type", "error"},
                    {"error",
                     {{"type", turn->stream_error},
                      {"message", "scripted stream failure"}}}});
      res.set_content(out, "text/event-stream");
      return;
    }
    int block = 0;
    if (!turn->text.empty() || turn->tool_calls.empty()) {
      out += Event("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", block},
                    {"content_block", {{"type", "text"}, {"text", ""}}}});
      out += Event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", block},
                    {"delta", {{"type", "text_delta"}, {"text", turn->text}}}});
      out += Event("content_block_stop",
                   {{"type", "content_block_stop"}, {"index", block}});
      ++block;
    }
    for (const ToolCall& call : turn->tool_calls) {
      out += Event("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", block},
                    {"content_block",
                     {{"type", "tool_use"},
                      {"id", nextID("toolu")},
                      {"name", call.name},
                      {"input", json::object()}}}});
      out += Event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", block},
                    {"delta",
                     {{"type", "input_json_delta"},
                      {"partial_json", call.input.dump()}}}});
      out += Event("content_block_stop",
                   {{"type", "content_block_stop"}, {"index", block}});
      ++block;
    }
    out += Event(
        "message_delta",
        {{"type", "message_delta"},
         {"delta",
          {{"stop_reason", turn->tool_calls.empty() ? "end_turn" : "tool_use"},
           {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", usage.output_tokens}}}});
    out += Event("message_stop", {{"type", "message_stop"}});
    res.set_content(out, "text/event-stream");
  }

  Script script;
  std::string logPath;
  std::mutex mu;
  TurnCursor cursor;
  unsigned long long lastID = 0;
  std::atomic<bool> stopping{false};
  ResponsesBackend responses;  // the OpenAI Responses API (Codex)
  GeminiBackend gemini;        // the Gemini API (Gemini CLI)
  ChatBackend chat;            // the Chat Completions API (opencode)
};

}  // namespace
}  // namespace pm::modelbackend

namespace {

int Run(int argc, char** argv) {
  using namespace pm::modelbackend;
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    Usage();
    return 2;
  }
  std::ifstream in(opts.script_path);
  if (!in) {
    std::cerr << "pm-model-backend: cannot read " << opts.script_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  Script script;
  if (auto err = ParseScript(text.str(), script)) {
    std::cerr << "pm-model-backend: " << *err << "\n";
    return 1;
  }
  if (GeminiScript gemini; auto err = ParseGemini(script.gemini, gemini)) {
    std::cerr << "pm-model-backend: " << *err << "\n";
    return 1;
  }
  ChatScript chat;
  if (auto err = ParseChatScript(text.str(), chat)) {
    std::cerr << "pm-model-backend: " << *err << "\n";
    return 1;
  }

  // Signals are taken by one thread with sigwait, so that stopping is an
  // ordinary call and not work inside a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server svr;
  // A model API keeps a client's connection for as many requests as it
  // sends. The library's default closes one after its fifth, and a tool that
  // retries fast may send its sixth on it before it sees the close: the
  // retry then fails as "socket connection was closed", which no real API
  // would cause.
  svr.set_keep_alive_max_count(100'000);
  Backend backend(std::move(script), std::move(chat), opts.log_path);
  backend.Install(svr);

  int port = opts.port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "pm-model-backend: cannot listen on 127.0.0.1\n";
    return 1;
  }
  if (!opts.port_file.empty()) {
    // Written whole under another name first: a reader never sees half.
    const std::string tmp = opts.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), opts.port_file.c_str());
  }
  std::cerr << "pm-model-backend: listening on http://127.0.0.1:" << port
            << "\n";

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    backend.Stop();
    svr.stop();
  });
  waiter.detach();
  svr.listen_after_bind();
  backend.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A library's exception (a thread that cannot start, say) ends the program
  // with its message rather than an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pm-model-backend: " << e.what() << "\n";
    return 1;
  }
}
