#pragma once

#include "util/result.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's one JSON encoding and its decoding rules.
//
// Encoding: members in the order written, `<` `>` `&` U+2028 U+2029 as \u
// escapes, each invalid UTF-8 byte as \ufffd, floats in shortest round-trip
// form (exponent only below 1e-6 or from 1e21 on), no trailing newline.
// Decoding: nlohmann::json parses; ObjectReader binds members with the rules
// of the records (exact name, else case-insensitive; null leaves the zero
// value; a wrong type is an error; unknown members are ignored). Records
// declare their members once, in a field table (json_fields.hpp); where a
// tree of every value costs too much, the streaming scanner (json_scanner.hpp)
// applies the same rules.
namespace pm::json {

using Value = nlohmann::json;

// The escape set of the encoding, for the encoder and for code that must
// know encoded sizes in advance (the activity chunk limit).

// How the encoder writes one ASCII character inside a string: `len` bytes,
// padded to eight so that it can be copied with one fixed-size move.
struct EscapedASCII {
  char bytes[8];
  std::uint8_t len;
};

// \" \\ \n \r \t as two-character escapes; every other control character
// and the HTML-sensitive < > & as \u00XX; the rest (DEL included) as itself.
inline constexpr std::array<EscapedASCII, 128> kEscapedASCII = [] {
  std::array<EscapedASCII, 128> t{};
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  for (std::size_t b = 0; b < t.size(); ++b) {
    EscapedASCII& f = t[b];
    const auto c = static_cast<char>(b);
    auto two = [&](char e) {
      f.bytes[0] = '\\';
      f.bytes[1] = e;
      f.len = 2;
    };
    if (c == '"' || c == '\\') {
      two(c);
    } else if (c == '\n') {
      two('n');
    } else if (c == '\r') {
      two('r');
    } else if (c == '\t') {
      two('t');
    } else if (b < 0x20 || c == '<' || c == '>' || c == '&') {
      const std::string_view form = "\\u00";
      for (std::size_t i = 0; i < form.size(); ++i) {
        f.bytes[i] = form[i];
      }
      f.bytes[4] = kHexDigits[b >> 4U];
      f.bytes[5] = kHexDigits[b & 0xFU];
      f.len = 6;
    } else {
      f.bytes[0] = c;
      f.len = 1;
    }
  }
  return t;
}();

// The characters above ASCII written as \u escapes: the two Unicode line
// separators, which some JavaScript readers take for line ends.
constexpr bool EscapedAsUnicode(char32_t r) {
  return r == 0x2028 || r == 0x2029;
}

// Bytes the encoder writes for character `r` inside a string. (An invalid
// UTF-8 byte is written as the six bytes \ufffd.)
constexpr std::size_t EscapedLen(char32_t r) {
  if (r < 0x80) {
    return kEscapedASCII[r].len;
  }
  if (EscapedAsUnicode(r)) {
    return 6;
  }
  return util::RuneLen(r);
}

// Appends `s` as a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view s);
// `s` as a JSON string, quotes included.
std::string Quoted(std::string_view s);

// Appends the shortest round-trip form of `d`; false (nothing appended) for
// NaN and infinities, which JSON cannot hold.
bool AppendDouble(std::string& out, double d);

// Streaming writer. With indent > 0 it lays values out one member or element
// per line, `indent` blanks per level; empty objects and arrays stay `{}` `[]`.
class Writer {
 public:
  explicit Writer(int spaces = 0) : indent(spaces) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t i);
  Writer& Double(double d);  // NaN or infinity sets an error (see status())
  Writer& Bool(bool b);
  Writer& Null();
  // An already encoded JSON value, compacted and re-escaped; invalid JSON sets
  // an error.
  Writer& Raw(std::string_view json);
  // An encoded nlohmann value (objects keep their sorted key order).
  Writer& Value(const json::Value& v);

  // The first encoding failure, if any.
  [[nodiscard]] util::Status status() const;
  [[nodiscard]] const std::string& str() const { return out; }
  std::string Take() { return std::move(out); }

