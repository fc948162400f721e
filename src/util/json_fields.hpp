#pragma once

#include "util/json.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// One table of fields per record, used by both directions: Write encodes the
// members in table order (leaving out the omit-empty ones that are empty),
// Read binds them with ObjectReader's rules. A table lives next to its
// record:
//
//   inline constexpr auto kRunSpecFields = json::Fields<RunSpec>(
//       "RunSpec",
//       json::Field{"todo_id", &RunSpec::TodoID, json::kOmitEmpty},
//       json::Field{"harness", &RunSpec::Harness});
//
// Field types: text, 64-bit and 16-bit integers, bool, double, lists of
// text, util::Time, json::Value, and std::optional of each (absent is
// written as null unless omitted); Nested holds records of another table;
// Raw embeds text that holds JSON.
namespace pm::json {

enum class Omit { kNever, kEmpty };
// Left out when empty: "", 0, false, an empty list, an absent optional.
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Omit omit = Omit::kNever;
};
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T>
Field(std::string_view, T R::*, Omit) -> Field<R, T>;

// A text member that holds encoded JSON, embedded as JSON (compacted); an
// invalid one fails the encoding (Writer::status). Encoding only.
template <class R>
struct Raw {
  std::string_view key;
  std::string R::*member;
  Omit omit = Omit::kNever;
};
template <class R>
Raw(std::string_view, std::string R::*) -> Raw<R>;
template <class R>
Raw(std::string_view, std::string R::*, Omit) -> Raw<R>;

template <class R, class... F>
struct FieldTable {
  std::string_view name;  // the record's name in decoding errors
  std::tuple<F...> fields;
};

