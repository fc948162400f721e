#include "harness/stream_observer.hpp"

#include "util/strings.hpp"
#include "util/utf8.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

// The tool's output is dominated by large tool results that the observer
// does not need, and a general JSON parser that builds a tree of every line
// is several times slower than the tool can write. This decoder validates
// the whole line with JSON's grammar but materialises only the members the
// observer reads, with the decoding rules of the program's records: exact
// member name, else a case-insensitive match; null gives the empty value; a
// wrong JSON type fails the line; unknown members are ignored; invalid UTF-8
// inside strings is accepted and read as U+FFFD.
namespace pm::harness {
namespace {

// Nesting deeper than this fails the line, as in common JSON decoders.
constexpr std::size_t kMaxDepth = 10000;

struct Block {
  std::string type;
  std::string name;
  std::string id;
  std::string agent;
  std::string model;
};

struct UsageCounts {
  std::int64_t input = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;
  std::int64_t output = 0;
};

struct Record {
  std::string type;
  std::string session_id;
  std::string model;
  std::vector<std::pair<std::string, std::string>> mcp_servers;
  std::optional<double> total_cost_usd;
  std::optional<UsageCounts> usage;
  std::vector<Block> blocks;
};

// 1 for bytes that end the fast scan through a string: the quote, the
// backslash and control characters.
constexpr std::array<std::uint8_t, 256> MakeStringStops() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[static_cast<std::size_t>(c)] = 1;
  }
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kStringStops = MakeStringStops();

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Index of `key` in `names` (exact first, then case-insensitive), or -1.
template <std::size_t N>
int MatchKey(std::string_view key,
             const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(key, names[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // Decodes the whole text as one record.
  bool DecodeRecord(Record& rec) {
    SkipSpace();
    if (p_ == end_) {
      return false;
    }
    if (!ConsumeNull()) {
      if (*p_ != '{' || !ReadRecordObject(rec)) {
        // Anything else (an array, a string, a number) is the wrong type for
        // a record; it must still be valid JSON, which no longer matters.
        return false;
      }
    }
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool Consume(char c) {
    SkipSpace();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool ConsumeLiteral(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // At a value: consumes `null` when that is what comes.
  bool ConsumeNull() {
    SkipSpace();
    return ConsumeLiteral("null");
  }

  // Scans a string (at its opening quote). When `out` is given the decoded
  // text is stored there; `raw` receives the bytes between the quotes when
  // they hold no escape (for cheap key comparison).
  bool ReadString(std::string* out, std::string_view* raw = nullptr) {
    if (p_ == end_ || *p_ != '"') {
      return false;
    }
    ++p_;
    const char* begin = p_;
    // Fast path: no escapes.
    while (p_ != end_ && kStringStops[static_cast<unsigned char>(*p_)] == 0) {
      ++p_;
    }
    if (p_ == end_) {
      return false;
    }
    if (*p_ == '"') {
      const std::string_view text(begin, static_cast<std::size_t>(p_ - begin));
      ++p_;
      if (raw != nullptr) {
        *raw = text;
      }
      if (out != nullptr) {
        AssignText(*out, text);
      }
      return true;
    }
    if (static_cast<unsigned char>(*p_) < 0x20) {
      return false;
    }
    if (out == nullptr && raw == nullptr) {
      return SkipEscapedRest();
    }
    // Escapes follow: decode the rest the slow way.
    std::string decoded(begin, static_cast<std::size_t>(p_ - begin));
    while (true) {
      if (p_ == end_) {
        return false;
      }
      const char c = *p_;
      if (c == '"') {
        ++p_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        const char* run = p_;
        while (p_ != end_ &&
               kStringStops[static_cast<unsigned char>(*p_)] == 0) {
          ++p_;
        }
        decoded.append(run, static_cast<std::size_t>(p_ - run));
        continue;
      }
      ++p_;
      if (p_ == end_) {
        return false;
      }
      switch (*p_++) {
        case '"':
          decoded += '"';
          break;
        case '\\':
          decoded += '\\';
          break;
        case '/':
          decoded += '/';
          break;
        case 'b':
          decoded += '\b';
          break;
        case 'f':
          decoded += '\f';
          break;
        case 'n':
          decoded += '\n';
          break;
        case 'r':
          decoded += '\r';
          break;
        case 't':
          decoded += '\t';
          break;
        case 'u': {
          int unit = ReadHex4();
          if (unit < 0) {
            return false;
          }
          char32_t rune = static_cast<char32_t>(unit);
          if (unit >= 0xD800 && unit < 0xDC00) {
            // A high surrogate pairs only with a following low one.
            const char* save = p_;
            int low = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              low = ReadHex4();
              if (low < 0) {
                return false;
              }
            }
            if (low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
            } else {
              rune = util::kRuneError;
              p_ = save;
            }
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            rune = util::kRuneError;
          }
          util::AppendRune(decoded, rune);
          break;
        }
        default:
          return false;
      }
    }
    if (raw != nullptr) {
      *raw = {};
    }
    if (out != nullptr) {
      AssignText(*out, decoded);
    } else if (raw != nullptr) {
      escaped_key_ = std::move(decoded);
      *raw = escaped_key_;
    }
    return true;
  }

  // Validates the rest of a string from its first backslash on.
  bool SkipEscapedRest() {
    for (;;) {
      while (p_ != end_ && kStringStops[static_cast<unsigned char>(*p_)] == 0) {
        ++p_;
      }
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) {
        return false;
      }
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == end_) {
        return false;
      }
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          if (ReadHex4() < 0) {
            return false;
          }
          break;
        default:
          return false;
      }
    }
  }

  int ReadHex4() {
    if (end_ - p_ < 4) {
      return -1;
    }
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) {
        return -1;
      }
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // Invalid UTF-8 is kept readable as U+FFFD, the way string decoding of the
  // program's records treats it.
  static void AssignText(std::string& out, std::string_view text) {
    if (util::ValidUTF8(text)) {
      out.assign(text);
      return;
    }
    out.clear();
    while (!text.empty()) {
      const auto r = util::DecodeRune(text);
      if (r.valid) {
        out.append(text.substr(0, r.size));
      } else {
        util::AppendRune(out, util::kRuneError);
      }
      text.remove_prefix(r.size);
    }
  }

  // A string member: string or null.
  bool ReadStringValue(std::string& out) {
    if (ConsumeNull()) {
      return true;  // null leaves the value as it is
    }
    return ReadString(&out);
  }

  // Validates a number and returns its text.
  bool ScanNumber(std::string_view& text) {
    const char* begin = p_;
    if (p_ != end_ && *p_ == '-') {
      ++p_;
    }
    if (p_ == end_) {
      return false;
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        ++p_;
      }
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        ++p_;
      }
      if (p_ == digits) {
        return false;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        ++p_;
      }
      if (p_ == digits) {
        return false;
      }
    }
    text = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    return true;
  }

