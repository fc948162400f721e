/*
 * Turns values into JSON text and JSON text back into values. On the way out, Writer appends to
 * one string and keeps a stack of open containers that decides commas and line breaks; its strings
 * go through AppendQuoted and its floats through AppendDouble. On the way in, Parse and ParseFirst
 * turn the library's exceptions into error results, and ObjectReader then copies members, looked
 * up with Find, into the caller's variables. Both directions carry on after a failure and remember
 * the first one, so the outcome is known only from status() or Finish() at the end.
 */
#include "util/json.hpp"

#include "util/json_fields.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace pm::json {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Names a value's type for error messages, never its content. The library's three number kinds
// share one name, and whatever is not listed falls to "null".
std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// The names the parser gives what it expected; the only texts taken from
// after its "last read" excerpt.
bool KnownExpectation(std::string_view name) {
  // Only a whole, exact match counts. If the parser words an expectation differently, ParseError
  // still reports the position and the problem and just drops the "expected" part.
  static constexpr std::array<std::string_view, 16> kNames = {
      "<uninitialized>",
      "true literal",
      "false literal",
      "null literal",
      "string literal",
      "number literal",
      "'['",
      "'{'",
      "']'",
      "'}'",
      "':'",
      "','",
      "<parse error>",
      "end of input",
      "'[', '{', or a literal",
      "unknown token"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// "line L, column C" of the byte at `index` of `text`, both from 1.
std::string Position(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(index - line_start + 1);
}

// The parser's other failure: a number beyond the range of a double
// (1e400). Its text is not quoted, for the same reason as ParseError's.
util::Error OutOfRange() {
  return util::Error::New("invalid JSON: a number is out of range");
}

util::Error ParseError(const nlohmann::json::parse_error& e,
                       std::string_view text) {
  // Keep the decoder's word for an input that simply ends early; callers and
  // users recognise "unexpected end of JSON input".
  if (e.byte >= text.size() + 1 ||
      text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return util::Error::New("unexpected end of JSON input");
  }
  // The position and what was wrong or expected, but never the input's own
  // text: the parser's "last read" excerpt may be a secret (a configuration
  // file's token) or terminal escapes from a server.
  // The parser counts the byte it stopped at from 1.
  const std::size_t stop = std::min<std::size_t>(e.byte, text.size()) - 1;
  const std::string what = e.what();
  std::string_view problem;
  // The +2 skips the colon and blank. Cutting at "; last read" first removes the excerpt and
  // everything after it; the second cut handles messages that have an expectation but no excerpt.
  // Without a "syntax error" part the message holds the position only.
  if (const auto at = what.find(": syntax error"); at != std::string::npos) {
    problem = std::string_view(what).substr(at + 2);
    problem = problem.substr(0, problem.find("; last read"));
    problem = problem.substr(0, problem.find("; expected "));
  }
  std::string msg = "invalid JSON at " + Position(text, stop);
  if (!problem.empty()) {
    msg += ": ";
    msg += problem;
  }
  // Searched from the end because the excerpt comes earlier and may itself contain "; expected ".
  // What is found could still be input text, hence the check against the known names before it is
  // copied.
  if (const auto at = what.rfind("; expected "); at != std::string::npos) {
    const std::string_view expected =
        std::string_view(what).substr(at + std::strlen("; expected "));
    if (KnownExpectation(expected)) {
      msg += "; expected ";
      msg += expected;
    }
  }
  return util::Error::New(msg);
}

}  // namespace

namespace {

// Grows `out` so that `need` more bytes fit after `w`; returns the buffer.
[[gnu::noinline]] char* GrowQuoted(std::string& out,
                                   std::size_t w,
                                   std::size_t need) {
  // Doubling keeps the number of growths small for long texts, and the second operand covers a
  // request larger than that. Resizing may move the buffer, so the caller must replace its old
  // pointer with the returned one.
  out.resize(std::max(out.size() * 2, w + need));
  return out.data();
}

}  // namespace

// Inside the loop `out.size()` is the space available and `w` the length really written; they
// agree again only after the final resize. `s` must not view into `out`, because growing `out` can
// move the bytes being read.
void AppendQuoted(std::string& out, std::string_view s) {
  // Activity upload encodes large texts through here. The output is written
  // straight into the string's buffer (cut to length at the end), and plain
  // text is copied sixteen bytes at a time while it is scanned.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t w = out.size();
  // A first guess with room for some escapes: 80 bytes of input get 80 + 10 + 32. The spare 32
  // also let the opening quote be stored without a call to room().
  out.resize(w + n + n / 8 + 32);
  char* base = out.data();
  // Must run before an address is formed from `base`, since it may replace `base`.
  auto room = [&](std::size_t need) {
    if (w + need > out.size()) {
      base = GrowQuoted(out, w, need);
    }
  };
  auto put = [&](const char* text, std::size_t len) {
    room(len);
    std::memcpy(base + w, text, len);
    w += len;
  };
  auto escape = [&](unsigned v) {
    const char buf[6] = {'\\',
                         'u',
                         kHex[(v >> 12U) & 0xFU],
                         kHex[(v >> 8U) & 0xFU],
                         kHex[(v >> 4U) & 0xFU],
                         kHex[v & 0xFU]};
    put(buf, sizeof buf);
  };

  base[w++] = '"';
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
#endif
  while (i < n) {
#ifdef __SSE2__
    // Blocks are loaded only while 16 input bytes remain, so no load runs past the end of `s`; the
    // shorter tail goes through the single-character code below.
    if (i + 16 <= n) {
      // Store the whole block, then keep only its plain prefix. A signed
      // compare below 0x20 also catches every byte from 0x80 up.
      room(16);
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(base + w), x);
      __m128i hit =
          _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, quote));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, backslash));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, lt));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, gt));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, amp));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask == 0) {
        w += 16;
        i += 16;
        continue;
      }
      if (_mm_movemask_epi8(x) == 0) {
        // All ASCII with escapes among them (common in JSON-heavy output):
        // every byte through the table, with no branch per byte.
        room(std::size_t{16} * 6 + sizeof(EscapedASCII::bytes));
        // Each copy stores 8 bytes but advances by at most 6. The sixteenth therefore starts no
        // later than offset 90 and ends by 98, inside the 104 bytes reserved.
        for (std::size_t j = 0; j < 16; ++j) {
          const EscapedASCII& f = kEscapedASCII[p[i + j]];
          std::memcpy(base + w, f.bytes, sizeof f.bytes);
          w += f.len;
        }
        i += 16;
        continue;
      }
      // `mask` is not zero here, which the count of trailing zeros requires. Its lowest set bit is
      // the first byte that needs care: with "abc" before a non-ASCII character, `k` is 3, the
      // three letters already stored are kept, and the code below handles that character before
      // the next block is tried.
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      w += k;
      i += k;
    }