 private:
  Writer& open(char bracket, bool object);
  Writer& close(char bracket);
  void beforeValue();
  void newline(std::size_t depth);
  struct Level {
    bool object;
    int count;
  };
  int indent;
  std::string out;
  std::vector<Level> stack;
  bool afterKey = false;
  std::optional<std::string> firstError;
};

// Parses one JSON document; only white space may follow it.
util::Result<Value> Parse(std::string_view text);
// Parses the first JSON value of `text` and ignores what follows it (the way a
// stream decoder reads a reply body).
util::Result<Value> ParseFirst(std::string_view text);

// The member named `key`: the exact name, else the first whose name matches
// without regard to ASCII letter case. Null when `obj` is not an object or has
// no such member.
const Value* Find(const Value& obj, std::string_view key);

// Binds members of one object to fields. The first failure is kept and
// returned by Finish(); binding goes on so callers keep what did decode. A
// type mismatch names the record, the JSON key and what was expected:
// "json: cannot unmarshal number into field Run.started_at: want an RFC 3339
// time string". Records bind through their field table (json_fields.hpp),
// which calls these binders.
class ObjectReader {
 public:
  // `v` must be an object or null (null binds nothing); `type_name` names the
  // record in error messages.
  ObjectReader(const Value& v, std::string_view type_name);

  // Each binder leaves `out` as it is when the member is missing or null.
  ObjectReader& String(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& OptionalInt(std::string_view key,
                            std::optional<std::int64_t>& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& OptionalBool(std::string_view key, std::optional<bool>& out);
  ObjectReader& OptionalDouble(std::string_view key,
                               std::optional<double>& out);
  // A list of texts; a null element reads as "".
  ObjectReader& StringList(std::string_view key, std::vector<std::string>& out);
  // RFC 3339 text, keeping its offset; other text fails the record.
  ObjectReader& Time(std::string_view key, util::Time& out);
  ObjectReader& OptionalTime(std::string_view key,
                             std::optional<util::Time>& out);
  // A list of `element` records, each filled by `decode(value, T&)` (a
  // util::Status). The first element that fails ends the list: the elements
  // before it are kept in `out`.
  template <class T, class Decode>
  ObjectReader& List(std::string_view key,
                     std::vector<T>& out,
                     std::string_view element,
                     Decode&& decode) {
    const Value* m = Member(key);
    if (m == nullptr) {
      return *this;
    }
    if (!isArray(*m)) {
      Fail(mismatch(*m, key, "an array of " + std::string(element)));
      return *this;
    }
    out.clear();
    forEachElement(*m, [&](const Value& e) {
      T item{};
      if (util::Status st = decode(e, item); !st) {
        Fail(st.error());
        return false;
      }
      out.push_back(std::move(item));
      return true;
    });
    return *this;
  }
  // A nested record, filled by `decode(value, T&)`; present (and not null)
  // makes `out` present.
  template <class T, class Decode>
  ObjectReader& Object(std::string_view key,
                       std::optional<T>& out,
                       Decode&& decode) {
    if (const Value* m = Member(key)) {
      if (util::Status st = decode(*m, out.emplace()); !st) {
        Fail(st.error());
      }
    }
    return *this;
  }
  // The member itself (present and not null), for what no binder covers.
  [[nodiscard]] const Value* Member(std::string_view key) const;
  // Records a decoding failure found by the caller (keeps the first).
  void Fail(util::Error err);

  [[nodiscard]] util::Status Finish() const;

 private:
  [[nodiscard]] util::Error mismatch(const Value& got,
                                     std::string_view key,
                                     std::string_view want) const;
  static bool isArray(const Value& v);
  // Binds one member that `take(value)` accepts (returning true) or refuses.
  template <class Fn>
  ObjectReader& scalar(std::string_view key, std::string_view want, Fn&& take);
  // Calls `fn(element)` until it returns false.
  static void forEachElement(const Value& list,
                             const std::function<bool(const Value&)>& fn);
  const Value& object;
  std::string typeName;
  std::optional<util::Error> firstErr;
};

}  // namespace pm::json
