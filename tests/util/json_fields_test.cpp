#include "util/json_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pm::json {
namespace {

struct Item {
  std::string Name;
  std::int64_t Count = 0;
  bool operator==(const Item&) const = default;
};

struct Sample {
  std::string Text;
  std::int64_t Number = 0;
  std::optional<bool> Flag;
  std::optional<double> Cost;
  std::vector<std::string> Args;
  util::Time At;
  std::optional<util::Time> Until;
  std::vector<Item> Items;
  std::optional<Item> Main;
  bool operator==(const Sample&) const = default;
};

constexpr auto kItemFields =
    Fields<Item>("Item",
                 Field{"name", &Item::Name},
                 Field{"count", &Item::Count, kOmitEmpty});

constexpr auto kSampleFields =
    Fields<Sample>("Sample",
                   Field{"text", &Sample::Text},
                   Field{"number", &Sample::Number, kOmitEmpty},
                   Field{"flag", &Sample::Flag, kOmitEmpty},
                   Field{"cost", &Sample::Cost, kOmitEmpty},
                   Field{"args", &Sample::Args, kOmitEmpty},
                   Field{"at", &Sample::At},
                   Field{"until", &Sample::Until},
                   Nested{"items", &Sample::Items, kItemFields, kOmitEmpty},
                   Nested{"main", &Sample::Main, kItemFields, kOmitEmpty});

util::Time At(const char* text) { return util::ParseRFC3339(text).value(); }

std::string Encode(const Sample& s) {
  Writer w;
  Write(w, s, kSampleFields);
  return w.Take();
}

util::Result<Sample> Decode(std::string_view text) {
  Sample s;
  if (auto st = Read(Parse(text).value(), s, kSampleFields); !st) {
    return st.error();
  }
  return s;
}

// One table serves both directions: what is written reads back the same.
TEST(JsonFieldsTest, OneTableEncodesAndDecodes) {
  Sample full;
  full.Text = "a<b";
  full.Number = -3;
  full.Flag = false;
  full.Cost = 0;
  full.Args = {"x", "y"};
  full.At = At("2026-12-15T07:12:00.5+01:00");
  full.Until = At("2026-12-16T00:00:00Z");
  full.Items = {{"i", 2}, {"j", 0}};
  full.Main = Item{"m", 1};
  const std::string text = Encode(full);
  EXPECT_EQ(text,
            R"({"text":"a\u003cb","number":-3,"flag":false,"cost":0,)"
            R"("args":["x","y"],"at":"2026-12-15T07:12:00.5+01:00",)"
            R"("until":"2026-12-16T00:00:00Z",)"
            R"("items":[{"name":"i","count":2},{"name":"j"}],)"
            R"("main":{"name":"m","count":1}})");
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);

  // Empty omit-empty members are left out; an absent optional that is not
  // omitted is written as null and reads back absent.
  EXPECT_EQ(Encode(Sample{}),
            R"({"text":"","at":"1970-01-01T00:00:00Z",)"
            R"("until":null})");
  auto empty = Decode(R"({"text":"","until":null,"main":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Sample{});
}

TEST(JsonFieldsTest, MismatchNamesTheKeyAndWhatWasExpected) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"not an object",
       "[]",
       "json: cannot unmarshal array into Sample: "
       "want an object"},
      {"text",
       R"({"text":1})",
       "json: cannot unmarshal number into field Sample.text: want a string"},
      {"integer",
       R"({"number":1.5})",
       "json: cannot unmarshal number into field Sample.number: want a "
       "64-bit integer"},
      {"bool",
       R"({"flag":"yes"})",
       "json: cannot unmarshal string into field Sample.flag: want true or "
       "false"},
      {"number",
       R"({"cost":"1"})",
       "json: cannot unmarshal string into field Sample.cost: want a number"},
      {"list of text",
       R"({"args":"x"})",
       "json: cannot unmarshal string into field Sample.args: want an array "
       "of strings"},
      {"list element",
       R"({"args":["x",2]})",
       "json: cannot unmarshal number into field Sample.args[1]: want a "
       "string"},
      {"time type",
       R"({"at":5})",
       "json: cannot unmarshal number into field Sample.at: want an RFC 3339 "
       "time string"},
      {"list of records",
       R"({"items":{}})",
       "json: cannot unmarshal object into field Sample.items: want an array "
       "of Item"},
      {"member of a listed record",
       R"({"items":[{"name":true}]})",
       "json: cannot unmarshal bool into field Item.name: want a string"},
      {"nested record",
       R"({"main":"m"})",
       "json: cannot unmarshal string into Item: want an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A time that is text but not RFC 3339 names the key too.
  auto bad_time = Decode(R"({"at":"yesterday"})");
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(
      bad_time.error().Message().rfind("json: parse field Sample.at: ", 0), 0u)
      << bad_time.error().Message();
}

// Binding goes on past a failure, and a list keeps the elements before the
// failing one, so callers can use what did decode.
TEST(JsonFieldsTest, KeepsWhatDecodedBeforeAFailure) {
  Sample s;
  auto st = Read(Parse(R"({"text":"t","items":[{"name":"a"},{"name":2},)"
                       R"({"name":"c"}],"number":7})")
                     .value(),
                 s,
                 kSampleFields);
  ASSERT_FALSE(st);
  EXPECT_EQ(s.Text, "t");
  EXPECT_EQ(s.Number, 7);
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Name, "a");
}

// Member names match exactly first, then without regard to letter case;
// unknown members are ignored.
TEST(JsonFieldsTest, NamesMatchExactlyThenCaseInsensitively) {
  auto s = Decode(R"({"TEXT":"upper","text":"exact","Number":4,"x":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "exact");
  EXPECT_EQ(s->Number, 4);
}

}  // namespace
}  // namespace pm::json