#endif
    const unsigned char b = p[i];
    if (b < 0x80) {
      // Plain or escaped, without a branch on which.
      const EscapedASCII& f = kEscapedASCII[b];
      // Room for all 8 bytes is needed even when `len` is 1, because the copy has a fixed size.
      // The surplus is overwritten by the next write or cut off at the end.
      room(sizeof f.bytes);
      std::memcpy(base + w, f.bytes, sizeof f.bytes);
      w += f.len;
      ++i;
      continue;
    }
    // Zero means no valid sequence starts here. Only one byte is then skipped, so the bytes after
    // it are examined afresh and a valid character among them survives.
    const std::size_t len = util::SequenceLength(p + i, n - i);
    if (len == 0) {
      put("\\ufffd", 6);
      ++i;
    } else if (const char32_t r = util::SequenceRune(p + i, len);
               EscapedAsUnicode(r)) {
      escape(r);
      i += len;
    } else {
      put(s.data() + i, len);
      i += len;
    }
  }
  // The loop can end with the buffer exactly full, so the closing quote needs its own check.
  room(1);
  base[w++] = '"';
  out.resize(w);
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return false;
  }
  char buf[64];
  const double abs = std::fabs(d);
  // Zero is excluded so that it is written as 0 and not in exponent form. The bounds also keep
  // fixed notation short enough for `buf`.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res = std::to_chars(
      buf,
      buf + sizeof buf,
      d,
      exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string tmp(text);
  // Mainstream encoders write e-7, not e-07.
  const std::size_t n = tmp.size();
  // to_chars writes at least two exponent digits: "1e-07" has n = 5, and erasing index 3 leaves
  // "1e-7". Positive exponents start at 21 and have no leading zero, and "1e-10" fails the last
  // test.
  if (exponent && n >= 4 && tmp[n - 4] == 'e' && tmp[n - 3] == '-' &&
      tmp[n - 2] == '0') {
    tmp.erase(n - 2, 1);
  }
  out += tmp;
  return true;
}

