/*
 * Tests zone loading and the date and time prefix of log lines. Hand-built TZif images, made by
 * tzif() from a TzifSpec, exercise the binary reader's handling of versions, footers and corrupt
 * bytes. Installed zones check formatPrefix across transitions, far-future footer rules, local
 * mean time and extreme instants. A fixture of temporary directories then checks how loadZone
 * picks a zone from a TZ value, an ordered list of search directories and a localtime path. The
 * system cases need the zone files under /usr/share/zoneinfo.
 */
#include "log/zone.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Fixtures name only the fields they care about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace logging {
namespace {

constexpr int32_t kHour = 3600;

// ---- TZif fixtures ----

void putBE(std::string& out, uint64_t v, int width) {
  // Writes the low width bytes of v, most significant first, as TZif stores its integers; a
  // negative time arrives as its two's-complement uint64_t, so -1 with width 4 gives four 0xff
  // bytes.
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Describes one TZif image; the defaults give one standard type of offset 0 and no transitions, so
// a spec naming only some fields still builds a complete file.
struct TzifSpec {
  // The character is written after the magic as is, so '2', '3' and '4' choose the file version.
  char version = '2';  // 0 for a version-1 file
  std::vector<int64_t> times;
  std::vector<uint8_t> typeIndex;
  std::vector<LocalType> types{{0, false}};
  std::string footer;                  // the rule between the footer's newlines
  std::optional<int32_t> v1Offset;     // a lone type for the 32-bit block of a version 2+ file
};

// Lays out one data block in TZif order: transition times of timeSize bytes, one type index byte
// per transition, six bytes per type (offset, daylight flag, abbreviation index), then four
// abbreviation characters; no leap-second or indicator records are written, matching the zero
// counts in header().
std::string block(const TzifSpec& s, int timeSize) {
  std::string out;
  for (int64_t t : s.times) putBE(out, static_cast<uint64_t>(t), timeSize);
  for (uint8_t i : s.typeIndex) out += static_cast<char>(i);
  for (const LocalType& t : s.types) {
    putBE(out, static_cast<uint32_t>(t.utoff), 4);
    out += static_cast<char>(t.isdst);
    out += '\0';  // abbreviation index
  }
  // Four characters, matching the count of 4 that header() declares; every type points at index 0
  // of them.
  out += std::string("ZZZ\0", 4);
  return out;
}

// Builds the 44-byte header: magic, version byte, 15 reserved bytes and six big-endian counts, of
// which only the transition count, the type count and the character count 4 are nonzero.
std::string header(char version, size_t timecnt, size_t typecnt) {
  std::string out = "TZif";
  out += version;
  out.append(15, '\0');
  for (size_t count : {size_t{0}, size_t{0}, size_t{0}, timecnt, typecnt, size_t{4}}) putBE(out, count, 4);
  return out;
}

std::string tzif(const TzifSpec& s) {
  // A version-1 image is one header and one 32-bit block with no footer; putBE keeps only the low
  // four bytes of each time, so version-1 specs use times that fit in 32 bits.
  if (s.version == 0) return header(0, s.times.size(), s.types.size()) + block(s, 4);
  TzifSpec v1;
  // For version 2 and later the 32-bit block has no transitions and one type of offset v1Offset,
  // or 0, so a reader that used it instead of the 64-bit block would report that offset.
  v1.types = {{s.v1Offset.value_or(0), false}};
  // The 64-bit block follows a second header and is closed by the footer between two newlines; an
  // empty footer still gives both newlines.
  return header(s.version, 0, 1) + block(v1, 4) + header(s.version, s.times.size(), s.types.size()) +
         block(s, 8) + "\n" + s.footer + "\n";
}

// One type and no transitions: a zone whose offset is utoff at every instant.
std::string fixedZone(int32_t utoff) { return tzif({.types = {{utoff, false}}}); }

// Records a failure with the reader's error text and returns UTC, so one bad parse does not end
// the test.
Zone mustParse(const std::string& bytes) {
  auto zone = Zone::fromTzif(bytes);
  EXPECT_TRUE(zone.ok()) << (zone.ok() ? "" : zone.error().text());
  return zone.ok() ? zone.value() : Zone::utc();
}

// A missing file fails the EXPECT with the package hint, and the empty string then read fails to
// parse, so the caller gets UTC.
Zone systemZone(const char* name) {
  const std::string path = std::string("/usr/share/zoneinfo/") + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path << " (package tzdata)";
  return mustParse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// ---- the date and time prefix ----

TEST(FormatPrefix, DateAndTimeInTheZone) {
  struct Case {
    const char* zone;  // nullptr: UTC
    int64_t t;
    const char* want;
  };
  // Each prefix is the local date and time and one space; years are zero-padded to four digits and
  // grow past 9999. Pairs one second apart pin each transition: in Berlin 1711846799 shows
  // 01:59:59 and the next second 03:00:00, the skipped hour, while at 1729990800 the clock goes
  // back from 02:59:59 to 02:00:00.
  const Case cases[] = {
      {nullptr, 0, "1970/01/01 00:00:00 "},
      {nullptr, -62135596800, "0001/01/01 00:00:00 "},
      {nullptr, -30610224001, "0999/12/31 23:59:59 "},
      {nullptr, 1709210096, "2024/02/29 12:34:56 "},
      {nullptr, 951782400, "2000/02/29 00:00:00 "},
      {nullptr, -2203891200, "1900/03/01 00:00:00 "},
      {nullptr, 946684799, "1999/12/31 23:59:59 "},
      {nullptr, 253402300799, "9999/12/31 23:59:59 "},
      {nullptr, 253402300800, "10000/01/01 00:00:00 "},
      {nullptr, -1, "1969/12/31 23:59:59 "},
      // Spring forward and fall back, from the transitions in the files.
      {"Europe/Berlin", 1711846799, "2024/03/31 01:59:59 "},
      {"Europe/Berlin", 1711846800, "2024/03/31 03:00:00 "},
      {"Europe/Berlin", 1729990799, "2024/10/27 02:59:59 "},
      {"Europe/Berlin", 1729990800, "2024/10/27 02:00:00 "},
      {"America/New_York", 1710053999, "2024/03/10 01:59:59 "},
      {"America/New_York", 1710054000, "2024/03/10 03:00:00 "},
      {"America/New_York", 1730613599, "2024/11/03 01:59:59 "},
      {"America/New_York", 1730613600, "2024/11/03 01:00:00 "},
      // Past the files' last transition: the footer rule decides.
      {"Europe/Berlin", 4118126400, "2100/07/01 14:00:00 "},
      {"Europe/Berlin", 4102488000, "2100/01/01 13:00:00 "},
      {"Europe/Berlin", 4109878799, "2100/03/28 01:59:59 "},
      {"Europe/Berlin", 4109878800, "2100/03/28 03:00:00 "},
      {"Europe/Berlin", 4128627599, "2100/10/31 02:59:59 "},
      {"Europe/Berlin", 4128627600, "2100/10/31 02:00:00 "},
      {"America/New_York", 4108690799, "2100/03/14 01:59:59 "},
      {"America/New_York", 4108690800, "2100/03/14 03:00:00 "},
      {"America/New_York", 4102488000, "2100/01/01 07:00:00 "},
      {"Australia/Sydney", 4110451199, "2100/04/04 02:59:59 "},
      {"Australia/Sydney", 4110451200, "2100/04/04 02:00:00 "},
      {"Australia/Sydney", 4126175999, "2100/10/03 01:59:59 "},
      {"Australia/Sydney", 4126176000, "2100/10/03 03:00:00 "},
      {"Australia/Sydney", 253402300800, "10000/01/01 11:00:00 "},
      {"America/Santiago", 4110490799, "2100/04/03 23:59:59 "},
      {"America/Santiago", 4110490800, "2100/04/03 23:00:00 "},
      {"America/Santiago", 4123799999, "2100/09/04 23:59:59 "},
      {"America/Santiago", 4123800000, "2100/09/05 01:00:00 "},
      {"America/Nuuk", 4109878799, "2100/03/27 22:59:59 "},
      {"America/Nuuk", 4109878800, "2100/03/28 00:00:00 "},
      {"America/Nuuk", 4128627599, "2100/10/30 23:59:59 "},
      {"America/Nuuk", 4128627600, "2100/10/30 23:00:00 "},
      // Before the first transition: local mean time, crossing midnight backwards too.
      {"Europe/Berlin", -5364662400, "1800/01/01 00:53:28 "},
      {"America/New_York", -5364662400, "1799/12/31 19:03:58 "},
  };
  for (const Case& c : cases) {
    const Zone zone = c.zone ? systemZone(c.zone) : Zone::utc();
    EXPECT_EQ(formatPrefix(c.t, zone), c.want) << (c.zone ? c.zone : "UTC") << " at " << c.t;
  }
}

TEST(FormatPrefix, ExtremeInstantsStayWellFormed) {
  // Only the shape is checked: an optional minus sign, at least four year digits, then two-digit
  // fields and the trailing space.
  const std::regex shape(R"(-?\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const char* name : {"Europe/Berlin", "Australia/Sydney"}) {
    const Zone zone = systemZone(name);
    // Instants at and next to both ends of the int64_t range, where adding a zone offset could
    // pass the range, in a northern and a southern-hemisphere zone.
    for (int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1}) {
      EXPECT_TRUE(std::regex_match(formatPrefix(t, zone), shape)) << name << " " << t << ": " << formatPrefix(t, zone);
    }
  }
}

// ---- TZif reading ----

TEST(Tzif, LocalTypeAtInstants) {
  // Three types with distinct offsets, so each expected offset names the type that must be in
  // effect.
  const LocalType dst{2 * kHour, true};
  const LocalType std1{kHour, false};
  const LocalType std3{3 * kHour, false};
  struct Case {
    const char* what;
    TzifSpec spec;
    std::vector<std::pair<int64_t, int32_t>> offsets;
  };
  // Each case pairs instants with expected offsets. In the first, times 1000 and 2000 select types
  // 0 and 2; before 1000 the first non-daylight type std1 applies rather than type 0, and from
  // 2000 on std3 holds up to INT64_MAX since a version-1 file has no footer.
  const Case cases[] = {
      {"version 1: first standard type before, last type after",
       {.version = 0, .times = {1000, 2000}, .typeIndex = {0, 2}, .types = {dst, std1, std3}},
       {{-5000, kHour}, {999, kHour}, {1000, 2 * kHour}, {1999, 2 * kHour}, {2000, 3 * kHour}, {INT64_MAX, 3 * kHour}}},
      {"version 1 with negative 32-bit times",
       {.version = 0, .times = {-2000, -1000}, .typeIndex = {1, 0}, .types = {dst, std3}},
       {{-2001, 3 * kHour}, {-2000, 3 * kHour}, {-1000, 2 * kHour}, {0, 2 * kHour}}},
      {"version 2 reads the 64-bit block, not the 32-bit one",
       {.times = {-10000000000}, .typeIndex = {1}, .types = {std1, std3}, .v1Offset = 9 * kHour},
       {{-10000000001, kHour}, {-10000000000, 3 * kHour}, {0, 3 * kHour}}},
      {"version 2 footer after the last transition",
       {.times = {0}, .typeIndex = {1}, .types = {std1, std3}, .footer = "<+05>-5"},
       {{-1, kHour}, {0, 3 * kHour}, {1, 5 * kHour}}},
      {"version 2 empty footer keeps the last type",
       {.times = {0}, .typeIndex = {0}, .types = {std3, std1}}, {{-1, 3 * kHour}, {1, 3 * kHour}}},
      {"version 3 footer with daylight time, no transitions",
       {.version = '3', .footer = "CET-1CEST,M3.5.0,M10.5.0/3"}, {{4118126400, 2 * kHour}, {4102488000, kHour}}},
      {"version 4 fixed offset", {.version = '4', .types = {{-(4 * kHour + 30 * 60), false}}}, {{0, -(4 * kHour + 30 * 60)}}},
  };
  for (const Case& c : cases) {
    const Zone zone = mustParse(tzif(c.spec));
    for (const auto& [t, want] : c.offsets) EXPECT_EQ(zone.offsetAt(t), want) << c.what << " at " << t;
  }
}

TEST(Tzif, MalformedFilesAreRefused) {
  // A minimal version-2 image with one transition, one type and the footer "CET-1"; most malformed
  // cases change one byte or the length of it, the others build their own image.
  const std::string good = tzif({.times = {0}, .typeIndex = {0}, .types = {{kHour, false}}, .footer = "CET-1"});
  ASSERT_TRUE(Zone::fromTzif(good).ok());
  auto patched = [](std::string s, size_t at, char c) {
    s[at] = c;
    return s;
  };
  // The first header is 44 bytes and the 32-bit block after it holds no transitions, one six-byte
  // type and four characters, so the second header starts at byte 54 and its block at 98.
  const size_t v2Header = 44 + 6 + 4;  // the version-1 block holds one type and four characters
  const size_t v2Block = v2Header + 44;
  // Within the 64-bit block the one transition time takes bytes 0 to 7 and its type index byte 8,
  // then the type's four offset bytes, its daylight flag at 9+4 and its abbreviation index at 9+5,
  // where 4 points past the four characters. The footer "\nCET-1\n" is the last 7 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 30)},
      {"bad magic", patched(good, 0, 'X')},
      {"unknown version", patched(good, 4, '1')},
      {"bad magic of the 64-bit header", patched(good, v2Header + 1, 'x')},
      {"no types", header(0, 0, 0) + std::string("ZZZ\0", 4)},
      {"truncated block", good.substr(0, v2Block + 5)},
      {"type index out of range", patched(good, v2Block + 8, 1)},
      {"daylight flag not 0 or 1", patched(good, v2Block + 9 + 4, 2)},
      {"abbreviation index out of range", patched(good, v2Block + 9 + 5, 4)},
      {"transitions out of order",
       tzif({.times = {5, 5}, .typeIndex = {0, 0}, .types = {{kHour, false}}})},
      {"version 1 transitions out of order",
       tzif({.version = 0, .times = {7, 3}, .typeIndex = {0, 0}, .types = {{kHour, false}}})},
      {"no footer", good.substr(0, good.size() - 7)},
      {"footer without closing newline", good.substr(0, good.size() - 1)},
      {"footer rule not understood", tzif({.footer = "CET-1CEST,M3.5.0"})},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(Zone::fromTzif(bytes).ok()) << what;
}

// ---- choosing the zone ----

class ZoneDirs : public testing::Test {
 protected:
  // Builds three search directories under a fresh temporary root, with some names in several of
  // them so that search order matters: Shadowed differs between first and second, FirstCorrupt is
  // unreadable only in the first, and Broken is cut short in all three. The root also holds a
  // localtime file, a zone outside the search directories and a FIFO.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zonesXXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns null on failure, so SetUp stops before any
    // path is used.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* d : {"/first/", "/second/", "/third/"}) {
      dirs_.push_back(root_ + d);
      std::filesystem::create_directories(root_ + d + "Area");
    }
    put(dirs_[0] + "Area/One", fixedZone(kHour));
    put(dirs_[0] + "Shadowed", fixedZone(kHour));
    put(dirs_[1] + "Shadowed", fixedZone(2 * kHour));
    put(dirs_[1] + "OnlySecond", fixedZone(2 * kHour));
    put(dirs_[2] + "OnlyThird", fixedZone(3 * kHour));
    // This file has offset 5h, yet TZ=UTC yields 0 in the cases below, so that name is answered
    // without searching the directories.
    put(dirs_[2] + "UTC", fixedZone(5 * kHour));
    put(dirs_[0] + "FirstCorrupt", "TZif2 but nothing more");
    put(dirs_[1] + "FirstCorrupt", fixedZone(2 * kHour));
    // 60 bytes ends inside the image's second header.
    for (const std::string& d : dirs_) put(d + "Broken", fixedZone(kHour).substr(0, 60));
    put(root_ + "/localtime", fixedZone(4 * kHour));
    put(root_ + "/outside", fixedZone(6 * kHour));
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }
  // Removes the whole temporary root, FIFO included.
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string root_;
  std::vector<std::string> dirs_;
};

