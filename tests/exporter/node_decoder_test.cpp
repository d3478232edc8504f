#include "exporter/node_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace exporter {
namespace {

using namespace std::string_literals;

ChefNodeStatus node(std::string name, std::string env = "", std::string ip = "", double time = 0,
                    std::string platform = "", std::string version = "") {
  return {std::move(name), std::move(env), std::move(ip), time, std::move(platform), std::move(version)};
}

void expectRecords(const std::vector<ChefNodeStatus>& got, const std::vector<ChefNodeStatus>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].ChefEnvironment, want[i].ChefEnvironment);
    EXPECT_EQ(got[i].IP, want[i].IP);
    // Bit for bit, so that a lost sign of zero or a neighbouring double shows.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].OhaiTime), std::bit_cast<std::uint64_t>(want[i].OhaiTime))
        << got[i].OhaiTime << " vs " << want[i].OhaiTime;
    EXPECT_EQ(got[i].Platform, want[i].Platform);
    EXPECT_EQ(got[i].PlatformVersion, want[i].PlatformVersion);
  }
}

// The output decoded while it is still arriving, with the text used up let go as the capture lets
// it go, must give what the whole output gives: cut anywhere once, and one byte at a time. A
// failed decode keeps no record and no room for one, though the decoder made room at the start.
void expectSameWhenFedInPieces(const std::string& text) {
  std::vector<ChefNodeStatus> want;
  const base::Error wantErr = decodeNodeList(text, want);
  auto expectSame = [&](const base::Error& err, const std::vector<ChefNodeStatus>& got, const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(err.failed(), wantErr.failed());
    EXPECT_EQ(err.text(), wantErr.text());
    if (!err.failed() && !wantErr.failed()) expectRecords(got, want);
    if (err.failed()) {
      EXPECT_EQ(got.capacity(), 0u);
    }
  };
  constexpr std::size_t kExpected = 4;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<ChefNodeStatus> list;
    NodeListDecoder decoder(list, kExpected);
    std::string held = text.substr(0, cut);
    held.erase(0, decoder.feed(held));
    held += text.substr(cut);
    const base::Error err = decoder.finish(held);
    expectSame(err, list, "cut after " + std::to_string(cut) + " bytes");
  }
  std::vector<ChefNodeStatus> list;
  NodeListDecoder decoder(list, kExpected);
  std::string held;
  for (char c : text) {
    held += c;
    held.erase(0, decoder.feed(held));
  }
  const base::Error err = decoder.finish(held);
  expectSame(err, list, "one byte at a time");
}

struct Decoded {
  std::string input;
  std::vector<ChefNodeStatus> want;
};

void PrintTo(const Decoded& d, std::ostream* os) { *os << testing::PrintToString(d.input.substr(0, 120)); }

class DecodesTo : public testing::TestWithParam<Decoded> {};

TEST_P(DecodesTo, Records) {
  std::vector<ChefNodeStatus> list;
  base::Error err = decodeNodeList(GetParam().input, list);
  ASSERT_FALSE(err.failed()) << err.text();
  expectRecords(list, GetParam().want);
}

TEST_P(DecodesTo, SameWhenFedInPieces) { expectSameWhenFedInPieces(GetParam().input); }

