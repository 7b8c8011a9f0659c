// Timestamp formatting and parsing: zero time, trimmed fractions, kept
// offsets and refused forms. Single-threaded.
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

using namespace std::chrono;

// Parsing year 1 must land on exactly zero seconds, which also checks the epoch constant that
// parse() adds.
TEST(Timestamp, ZeroTimeIsYearOneUTC) {
  Timestamp zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  auto parsed = Timestamp::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_TRUE(parsed->isZero());
}

TEST(Timestamp, FromSystemWritesUTCWithTrimmedFraction) {
  struct Case {
    // The nanosecond cases convert implicitly to this type, which compiles only where the system
    // clock ticks in nanoseconds.
    system_clock::time_point t;
    const char* want;
  };
  const sys_days day = year{2025} / 3 / 14;
  const Case cases[] = {
      {day + hours(9) + minutes(26) + seconds(53), "2025-03-14T09:26:53Z"},
      {day + milliseconds(500), "2025-03-14T00:00:00.5Z"},
      {day + nanoseconds(1), "2025-03-14T00:00:00.000000001Z"},
      {day + microseconds(123450), "2025-03-14T00:00:00.12345Z"},
      {sys_days(year{1970} / 1 / 1) - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
      {sys_days(year{2000} / 2 / 29) + hours(23) + minutes(59) + seconds(59),
       "2000-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Timestamp ts = Timestamp::fromSystem(c.t);
    EXPECT_EQ(ts.format(), c.want);
    EXPECT_EQ(ts.toSystem(), c.t) << c.want;
    auto back = Timestamp::parse(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    // Equality includes the offset, so this also checks that "Z" reads as offset 0.
    EXPECT_EQ(*back, ts) << c.want;
  }
}

TEST(Timestamp, OffsetsAreKeptAsRead) {
  auto ts = Timestamp::parse("2024-05-06T07:08:09.120+08:00");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->offsetSeconds, 8 * 3600);
  EXPECT_EQ(ts->format(), "2024-05-06T07:08:09.12+08:00");
  // 07:08:09 less eight hours falls on the previous day, at 23:08:09.
  EXPECT_EQ(ts->toSystem(),
            sys_days(year{2024} / 5 / 5) + hours(23) + minutes(8) + seconds(9) + milliseconds(120));
  auto west = Timestamp::parse("2024-01-01T00:30:00-05:30");
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(west->format(), "2024-01-01T00:30:00-05:30");
  // The same instant in another zone orders equal, but is not the same value.
  auto utc = Timestamp::parse("2024-01-01T06:00:00Z");
  ASSERT_TRUE(utc.ok());
  // 00:30 at -05:30 is 06:00 UTC, so neither is less than the other; the defaulted equality still
  // tells them apart by offsetSeconds.
  EXPECT_FALSE(*west < *utc);
  EXPECT_FALSE(*utc < *west);
  EXPECT_FALSE(*west == *utc);
}

// The inputs cover the fixed layout, calendar and clock ranges, an empty fraction, a missing zone,
// an offset without its colon, and trailing text. Second 60 is refused too, so leap seconds cannot
// be read.
TEST(Timestamp, ParseRefusesMalformedTimes) {
  const char* bad[] = {
      "",
      "2024-01-01",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-02-30T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00+0800",
      "2024-01-01T00:00:00Zjunk",
      "24-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    auto r = Timestamp::parse(text);
    EXPECT_FALSE(r.ok()) << text;
  }
}

// The tenth digit must be read past, or the "Z" after it would not be found and the parse would
// fail.
TEST(Timestamp, FractionBeyondNanosecondsIsTruncated) {
  auto ts = Timestamp::parse("2024-01-01T00:00:00.1234567891Z");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->nanos, 123456789);
}

}  // namespace
}  // namespace loomcore