TEST_F(ZoneDirs, ChoosesTheZoneFromTz) {
  struct Case {
    std::optional<std::string> tz;  // "@" stands for the fixture's root directory
    const char* localtime;
    int32_t want;
  };
  // Unset TZ reads the localtime path, giving UTC when it is missing or a FIFO; an empty TZ, a
  // lone colon and UTC give UTC; a leading colon is dropped and a doubled slash tolerated. Names
  // are searched in dirs_ order, an unreadable earlier copy yields to a later one, and a name
  // found only broken, a directory, a name absent from these directories or one that climbs out
  // with .. gives UTC; an absolute path is read directly.
  const Case cases[] = {
      {std::nullopt, "/localtime", 4 * kHour},
      {std::nullopt, "/missing", 0},
      {std::nullopt, "/fifo", 0},
      {"", "/localtime", 0},
      {":", "/localtime", 0},
      {"UTC", "/localtime", 0},
      {":UTC", "/localtime", 0},
      {"Area/One", "/localtime", kHour},
      {":Area/One", "/localtime", kHour},
      {"Area//One", "/localtime", kHour},
      {"Shadowed", "/localtime", kHour},
      {"OnlySecond", "/localtime", 2 * kHour},
      {"OnlyThird", "/localtime", 3 * kHour},
      {"FirstCorrupt", "/localtime", 2 * kHour},
      {"Missing", "/localtime", 0},
      {"Broken", "/localtime", 0},
      {"Area", "/localtime", 0},
      {"Europe/Berlin", "/localtime", 0},
      {"../outside", "/localtime", 0},
      {"Area/../../outside", "/localtime", 0},
      {"@/outside", "/localtime", 6 * kHour},
      {":@/outside", "/localtime", 6 * kHour},
      {"@/fifo", "/localtime", 0},
      {"@/first/Area", "/localtime", 0},
  };
  for (const Case& c : cases) {
    std::optional<std::string> tz = c.tz;
    // Only the first @ is replaced by the root path, giving an absolute TZ.
    if (tz && tz->find('@') != std::string::npos) tz->replace(tz->find('@'), 1, root_);
    const Zone zone = loadZone(tz ? std::optional<std::string_view>(*tz) : std::nullopt, dirs_, root_ + c.localtime);
    // Every zone in the fixture has one fixed offset, so a single instant tells them apart.
    EXPECT_EQ(zone.offsetAt(1709210096), c.want) << (tz ? "TZ=" + *tz : "TZ unset") << ", localtime " << c.localtime;
  }
}

// The real directory list with a localtime path that cannot exist, so each result comes from the
// TZ name alone, except the last, which leaves TZ unset and names an installed file as localtime.
TEST(SystemZones, NamesAreFoundInTheSystemDirectories) {
  const std::string noLocaltime = "/nonexistent/localtime";
  EXPECT_EQ(loadZone("Europe/Berlin", systemZoneDirs(), noLocaltime).offsetAt(4118126400), 2 * kHour);
  EXPECT_EQ(loadZone("America/New_York", systemZoneDirs(), noLocaltime).offsetAt(4118126400), -4 * kHour);
  EXPECT_EQ(loadZone("No/Such_Zone", systemZoneDirs(), noLocaltime).offsetAt(4118126400), 0);
  // An absolute path to an installed file is read as is; 19800 seconds is 5 hours 30 minutes.
  EXPECT_EQ(loadZone("/usr/share/zoneinfo/Asia/Kolkata", systemZoneDirs(), noLocaltime).offsetAt(0), 19800);
  EXPECT_EQ(loadZone(std::nullopt, systemZoneDirs(), "/usr/share/zoneinfo/Asia/Tokyo").offsetAt(0), 9 * kHour);
}

}  // namespace
}  // namespace logging