void Writer::newline(std::size_t depth) {
  if (indent <= 0) {
    return;
  }
  out.push_back('\n');
  out.append(depth * static_cast<std::size_t>(indent), ' ');
}

// Runs once before each key and each value. In an object the key takes the comma and the line
// break, and `afterKey` lets its value follow directly. For {"a":1,"b":2}, key a raises the count
// from 0 to 1 without a comma, its value skips the count, and key b finds 1 and writes the comma.
void Writer::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (!stack.empty()) {
    Level& top = stack.back();
    if (top.count++ > 0) {
      out.push_back(',');
    }
    newline(stack.size());
  }
}

Writer& Writer::open(char bracket, bool object) {
  // Has to come before the push, so that the new container counts as an element of its parent and
  // not of itself.
  beforeValue();
  out.push_back(bracket);
  stack.push_back({object, 0});
  return *this;
}

Writer& Writer::close(char bracket) {
  // Needs an open container, as back() on an empty stack is undefined. The count is read before
  // the pop and the line break written after it, so the bracket lines up with the parent level; a
  // container without elements gets no break.
  const bool had = stack.back().count > 0;
  stack.pop_back();
  if (had) {
    newline(stack.size());
  }
  out.push_back(bracket);
  return *this;
}

Writer& Writer::BeginObject() { return open('{', true); }
Writer& Writer::EndObject() { return close('}'); }
Writer& Writer::BeginArray() { return open('[', false); }
Writer& Writer::EndArray() { return close(']'); }

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out, key);
  out += indent > 0 ? ": " : ":";
  afterKey = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out, s);
  return *this;
}

Writer& Writer::Int(std::int64_t i) {
  beforeValue();
  out += std::to_string(i);
  return *this;
}

Writer& Writer::Double(double d) {
  beforeValue();
  // The separator is already out at this point, so null fills the place and the text stays well
  // formed while status() reports the failure.
  if (!AppendDouble(out, d)) {
    if (!firstError) {
      firstError = "json: unsupported value: " + std::to_string(d);
    }
    out += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  // Parsed before anything is written: on success Value() writes the separator itself, and calling
  // beforeValue() here as well would count the element twice. The text is re-encoded, not copied,
  // so 1.50 comes out as 1.5 and object keys come out sorted.
  auto parsed = Parse(json);
  if (!parsed) {
    beforeValue();
    out += "null";
    if (!firstError) {
      firstError =
          "json: error calling MarshalJSON: " + parsed.error().Message();
    }
    return *this;
  }
  return Value(*parsed);
}

Writer& Writer::Value(const json::Value& v) {
  // Within Writer the plain name Value means this method, but before `::` the lookup skips
  // functions and finds the type. Containers recurse, one call level per level of nesting.
  switch (v.type()) {
    case Value::value_t::object:
      BeginObject();
      for (const auto& [k, member] : v.items()) {
        Key(k);
        Value(member);
      }
      return EndObject();
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) {
        Value(e);
      }
      return EndArray();
    case Value::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return Bool(v.get<bool>());
    case Value::value_t::number_integer:
      return Int(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: {
      // Kept apart from Int, whose signed parameter cannot hold values above 9223372036854775807.
      beforeValue();
      out += std::to_string(v.get<std::uint64_t>());
      return *this;
    }
    case Value::value_t::number_float:
      return Double(v.get<double>());
    default:
      return Null();
  }
}

util::Status Writer::status() const {
  if (firstError) {
    return util::Error::New(*firstError);
  }
  return util::Ok();
}

util::Result<Value> Parse(std::string_view text) {
  // The parser takes a zero byte for the end of its input and would accept
  // whatever follows it; valid JSON holds none anywhere.
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
    return util::Error::New("invalid JSON at " + Position(text, zero) +
                            ": a zero byte");
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return ParseError(e, text);
  } catch (const nlohmann::json::exception&) {
    // Reached by library errors other than parse_error. That type derives from exception, so its
    // handler must stay first or the position would be lost.
    return OutOfRange();
  }
}