  // An integer member: a number without fraction or exponent that fits in
  // 64 bits, or null.
  bool ReadIntValue(std::int64_t& out) {
    if (ConsumeNull()) {
      return true;
    }
    std::string_view text;
    if (!ScanNumber(text)) {
      return false;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      return false;
    }
    out = v;
    return true;
  }

  // A floating-point member, or null (absent).
  bool ReadDoubleValue(std::optional<double>& out) {
    if (ConsumeNull()) {
      out.reset();
      return true;
    }
    std::string_view text;
    if (!ScanNumber(text)) {
      return false;
    }
    double v = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow fails.
      const std::string copy(text);
      v = std::strtod(copy.c_str(), nullptr);
      if (v == std::numeric_limits<double>::infinity() ||
          v == -std::numeric_limits<double>::infinity()) {
        return false;
      }
    } else if (ec != std::errc()) {
      return false;
    }
    out = v;
    return true;
  }

  // Iterates the members of an object (at `{`), calling `member(key)` at
  // each value; `member` must consume the value.
  template <class Fn>
  bool ReadObject(Fn&& member) {
    SkipSpace();
    if (p_ == end_ || *p_ != '{') {
      return false;
    }
    ++p_;
    if (Consume('}')) {
      return true;
    }
    for (;;) {
      SkipSpace();
      std::string_view key;
      if (!ReadString(nullptr, &key)) {
        return false;
      }
      if (!Consume(':')) {
        return false;
      }
      SkipSpace();
      if (!member(key)) {
        return false;
      }
      if (Consume(',')) {
        continue;
      }
      return Consume('}');
    }
  }

  // Iterates the elements of an array (at `[`).
  template <class Fn>
  bool ReadArray(Fn&& element) {
    SkipSpace();
    if (p_ == end_ || *p_ != '[') {
      return false;
    }
    ++p_;
    if (Consume(']')) {
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!element()) {
        return false;
      }
      if (Consume(',')) {
        continue;
      }
      return Consume(']');
    }
  }

  // Validates any value without keeping it; iterative so that deep nesting
  // cannot exhaust the stack.
  bool SkipValue() {
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      SkipSpace();
      if (p_ == end_) {
        return false;
      }
      // One value.
      const char c = *p_;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack.size() + depth_ >= kMaxDepth) {
          return false;
        }
        ++p_;
        stack.push_back(c);
        opened = true;
        if (Consume(c == '{' ? '}' : ']')) {
          stack.pop_back();
          opened = false;
        } else if (c == '{') {
          SkipSpace();
          if (!ReadString(nullptr) || !Consume(':')) {
            return false;
          }
          continue;  // read the member's value
        } else {
          continue;  // read the first element
        }
      }
      if (!opened) {
        if (c == '"') {
          if (!ReadString(nullptr)) {
            return false;
          }
        } else if (c == '{' || c == '[') {
          // An empty container, already consumed.
        } else if (c == 't') {
          if (!ConsumeLiteral("true")) {
            return false;
          }
        } else if (c == 'f') {
          if (!ConsumeLiteral("false")) {
            return false;
          }
        } else if (c == 'n') {
          if (!ConsumeLiteral("null")) {
            return false;
          }
        } else {
          std::string_view number;
          if (!ScanNumber(number)) {
            return false;
          }
        }
      }
      // After a value: close containers or go on to the next member/element.
      for (;;) {
        if (stack.empty()) {
          return true;
        }
        if (Consume(',')) {
          if (stack.back() == '{') {
            SkipSpace();
            if (!ReadString(nullptr) || !Consume(':')) {
              return false;
            }
          }
          break;
        }
        if (!Consume(stack.back() == '{' ? '}' : ']')) {
          return false;
        }
        stack.pop_back();
      }
    }
  }

  bool ReadUsage(std::optional<UsageCounts>& usage) {
    if (ConsumeNull()) {
      usage.reset();
      return true;
    }
    if (!usage) {
      usage.emplace();
    }
    static constexpr std::array<std::string_view, 4> kKeys = {
        "input_tokens",
        "cache_creation_input_tokens",
        "cache_read_input_tokens",
        "output_tokens"};
    UsageCounts& u = *usage;
    return Nested([&] {
      return ReadObject([&](std::string_view key) {
        switch (MatchKey(key, kKeys)) {
          case 0:
            return ReadIntValue(u.input);
          case 1:
            return ReadIntValue(u.cache_creation);
          case 2:
            return ReadIntValue(u.cache_read);
          case 3:
            return ReadIntValue(u.output);
          default:
            return SkipValue();
        }
      });
    });
  }

  bool ReadMCPServers(
      std::vector<std::pair<std::string, std::string>>& servers) {
    servers.clear();
    if (ConsumeNull()) {
      return true;
    }
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "status"};
    return Nested([&] {
      return ReadArray([&] {
        auto& entry = servers.emplace_back();
        if (ConsumeNull()) {
          return true;
        }
        return Nested([&] {
          return ReadObject([&](std::string_view key) {
            switch (MatchKey(key, kKeys)) {
              case 0:
                return ReadStringValue(entry.first);
              case 1:
                return ReadStringValue(entry.second);
              default:
                return SkipValue();
            }
          });
        });
      });
    });
  }

  bool ReadInput(Block& block) {
    if (ConsumeNull()) {
      block.id.clear();
      block.agent.clear();
      block.model.clear();
      return true;
    }
    static constexpr std::array<std::string_view, 3> kKeys = {
        "id", "agent", "model"};
    return Nested([&] {
      return ReadObject([&](std::string_view key) {
        switch (MatchKey(key, kKeys)) {
          case 0:
            return ReadStringValue(block.id);
          case 1:
            return ReadStringValue(block.agent);
          case 2:
            return ReadStringValue(block.model);
          default:
            return SkipValue();
        }
      });
    });
  }

  bool ReadContent(std::vector<Block>& blocks) {
    blocks.clear();
    if (ConsumeNull()) {
      return true;
    }
    static constexpr std::array<std::string_view, 3> kKeys = {
        "type", "name", "input"};
    return Nested([&] {
      return ReadArray([&] {
        auto& block = blocks.emplace_back();
        if (ConsumeNull()) {
          return true;
        }
        return Nested([&] {
          return ReadObject([&](std::string_view key) {
            switch (MatchKey(key, kKeys)) {
              case 0:
                return ReadStringValue(block.type);
              case 1:
                return ReadStringValue(block.name);
              case 2:
                return ReadInput(block);
              default:
                return SkipValue();
            }
          });
        });
      });
    });
  }

  bool ReadMessage(std::vector<Block>& blocks) {
    if (ConsumeNull()) {
      blocks.clear();
      return true;
    }
    static constexpr std::array<std::string_view, 1> kKeys = {"content"};
    return Nested([&] {
      return ReadObject([&](std::string_view key) {
        if (MatchKey(key, kKeys) == 0) {
          return ReadContent(blocks);
        }
        return SkipValue();
      });
    });
  }

  bool ReadRecordObject(Record& rec) {
    static constexpr std::array<std::string_view, 7> kKeys = {"type",
                                                              "session_id",
                                                              "model",
                                                              "mcp_servers",
                                                              "total_cost_usd",
                                                              "usage",
                                                              "message"};
    return Nested([&] {
      return ReadObject([&](std::string_view key) {
        switch (MatchKey(key, kKeys)) {
          case 0:
            return ReadStringValue(rec.type);
          case 1:
            return ReadStringValue(rec.session_id);
          case 2:
            return ReadStringValue(rec.model);
          case 3:
            return ReadMCPServers(rec.mcp_servers);
          case 4:
            return ReadDoubleValue(rec.total_cost_usd);
          case 5:
            return ReadUsage(rec.usage);
          case 6:
            return ReadMessage(rec.blocks);
          default:
            return SkipValue();
        }
      });
    });
  }

  // Counts one level of the structured part towards the depth limit.
  template <class Fn>
  bool Nested(Fn&& fn) {
    ++depth_;
    const bool ok = fn();
    --depth_;
    return ok;
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string escaped_key_;
};

}  // namespace