const double kSubnormalMin = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(
    NodeList, DecodesTo,
    testing::Values(
        // Top level and elements.
        Decoded{"[]", {}}, Decoded{" \t\r\n[ \n ]\n ", {}}, Decoded{"null", {}}, Decoded{" null\n", {}},
        Decoded{"[null]", {node("")}}, Decoded{"[{}]", {node("")}}, Decoded{"[{},null,{ }]", {node(""), node(""), node("")}},
        Decoded{R"([{"name":"web1","chef_environment":"prod","ip":"10.0.0.1","ohai_time":1700000000.25,)"
                R"("platform":"ubuntu","platform_version":"22.04"},{"name":"db1"}])",
                {node("web1", "prod", "10.0.0.1", 1700000000.25, "ubuntu", "22.04"), node("db1")}},
        Decoded{R"([ { "Name" : "a" , "IP" : "b" , "Platform" : "c" } ])", {node("a", "", "b", 0, "c")}},
        // Missing keys and nulls leave the field empty.
        Decoded{R"([{"ip":"x"},{"name":null,"ohai_time":null,"platform":null}])", {node("", "", "x"), node("")}},
        // Letter case, the long s, and keys that fold to nothing.
        Decoded{R"([{"NAME":"a","Ip":"b","PLATFORM_VERSION":"c","Ohai_Time":2,"CHEF_Environment":"d","pLaTfOrM":"e"}])",
                {node("a", "d", "b", 2, "e", "c")}},
        Decoded{R"([{"platform-version":"x","platformversion":"y","platform_version ":"z","nam":"w","names":"v"}])",
                {node("")}},
        Decoded{"[{\"platform_ver\\u017fion\":\"a\"},{\"platform_ver\xC5\xBFion\":\"b\"},{\"PLATFORM_VER\xC5\xBFION\":\"c\"}]",
                {node("", "", "", 0, "", "a"), node("", "", "", 0, "", "b"), node("", "", "", 0, "", "c")}},
        Decoded{"[{\"n\xC5\xBFme\":\"a\",\"platform_ver\xC5\xBF\":\"b\",\"platform_ver\xC5ion\":\"c\"}]", {node("")}},
        // Keys with escapes are decoded before they are matched.
        Decoded{R"([{"n\u0061me":"a","\u0069p":"b","platform_ver\u0073ion":"c"}])", {node("a", "", "b", 0, "", "c")}},
        // Repeated keys: input order; a null keeps what came before.
        Decoded{R"([{"name":"a","name":"b"},{"name":"a","name":null},{"Name":"a","NAME":"b"},{"ohai_time":1,"ohai_time":null}])",
                {node("b"), node("a"), node("b"), node("", "", "", 1)}},
        // Members with other keys change nothing, whatever they hold.
        Decoded{R"([{"x":{"name":"no","a":[1,{"ip":"no"},"]}"]},"name":"yes","y":[[[]]],"z":"\"}]","t":true,)"
                R"("f":false,"n":null,"num":-1.5e3,"fqdn":"yes.example.com"}])",
                {node("yes")}},
        // Numbers: nearest double, ties to even, underflow to zero or a subnormal.
        Decoded{R"([{"ohai_time":1e-400},{"ohai_time":-1e-400},{"ohai_time":5e-324},{"ohai_time":-0},{"ohai_time":1E2},)"
                R"({"ohai_time":0.1000000000000000055511151231257827021181583404541015625},)"
                R"({"ohai_time":1.00000000000000011102230246251565404236316680908203125},)"
                R"({"ohai_time":1.00000000000000011102230246251565404236316680908203126},)"
                R"({"ohai_time":1.7976931348623157e308},{"ohai_time":-12.5e-1}])",
                {node("", "", "", 0.0), node("", "", "", -0.0), node("", "", "", kSubnormalMin), node("", "", "", -0.0),
                 node("", "", "", 100), node("", "", "", 0.1), node("", "", "", 1.0),
                 node("", "", "", 1.0 + std::numeric_limits<double>::epsilon()),
                 node("", "", "", std::numeric_limits<double>::max()), node("", "", "", -1.25)}},
        Decoded{"[{\"ohai_time\":0." + std::string(5000, '0') + "1},{\"ohai_time\":" + std::string(300, '9') + "e-300}]",
                {node("", "", "", 0.0), node("", "", "", 1.0)}},
        // Escapes and surrogates.
        Decoded{R"([{"name":"\"\\\/\b\f\n\r\t","ip":"\u0041\u00e9\u20AC\ud83d\ude00\uD83D\uDE00"}])",
                {node("\"\\/\b\f\n\r\t", "", "A\u00e9\u20ac\U0001F600\U0001F600")}},
        Decoded{R"([{"name":"a\u0000b"}])", {node("a\0b"s)}},
        Decoded{R"([{"name":"\ud800","ip":"\ud800x","platform":"\ude00\ud83d","chef_environment":"\ud800\u0041",)"
                R"("platform_version":"\ud800\ud800\udc00"}])",
                {node("\uFFFD", "\uFFFD" "A", "\uFFFD" "x", 0, "\uFFFD\uFFFD", "\uFFFD\U00010000")}},
        // UTF-8: valid text byte for byte, one U+FFFD per byte that begins no well-formed sequence.
        Decoded{"[{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\",\"ip\":\"\xFF" "a\xC3\"}]",
                {node("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "", "\uFFFD" "a\uFFFD")}},
        Decoded{"[{\"name\":\"\xC0\xAF\",\"ip\":\"\xED\xA0\x80\",\"platform\":\"\xF4\x90\x80\x80\",\"platform_version\":"
                "\"\xE2\x82x\\u0041\x80\",\"chef_environment\":\"\xF0\x9F\x98\"}]",
                {node("\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", 0, "\uFFFD\uFFFD\uFFFD\uFFFD",
                      "\uFFFD\uFFFDxA\uFFFD")}},
        // Past the first eight bytes of a string, which are crossed a word at a time.
        Decoded{"[{\"name\":\"0123456789abcdef\xFF\",\"ip\":\"0123456789\\n\\\"x\",\"platform\":\"0123456789\xC3\xA9\"}]",
                {node("0123456789abcdef\uFFFD", "", "0123456789\n\"x", 0, "0123456789\xC3\xA9")}},
        // Overlong three- and four-byte forms.
        Decoded{"[{\"name\":\"\xE0\x80\xAF\",\"ip\":\"\xF0\x80\x80\xAF\"}]",
                {node("\uFFFD\uFFFD\uFFFD", "", "\uFFFD\uFFFD\uFFFD\uFFFD")}}));

struct Failing {
  std::string input;
  std::string error;
};

void PrintTo(const Failing& f, std::ostream* os) { *os << testing::PrintToString(f.input.substr(0, 120)); }

class FailsWith : public testing::TestWithParam<Failing> {};

TEST_P(FailsWith, ExactText) {
  std::vector<ChefNodeStatus> list;
  base::Error err = decodeNodeList(GetParam().input, list);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), GetParam().error);
}