// `{"a":1} more` yields the object. Empty or blank text is still an error, as there is no first
// value to read.
util::Result<Value> ParseFirst(std::string_view text) {
  // Stream extraction stops at the end of the first value, as a reply
  // decoder does.
  std::istringstream in{std::string(text)};
  try {
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return ParseError(e, text);
  } catch (const nlohmann::json::exception&) {
    return OutOfRange();
  }
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  // The exact name is tried first, so the scan below runs only when it is absent. The scan follows
  // the sorted key order: looking up "Id" among "ID" and "id" gives "ID". The result points into
  // `obj` and is valid only as long as that is.
  if (auto it = obj.find(key); it != obj.end()) {
    return &*it;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::EqualFold(it.key(), key)) {
      return &*it;
    }
  }
  return nullptr;
}

// Keeps a reference to `v`, which must outlive the reader. With a value of the wrong type the
// failure is recorded here, each later lookup finds nothing, and Finish() returns this error.
ObjectReader::ObjectReader(const Value& v, std::string_view type_name)
    : object(v), typeName(type_name) {
  if (!v.is_object() && !v.is_null()) {
    Fail(util::Error::New("json: cannot unmarshal " + TypeName(v) + " into " +
                          typeName + ": want an object"));
  }
}

void ObjectReader::Fail(util::Error err) {
  if (!firstErr) {
    firstErr = std::move(err);
  }
}

util::Error ObjectReader::mismatch(const Value& got,
                                   std::string_view key,
                                   std::string_view want) const {
  return util::Error::New("json: cannot unmarshal " + TypeName(got) +
                          " into field " + typeName + "." + std::string(key) +
                          ": want " + std::string(want));
}

// This and forEachElement serve the List template in the header, where the library's type is only
// forward declared and cannot be used directly.
bool ObjectReader::isArray(const Value& v) { return v.is_array(); }

namespace {

// A binder's test and copy for one JSON type: takes the value into `out` when
// `is` holds for it.
template <class T, class Out>
auto Take(bool (Value::*is)() const noexcept, Out& out) {
  // `out` is held by reference and must outlive the returned function; it is written only after
  // the type test passes. T is given separately because Out may be an optional of it.
  return [is, &out](const Value& m) {
    if (!(m.*is)()) {
      return false;
    }
    out = m.get<T>();
    return true;
  };
}

}  // namespace

template <class Fn>
ObjectReader& ObjectReader::scalar(std::string_view key,
                                   std::string_view want,
                                   Fn&& take) {
  // A missing or null member skips both the copy and the error, leaving the target untouched. A
  // refusal is recorded and the chain continues, so later members still bind.
  if (const Value* m = Member(key)) {
    if (!take(*m)) {
      Fail(mismatch(*m, key, want));
    }
  }
  return *this;
}

void ObjectReader::forEachElement(const Value& list,
                                  const std::function<bool(const Value&)>& fn) {
  for (const Value& e : list) {
    if (!fn(e)) {
      return;
    }
  }
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out) {
  return scalar(key, "a string", Take<std::string>(&Value::is_string, out));
}