template <class R, class... F>
constexpr FieldTable<R, F...> Fields(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

// Records of another table nested in this one: a std::vector of them (a
// JSON array) or a std::optional one (an object, or null when absent unless
// omitted).
template <class R, class M, class Table>
struct Nested {
  constexpr Nested(std::string_view k,
                   M R::*m,
                   const Table& t,
                   Omit o = Omit::kNever)
      : key(k), member(m), table(&t), omit(o) {}
  std::string_view key;
  M R::*member;
  const Table* table;
  Omit omit;
};

namespace fields {

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(std::int64_t v) { return v == 0; }
inline bool IsEmpty(std::int16_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(const util::Time& v) { return v == util::Time{}; }
bool IsEmpty(const Value& v);  // null
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

inline void Put(Writer& w, const std::string& v) { w.String(v); }
inline void Put(Writer& w, std::int64_t v) { w.Int(v); }
inline void Put(Writer& w, std::int16_t v) { w.Int(v); }
inline void Put(Writer& w, bool v) { w.Bool(v); }
inline void Put(Writer& w, double v) { w.Double(v); }
inline void Put(Writer& w, const util::Time& v) {
  w.String(util::FormatRFC3339Nano(v));
}
inline void Put(Writer& w, const Value& v) { w.Value(v); }
inline void Put(Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const std::string& s : v) {
    w.String(s);
  }
  w.EndArray();
}
template <class T>
void Put(Writer& w, const std::optional<T>& v) {
  if (v) {
    Put(w, *v);
  } else {
    w.Null();
  }
}

inline void Bind(ObjectReader& r, std::string_view k, std::string& v) {
  r.String(k, v);
}
inline void Bind(ObjectReader& r, std::string_view k, std::int64_t& v) {
  r.Int(k, v);
}
inline void Bind(ObjectReader& r,
                 std::string_view k,
                 std::optional<std::int64_t>& v) {
  r.OptionalInt(k, v);
}
inline void Bind(ObjectReader& r, std::string_view k, bool& v) { r.Bool(k, v); }
inline void Bind(ObjectReader& r, std::string_view k, std::optional<bool>& v) {
  r.OptionalBool(k, v);
}
inline void Bind(ObjectReader& r,
                 std::string_view k,
                 std::optional<double>& v) {
  r.OptionalDouble(k, v);
}
inline void Bind(ObjectReader& r,
                 std::string_view k,
                 std::vector<std::string>& v) {
  r.StringList(k, v);
}
inline void Bind(ObjectReader& r, std::string_view k, util::Time& v) {
  r.Time(k, v);
}
inline void Bind(ObjectReader& r,
                 std::string_view k,
                 std::optional<util::Time>& v) {
  r.OptionalTime(k, v);
}
// Any JSON value but null, kept as it is.
void Bind(ObjectReader& r, std::string_view k, std::optional<Value>& v);

}  // namespace fields

template <class R, class... F>
void Write(Writer& w, const R& rec, const FieldTable<R, F...>& table);
template <class R, class... F>
util::Status Read(const Value& v, R& rec, const FieldTable<R, F...>& table);

namespace fields {

template <class R, class T>
void WriteField(Writer& w, const R& rec, const Field<R, T>& f) {
  const T& v = rec.*f.member;
  if (f.omit == Omit::kEmpty && IsEmpty(v)) {
    return;
  }
  w.Key(f.key);
  Put(w, v);
}

template <class R>
void WriteField(Writer& w, const R& rec, const Raw<R>& f) {
  const std::string& v = rec.*f.member;
  if (f.omit == Omit::kEmpty && v.empty()) {
    return;
  }
  w.Key(f.key).Raw(v);
}

template <class R, class T, class Table>
void WriteField(Writer& w,
                const R& rec,
                const Nested<R, std::vector<T>, Table>& f) {
  const std::vector<T>& v = rec.*f.member;
  if (f.omit == Omit::kEmpty && v.empty()) {
    return;
  }
  w.Key(f.key).BeginArray();
  for (const T& item : v) {
    json::Write(w, item, *f.table);
  }
  w.EndArray();
}

template <class R, class T, class Table>
void WriteField(Writer& w,
                const R& rec,
                const Nested<R, std::optional<T>, Table>& f) {
  const std::optional<T>& v = rec.*f.member;
  if (f.omit == Omit::kEmpty && !v) {
    return;
  }
  w.Key(f.key);
  if (v) {
    json::Write(w, *v, *f.table);
  } else {
    w.Null();
  }
}

template <class R, class T>
void ReadField(ObjectReader& r, R& rec, const Field<R, T>& f) {
  Bind(r, f.key, rec.*f.member);
}

template <class R, class T, class Table>
void ReadField(ObjectReader& r,
               R& rec,
               const Nested<R, std::vector<T>, Table>& f) {
  r.List(f.key, rec.*f.member, f.table->name, [&](const Value& v, T& item) {
    return json::Read(v, item, *f.table);
  });
}

template <class R, class T, class Table>
void ReadField(ObjectReader& r,
               R& rec,
               const Nested<R, std::optional<T>, Table>& f) {
  r.Object(f.key, rec.*f.member, [&](const Value& v, T& item) {
    return json::Read(v, item, *f.table);
  });
}

}  // namespace fields

// Appends the members of `rec` the table lists, in table order, to the
// object `w` has open (for records written in parts).
template <class R, class... F>
void WriteMembers(Writer& w, const R& rec, const FieldTable<R, F...>& table) {
  std::apply([&](const F&... f) { (fields::WriteField(w, rec, f), ...); },
             table.fields);
}

// Appends `rec` as one JSON object, members in table order.
template <class R, class... F>
void Write(Writer& w, const R& rec, const FieldTable<R, F...>& table) {
  w.BeginObject();
  WriteMembers(w, rec, table);
  w.EndObject();
}

// Binds the members the table lists into `rec` through `r` (for records read
// in parts); failures are kept in `r`.
template <class R, class... F>
void ReadInto(ObjectReader& r, R& rec, const FieldTable<R, F...>& table) {
  std::apply([&](const F&... f) { (fields::ReadField(r, rec, f), ...); },
             table.fields);
}

// Fills `rec` from `v` (an object, or null which binds nothing) with the
// reader's rules; every member is tried, the first failure returned.
template <class R, class... F>
util::Status Read(const Value& v, R& rec, const FieldTable<R, F...>& table) {
  ObjectReader r(v, table.name);
  ReadInto(r, rec, table);
  return r.Finish();
}

namespace fields {
// Parses `text` as one JSON document and hands the value to `read`.
util::Status ParseThen(std::string_view text,
                       const std::function<util::Status(const Value&)>& read);
}  // namespace fields

// Parses `text` as one JSON document (Parse) and fills `rec` from it (Read).
template <class R, class... F>
util::Status ParseInto(std::string_view text,
                       R& rec,
                       const FieldTable<R, F...>& table) {
  return fields::ParseThen(text,
                           [&](const Value& v) { return Read(v, rec, table); });
}

}  // namespace pm::json