void streamState::observe(std::string_view line) {
  Record rec;
  if (!Decoder(line).DecodeRecord(rec)) {
    return;
  }
  if (sessionID.empty()) {
    sessionID = rec.session_id;
  }
  if (model.empty()) {
    model = rec.model;
  }
  if (rec.type == "assistant") {
    sawAssistant = true;
  }
  if (rec.type == "result" && rec.usage) {
    const UsageCounts& u = *rec.usage;
    // Sums wrap around instead of overflowing: absurd counts must not be
    // undefined behaviour.
    auto add = [](std::int64_t a, std::int64_t b) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                       static_cast<std::uint64_t>(b));
    };
    RunUsage totals;
    totals.InputTokens = add(add(u.input, u.cache_creation), u.cache_read);
    totals.OutputTokens = u.output;
    totals.TotalTokens = add(totals.InputTokens, totals.OutputTokens);
    totals.CostUSD = rec.total_cost_usd;
    usage = totals;
  }
  for (auto& [name, status] : rec.mcp_servers) {
    if (!mcpServers) {
      mcpServers.emplace();
    }
    (*mcpServers)[name] = status;
  }
  for (Block& block : rec.blocks) {
    if (block.type == "tool_use" &&
        util::HasSuffix(block.name, "set_todo_agent") && !block.id.empty()) {
      records.push_back(AgentRecord{
          std::move(block.id), std::move(block.agent), std::move(block.model)});
    }
  }
}

}  // namespace pm::harness