namespace {

// A JSON integer that fits a signed 64-bit number, taken into `out`.
bool takeInt64(const Value& m, std::int64_t& out) {
  // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
  // as unsigned. This branch thus takes the signed kind and the next one checks the range:
  // 9223372036854775807 passes, 9223372036854775808 does not. Floats such as 5.0 are refused.
  if (m.is_number_integer() && !m.is_number_unsigned()) {
    out = m.get<std::int64_t>();
    return true;
  }
  if (m.is_number_unsigned() &&
      m.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                    std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(m.get<std::uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  return scalar(key, "a 64-bit integer", [&](const Value& m) {
    return takeInt64(m, out);
  });
}

ObjectReader& ObjectReader::OptionalInt(std::string_view key,
                                        std::optional<std::int64_t>& out) {
  return scalar(key, "a 64-bit integer", [&](const Value& m) {
    // Read into a local first, so that a refused number leaves `out` as it was.
    std::int64_t v = 0;
    if (!takeInt64(m, v)) {
      return false;
    }
    out = v;
    return true;
  });
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  // Going through the optional form tells an absent member from a false one; only a value that was
  // present overwrites `out`.
  std::optional<bool> b;
  OptionalBool(key, b);
  if (b) {
    out = *b;
  }
  return *this;
}

ObjectReader& ObjectReader::OptionalBool(std::string_view key,
                                         std::optional<bool>& out) {
  return scalar(key, "true or false", Take<bool>(&Value::is_boolean, out));
}

ObjectReader& ObjectReader::OptionalDouble(std::string_view key,
                                           std::optional<double>& out) {
  // Integers pass this test as well, so 3 reads as 3.0.
  return scalar(key, "a number", Take<double>(&Value::is_number, out));
}

ObjectReader& ObjectReader::StringList(std::string_view key,
                                       std::vector<std::string>& out) {
  const Value* m = Member(key);
  if (m == nullptr) {
    return *this;
  }
  if (!m->is_array()) {
    Fail(mismatch(*m, key, "an array of strings"));
    return *this;
  }
  // Collected apart and moved over at the end, replacing the old content of `out`. A wrong element
  // is reported with its index and left out while the rest are kept: ["a", 1, null] gives "a" and
  // "" plus an error for [1]. Unlike List, the loop does not stop at the failure.
  std::vector<std::string> list;
  for (std::size_t i = 0; i < m->size(); ++i) {
    const Value& e = (*m)[i];
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      list.emplace_back();
    } else {
      Fail(mismatch(
          e, std::string(key) + "[" + std::to_string(i) + "]", "a string"));
    }
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::OptionalTime(std::string_view key,
                                         std::optional<util::Time>& out) {
  const Value* m = Member(key);
  if (m == nullptr) {
    return *this;
  }
  if (!m->is_string()) {
    Fail(mismatch(*m, key, "an RFC 3339 time string"));
    return *this;
  }
  auto t = util::ParseRFC3339(m->get_ref<const std::string&>());
  // The parser's own error is wrapped with the record and field name, and `out` keeps its previous
  // value.
  if (!t) {
    Fail(util::Errorf(
        "json: parse field %s.%s: %w", typeName, std::string(key), t.error()));
    return *this;
  }
  out = *t;
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, util::Time& out) {
  std::optional<util::Time> t;
  OptionalTime(key, t);
  if (t) {
    out = *t;
  }
  return *this;
}

const Value* ObjectReader::Member(std::string_view key) const {
  // Makes null equal to missing for all binders. An exact name that holds null still wins over a
  // variant in other letter case: with {"id":null,"ID":5}, "id" counts as missing.
  const Value* m = Find(object, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

util::Status ObjectReader::Finish() const {
  if (firstErr) {
    return *firstErr;
  }
  return util::Ok();
}

namespace fields {

// Only null is empty; "", {} and [] are values and get written even for a field marked omit-empty.
bool IsEmpty(const Value& v) { return v.is_null(); }

util::Status ParseThen(std::string_view text,
                       const std::function<util::Status(const Value&)>& read) {
  // When parsing fails `read` is not called, so a record that ParseInto was to fill stays
  // unchanged.
  auto v = Parse(text);
  if (!v) {
    return v.error();
  }
  return read(*v);
}

void Bind(ObjectReader& r, std::string_view k, std::optional<Value>& v) {
  if (const Value* m = r.Member(k)) {
    // Copies the member with everything below it, so the result does not depend on the parsed
    // document staying alive.
    v = *m;
  }
}

}  // namespace fields

}  // namespace pm::json