TEST_P(FailsWith, SameWhenFedInPieces) { expectSameWhenFedInPieces(GetParam().input); }

const std::string kEnd = "unexpected end of JSON input";

std::vector<Failing> endOfInput() {
  std::vector<Failing> cases;
  for (std::string input : {"", " \t\r\n", "[", "{", " [ ", "[1,", "[1, ", "{\"a\"", "{\"a\":", "{\"a\": ", "{\"a\":1,",
                            "[1", "[0", "[1.5", "[1e5", "[-0", "{\"a\":12", "[{\"a\":1}", "{\"a\":1", "{\"a\":[]", "\"abc",
                            "[\"abc", "{\"ab", "[{\"name\":\"web1\",\"ip\"", "[{\"name\":\"web1\",\"ip\":\"10.0", "\"\\u1234", "\"\\\"", "[{\"name\":\"x\"}, "}) {
    cases.push_back({input, kEnd});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EndOfInput, FailsWith, testing::ValuesIn(endOfInput()));

// Output that stops where one more space would itself be a fault is told as that space.
INSTANTIATE_TEST_SUITE_P(
    EndWhereSpaceFaults, FailsWith,
    testing::Values(Failing{"t", "invalid character ' ' in literal true (expecting 'r')"},
                    Failing{"[tr", "invalid character ' ' in literal true (expecting 'u')"},
                    Failing{"tru", "invalid character ' ' in literal true (expecting 'e')"},
                    Failing{"f", "invalid character ' ' in literal false (expecting 'a')"},
                    Failing{"fa", "invalid character ' ' in literal false (expecting 'l')"},
                    Failing{"fal", "invalid character ' ' in literal false (expecting 's')"},
                    Failing{"{\"a\":fals", "invalid character ' ' in literal false (expecting 'e')"},
                    Failing{"n", "invalid character ' ' in literal null (expecting 'u')"},
                    Failing{"nu", "invalid character ' ' in literal null (expecting 'l')"},
                    Failing{"nul", "invalid character ' ' in literal null (expecting 'l')"},
                    Failing{"-", "invalid character ' ' in numeric literal"},
                    Failing{"[-", "invalid character ' ' in numeric literal"},
                    Failing{"1.", "invalid character ' ' after decimal point in numeric literal"},
                    Failing{"[1.", "invalid character ' ' after decimal point in numeric literal"},
                    Failing{"1e", "invalid character ' ' in exponent of numeric literal"},
                    Failing{"[1E+", "invalid character ' ' in exponent of numeric literal"},
                    Failing{"-0.5e-", "invalid character ' ' in exponent of numeric literal"},
                    Failing{"\"\\", "invalid character ' ' in string escape code"},
                    Failing{"[\"ab\\", "invalid character ' ' in string escape code"},
                    Failing{"\"\\u", "invalid character ' ' in \\u hexadecimal character escape"},
                    Failing{"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
                    Failing{"{\"\\uabc", "invalid character ' ' in \\u hexadecimal character escape"}));

INSTANTIATE_TEST_SUITE_P(
    Contexts, FailsWith,
    testing::Values(
        // Where a value must begin.
        Failing{"x", "invalid character 'x' looking for beginning of value"},
        Failing{"warning: knife is old\n[]", "invalid character 'w' looking for beginning of value"},
        Failing{"\xEF\xBB\xBF[]", "invalid character '\xC3\xAF' looking for beginning of value"},
        Failing{"[x]", "invalid character 'x' looking for beginning of value"},
        Failing{"[1,x]", "invalid character 'x' looking for beginning of value"},
        Failing{"[{},]", "invalid character ']' looking for beginning of value"},
        Failing{"[,1]", "invalid character ',' looking for beginning of value"},
        Failing{"{\"a\":}", "invalid character '}' looking for beginning of value"},
        Failing{"{\"a\": x}", "invalid character 'x' looking for beginning of value"},
        Failing{"+1", "invalid character '+' looking for beginning of value"},
        Failing{"[.5]", "invalid character '.' looking for beginning of value"},
        Failing{"NaN", "invalid character 'N' looking for beginning of value"},
        Failing{"[Infinity]", "invalid character 'I' looking for beginning of value"},
        Failing{"TRUE", "invalid character 'T' looking for beginning of value"},
        Failing{"/* c */[]", "invalid character '/' looking for beginning of value"},
        Failing{"]", "invalid character ']' looking for beginning of value"},
        Failing{"\f[]", "invalid character '\\f' looking for beginning of value"},
        Failing{"\v[]", "invalid character '\\v' looking for beginning of value"},
        // Where a key must begin.
        Failing{"{x", "invalid character 'x' looking for beginning of object key string"},
        Failing{"{a:1}", "invalid character 'a' looking for beginning of object key string"},
        Failing{"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        Failing{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        Failing{"{ \"a\":1 , 2", "invalid character '2' looking for beginning of object key string"},
        Failing{"{,}", "invalid character ',' looking for beginning of object key string"},
        // After a key.
        Failing{"{\"a\" 1}", "invalid character '1' after object key"},
        Failing{"{\"a\",1}", "invalid character ',' after object key"},
        Failing{"[{\"a\"}]", "invalid character '}' after object key"},
        // After a member.
        Failing{"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        Failing{"{\"a\":1]", "invalid character ']' after object key:value pair"},
        Failing{"{\"a\":{}:", "invalid character ':' after object key:value pair"},
        Failing{"{\"a\":01}", "invalid character '1' after object key:value pair"},
        // After an element.
        Failing{"[1 2]", "invalid character '2' after array element"},
        Failing{"[1}", "invalid character '}' after array element"},
        Failing{"[01]", "invalid character '1' after array element"},
        Failing{"[\"a\":1]", "invalid character ':' after array element"},
        Failing{"[truex]", "invalid character 'x' after array element"},
        Failing{"[1.5.5]", "invalid character '.' after array element"},
        // After the top-level value.
        Failing{"[] x", "invalid character 'x' after top-level value"},
        Failing{"[]]", "invalid character ']' after top-level value"},
        Failing{"[],", "invalid character ',' after top-level value"},
        Failing{"null null", "invalid character 'n' after top-level value"},
        Failing{"[]\n[]", "invalid character '[' after top-level value"},
        Failing{"01", "invalid character '1' after top-level value"},
        Failing{"truex", "invalid character 'x' after top-level value"},
        Failing{"[]\0"s, "invalid character '\\x00' after top-level value"},
        Failing{"[] // done", "invalid character '/' after top-level value"},
        // In a string.
        Failing{"[\"a\tb\"]", "invalid character '\\t' in string literal"},
        Failing{"\"\n\"", "invalid character '\\n' in string literal"},
        Failing{"\"\r\"", "invalid character '\\r' in string literal"},
        Failing{"{\"k\0\":1}"s, "invalid character '\\x00' in string literal"},
        Failing{"\"\x1f\"", "invalid character '\\x1f' in string literal"},
        Failing{"\"\a\"", "invalid character '\\a' in string literal"},
        Failing{"\"\b\"", "invalid character '\\b' in string literal"},
        Failing{"\"\v\"", "invalid character '\\v' in string literal"},
        Failing{"\"\f\"", "invalid character '\\f' in string literal"},
        Failing{"\"\x01\"", "invalid character '\\x01' in string literal"},
        Failing{"[\"0123456789abc\x01\"]", "invalid character '\\x01' in string literal"},
        Failing{"[\"0123456789abc\x1f\"]", "invalid character '\\x1f' in string literal"},
        // After a backslash, and among the digits of a \u escape.
        Failing{"\"\\x\"", "invalid character 'x' in string escape code"},
        Failing{"\"\\'\"", "invalid character '\\'' in string escape code"},
        Failing{"\"\\U0041\"", "invalid character 'U' in string escape code"},
        Failing{"\"\\ \"", "invalid character ' ' in string escape code"},
        Failing{"\"\\\xC3\xA9\"", "invalid character '\xC3\x83' in string escape code"},
        Failing{"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        Failing{"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
        Failing{"\"\\uD83D\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
        // Numbers.
        Failing{"-x", "invalid character 'x' in numeric literal"},
        Failing{"[--1]", "invalid character '-' in numeric literal"},
        Failing{"-Infinity", "invalid character 'I' in numeric literal"},
        Failing{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        Failing{"[1.]", "invalid character ']' after decimal point in numeric literal"},
        Failing{"1ex", "invalid character 'x' in exponent of numeric literal"},
        Failing{"[1e+]", "invalid character ']' in exponent of numeric literal"},
        Failing{"1E-e", "invalid character 'e' in exponent of numeric literal"},
        Failing{"0x1F", "invalid character 'x' after top-level value"},
        // Literals.
        Failing{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        Failing{"trX", "invalid character 'X' in literal true (expecting 'u')"},
        Failing{"[truE]", "invalid character 'E' in literal true (expecting 'e')"},
        Failing{"fx", "invalid character 'x' in literal false (expecting 'a')"},
        Failing{"fax", "invalid character 'x' in literal false (expecting 'l')"},
        Failing{"falx", "invalid character 'x' in literal false (expecting 's')"},
        Failing{"falsy", "invalid character 'y' in literal false (expecting 'e')"},
        Failing{"nil", "invalid character 'i' in literal null (expecting 'u')"},
        Failing{"nux", "invalid character 'x' in literal null (expecting 'l')"},
        Failing{"{\"a\":nulL}", "invalid character 'L' in literal null (expecting 'l')"}));

// How the offending byte is shown, each met where a value must begin (or, for white space,
// inside a string, where it is not white space).
std::vector<Failing> displayedBytes() {
  const std::string context = " looking for beginning of value";
  std::vector<Failing> cases = {
      {"\\", "invalid character '\\\\'" + context},
      {"'", "invalid character '\\''" + context},
      {"{\"a\"\"", "invalid character '\"' after object key"},
      {"~", "invalid character '~'" + context},
      {"\x7f", "invalid character '\\u007f'" + context},
      {"\x80", "invalid character '\\u0080'" + context},
      {"\x9f", "invalid character '\\u009f'" + context},
      {"\xa0", "invalid character '\\u00a0'" + context},
      {"\xa1", "invalid character '\xC2\xA1'" + context},
      {"\xac", "invalid character '\xC2\xAC'" + context},
      {"\xad", "invalid character '\\u00ad'" + context},
      {"\xae", "invalid character '\xC2\xAE'" + context},
      {"\xc3\xa9", "invalid character '\xC3\x83'" + context},
      {"\xff", "invalid character '\xC3\xBF'" + context},
      {"[\x1b]", "invalid character '\\x1b'" + context},
      {"\"\x0e\"", "invalid character '\\x0e' in string literal"},
      {"\"\x09\"", "invalid character '\\t' in string literal"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Display, FailsWith, testing::ValuesIn(displayedBytes()));

INSTANTIATE_TEST_SUITE_P(
    TypeMismatch, FailsWith,
    testing::Values(
        Failing{R"({"nodes":[]})", "json: cannot unmarshal object into value of type std::vector<ChefNodeStatus>"},
        Failing{R"("[]")", "json: cannot unmarshal string into value of type std::vector<ChefNodeStatus>"},
        Failing{"-0.5e+3", "json: cannot unmarshal number into value of type std::vector<ChefNodeStatus>"},
        Failing{"1e400", "json: cannot unmarshal number into value of type std::vector<ChefNodeStatus>"},
        Failing{" true", "json: cannot unmarshal bool into value of type std::vector<ChefNodeStatus>"},
        Failing{"false", "json: cannot unmarshal bool into value of type std::vector<ChefNodeStatus>"},
        Failing{R"(["web1"])", "json: cannot unmarshal string into value of type ChefNodeStatus"},
        Failing{R"([{}, 7])", "json: cannot unmarshal number into value of type ChefNodeStatus"},
        Failing{R"([[{"name":"a"}]])", "json: cannot unmarshal array into value of type ChefNodeStatus"},
        Failing{R"([false])", "json: cannot unmarshal bool into value of type ChefNodeStatus"},
        Failing{R"([{"ohai_time":"1700000000"}])",
                "json: cannot unmarshal string into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"OHAI_TIME":true}])", "json: cannot unmarshal bool into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"ohai_time":[1]}])", "json: cannot unmarshal array into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"ohai_time":1e400}])",
                "json: cannot unmarshal number 1e400 into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"ohai_time":-17976931348623159e292}])",
                "json: cannot unmarshal number -17976931348623159e292 into field ChefNodeStatus.ohai_time of type double"},
        Failing{"[{\"ohai_time\":1" + std::string(400, '0') + ".5}]",
                "json: cannot unmarshal number 1" + std::string(400, '0') +
                    ".5 into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"ohai_time":0.001e99999999999999999999}])",
                "json: cannot unmarshal number 0.001e99999999999999999999 into field ChefNodeStatus.ohai_time of type double"},
        Failing{R"([{"name":1}])", "json: cannot unmarshal number into field ChefNodeStatus.Name of type std::string"},
        Failing{R"([{"NaMe":1e400}])", "json: cannot unmarshal number into field ChefNodeStatus.Name of type std::string"},
        Failing{R"([{"chef_environment":{"a":1}}])",
                "json: cannot unmarshal object into field ChefNodeStatus.chef_environment of type std::string"},
        Failing{R"([{"ip":[]}])", "json: cannot unmarshal array into field ChefNodeStatus.IP of type std::string"},
        Failing{R"([{"Platform":false}])", "json: cannot unmarshal bool into field ChefNodeStatus.Platform of type std::string"},
        Failing{"[{\"platform_ver\xC5\xBFion\":0}]",
                "json: cannot unmarshal number into field ChefNodeStatus.platform_version of type std::string"},
        // Only the first mismatch in input order is told.
        Failing{R"([{"name":"ok"},{"name":1,"ip":true},"x"])",
                "json: cannot unmarshal number into field ChefNodeStatus.Name of type std::string"},
        Failing{R"([3,{"ohai_time":"x"}])", "json: cannot unmarshal number into value of type ChefNodeStatus"},
        // Syntax is checked whole first, so a later syntax fault wins over an earlier mismatch.
        Failing{R"([{"name":1}, x])", "invalid character 'x' looking for beginning of value"}));

// The records read before the first mismatch, and the room made for them, go once it is noted:
// the caller drops the list on an error anyway.
TEST(NodeDecoder, MismatchLetsTheRecordsAndTheirRoomGo) {
  const std::string input =
      R"([{"name":"a","ip":"10.0.0.1"},{"chef_environment":{"name":"inner"},"ip":"10.0.0.2"},{"name":"last"}])";
  std::vector<ChefNodeStatus> list;
  list.reserve(100);
  base::Error err = decodeNodeList(input, list);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "json: cannot unmarshal object into field ChefNodeStatus.chef_environment of type std::string");
  EXPECT_EQ(list.capacity(), 0u);

  // Fed in pieces, they go as soon as the element that holds the mismatch has arrived.
  NodeListDecoder decoder(list, 100);
  const std::size_t secondEnds = input.find(R"(,{"name":"last")");
  std::string held = input.substr(0, secondEnds + 1);
  held.erase(0, decoder.feed(held));
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_TRUE(held.empty()) << held;
  held += input.substr(secondEnds + 1);
  EXPECT_EQ(decoder.finish(held).text(), err.text());
}

TEST(NodeDecoder, TopLevelMismatchStoresNothing) {
  std::vector<ChefNodeStatus> list;
  ASSERT_TRUE(decodeNodeList(R"({"nodes":[{"name":"a"}]})", list).failed());
  EXPECT_TRUE(list.empty());
}

TEST(NodeDecoder, TopLevelNullClearsTheList) {
  std::vector<ChefNodeStatus> list = {node("stale")};
  ASSERT_FALSE(decodeNodeList("null", list).failed());
  EXPECT_TRUE(list.empty());
}

// Nesting is bounded by nothing but memory: a member the record ignores may be a million levels
// deep, well formed or cut off.
TEST(NodeDecoder, DeepNestingNeitherRecursesNorFails) {
  const std::size_t depth = 1'000'000;
  const std::string open(depth, '['), close(depth, ']');
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";

  struct Case {
    std::string input;
    std::string error;  // empty: decodes to one record named "n"
  } cases[] = {
      {"[{\"x\":" + open + close + ",\"name\":\"n\"}]", ""},
      {"[{\"x\":" + objects + "1" + std::string(depth, '}') + ",\"name\":\"n\"}]", ""},
      {"[{\"x\":" + open, kEnd},
      {"[{\"x\":" + open + close, kEnd},
      {"[{\"x\":" + objects + "tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"[{\"x\":" + open + "}", "invalid character '}' looking for beginning of value"},
      {open + close, "json: cannot unmarshal array into value of type ChefNodeStatus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<ChefNodeStatus> list;
    base::Error err = decodeNodeList(c.input, list);
    if (c.error.empty()) {
      ASSERT_FALSE(err.failed()) << err.text();
      expectRecords(list, {node("n")});
    } else {
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(NodeDecoder, OutputOfManyMegabytesDecodesWhole) {
  const std::string longName(8 << 20, 'n');
  std::string input = "[";
  for (int i = 0; i < 50'000; ++i) input += R"({"name":"node","ohai_time":)" + std::to_string(i) + "},";
  input += R"({"name":")" + longName + R"(\u0021"}])";
  std::vector<ChefNodeStatus> list;
  ASSERT_FALSE(decodeNodeList(input, list).failed());
  ASSERT_EQ(list.size(), 50'001u);
  EXPECT_EQ(list[49'999].OhaiTime, 49'999);
  EXPECT_EQ(list.back().Name, longName + "!");
}

// An output that goes on and on after it is sure to fail, as knife's does when it prints
// garbage or a wrong shape without end: `head`, then `body` over and over, then `tail`.
struct Endless {
  std::string name;
  std::string head, body, tail;
  std::string error;
};

void PrintTo(const Endless& e, std::ostream* os) { *os << e.name; }

class HoldsLittleOnceSureToFail : public testing::TestWithParam<Endless> {};

// Fed as the pipe delivers it, 200 MB in reads of 64 KiB, the decoder leaves no more than a
// cut-off token unused after each read and keeps no room for records; at the end it gives the
// verdict the whole output would.
TEST_P(HoldsLittleOnceSureToFail, WhateverItsLength) {
  const Endless& c = GetParam();
  constexpr std::size_t kRead = 64 << 10;
  constexpr std::size_t kTotal = 200 << 20;
  constexpr std::size_t kMostHeld = 16;
  std::string read;
  while (read.size() + c.body.size() <= kRead) read += c.body;

  std::vector<ChefNodeStatus> list;
  NodeListDecoder decoder(list, 1000);
  std::string held = c.head;
  std::size_t mostHeld = 0, mostRoom = 0;
  for (std::size_t fed = 0; fed < kTotal; fed += read.size()) {
    held += read;
    held.erase(0, decoder.feed(held));
    mostHeld = std::max(mostHeld, held.size());
    mostRoom = std::max(mostRoom, list.capacity());
  }
  EXPECT_LE(mostHeld, kMostHeld);
  EXPECT_EQ(mostRoom, 0u);
  held += c.tail;
  EXPECT_EQ(decoder.finish(held).text(), c.error);
  EXPECT_EQ(list.capacity(), 0u);
}

const std::string kNodeText = R"({"name":"web-01","ip":"10.0.1.11","ohai_time":1797383761.482113},)";

INSTANTIATE_TEST_SUITE_P(
    NodeList, HoldsLittleOnceSureToFail,
    testing::Values(
        Endless{"Garbage", "", "y\n", "", "invalid character 'y' looking for beginning of value"},
        Endless{"WarningBeforeTheList", "WARN: knife is old\n[", kNodeText, "{}]",
                "invalid character 'W' looking for beginning of value"},
        Endless{"FaultAfterNodes", "[" + kNodeText + "x", kNodeText, "", "invalid character 'x' looking for beginning of value"},
        Endless{"NumbersForNodes", "[1", ", 2\n", "]", "json: cannot unmarshal number into value of type ChefNodeStatus"},
        Endless{"NumbersCutOff", "[1", ", 2\n", "", kEnd},
        Endless{"NodesAfterAMismatch", R"([{"name":1},)", kNodeText, "{}]",
                "json: cannot unmarshal number into field ChefNodeStatus.Name of type std::string"},
        Endless{"FaultAfterAMismatch", "[7,", kNodeText, "x]", "invalid character 'x' looking for beginning of value"},
        Endless{"TopLevelObject", R"({"nodes":[)", kNodeText, "{}]}",
                "json: cannot unmarshal object into value of type std::vector<ChefNodeStatus>"},
        Endless{"TopLevelString", "\"", "web-01 \\u00e9\\n ", "\"",
                "json: cannot unmarshal string into value of type std::vector<ChefNodeStatus>"},
        Endless{"TopLevelNumber", "-1.", "0123456789", "e+5",
                "json: cannot unmarshal number into value of type std::vector<ChefNodeStatus>"},
        Endless{"SpaceAfterNull", "null", " \n", "", ""}),
    [](const testing::TestParamInfo<Endless>& info) { return info.param.name; });

// A valid output keeps only the element still arriving, however many have come before it.
TEST(NodeDecoder, ValidOutputHoldsAtMostTheElementUnderWay) {
  constexpr std::size_t kRead = 64 << 10;
  constexpr std::size_t kNodes = 200'000;
  std::string read;
  while (read.size() + kNodeText.size() <= kRead) read += kNodeText;
  const std::size_t perRead = read.size() / kNodeText.size();

  std::vector<ChefNodeStatus> list;
  NodeListDecoder decoder(list);
  std::string held = "[";
  std::size_t mostHeld = 0;
  for (std::size_t fed = 0; fed < kNodes; fed += perRead) {
    held += read;
    held.erase(0, decoder.feed(held));
    mostHeld = std::max(mostHeld, held.size());
  }
  EXPECT_LE(mostHeld, kNodeText.size());
  held += "{}]";
  ASSERT_FALSE(decoder.finish(held).failed());
  EXPECT_EQ(list.size(), (kNodes + perRead - 1) / perRead * perRead + 1);
  EXPECT_EQ(list.front(), node("web-01", "", "10.0.1.11", 1797383761.482113));
}

}  // namespace
}  // namespace exporter
