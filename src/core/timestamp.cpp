// Timestamp formatting and parsing (RFC 3339) on top of the date library's
// civil calendar. Pure functions over plain values: safe from any thread.
#include "core/timestamp.h"

#include <cstdio>
#include <limits>

#include <date/date.h>

namespace loomcore {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kUnixEpochDays =
    -date::sys_days(date::year{1} / date::January / 1).time_since_epoch().count();
// The distance between the two epochs: added to turn Unix seconds into Timestamp::seconds,
// subtracted to go back.
constexpr std::int64_t kUnixEpochSeconds = kUnixEpochDays * kSecondsPerDay;

// Rounds toward negative infinity, where plain `/` rounds toward zero. With a positive divisor the
// remainder left over is therefore never negative: floorDiv(-1, 1000000000) is -1, which leaves
// 999999999 nanoseconds rather than -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Status parseError(std::string_view text, std::string_view why) {
  std::string msg = "parsing time \"";
  msg += text;
  msg += "\" as RFC 3339: ";
  msg += why;
  return Status::Error(std::move(msg));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  // Checks its own bounds, so callers may pass a position past the end; `out` is written only on
  // success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::fromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  std::int64_t secs = floorDiv(ns, kNanosPerSecond);
  ts.seconds = secs + kUnixEpochSeconds;
  // Stays within 0 to 999999999 even before 1970, because `secs` was rounded down.
  ts.nanos = static_cast<std::int32_t>(ns - secs * kNanosPerSecond);
  return ts;
}

std::chrono::system_clock::time_point Timestamp::toSystem() const {
  using std::chrono::system_clock;
  using Rep = system_clock::duration::rep;
  // Clock ticks per second. The division by it below needs a clock that is no finer than
  // nanoseconds.
  constexpr std::int64_t perSecond = system_clock::period::den / system_clock::period::num;
  const std::int64_t unixSeconds = seconds - kUnixEpochSeconds;
  // One second short of the limit, so that adding the fraction below cannot overflow.
  const std::int64_t maxSeconds = std::numeric_limits<Rep>::max() / perSecond - 1;
  if (unixSeconds > maxSeconds) return system_clock::time_point::max();
  if (unixSeconds < -maxSeconds) return system_clock::time_point::min();
  // The fraction counts forward even before 1970: one nanosecond before the epoch is -1 s plus
  // 999999999 ns.
  Rep ticks = static_cast<Rep>(unixSeconds) * perSecond +
              static_cast<Rep>(nanos) / (kNanosPerSecond / perSecond);
  return system_clock::time_point(system_clock::duration(ticks));
}

std::string Timestamp::format() const {
  // Shifts to the wall time of the offset before splitting into day and time of day. The zero time
  // at offset -3600 gives local -3600, so days is -1 and tod is 82800: 23:00 on the day before.
  const std::int64_t local = seconds + offsetSeconds;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t tod = local - days * kSecondsPerDay;
  const date::year_month_day ymd{date::sys_days{date::days{days - kUnixEpochDays}}};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(tod / 3600),
                        int(tod % 3600 / 60), int(tod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 120000000
  // becomes ".12" and 1 becomes ".000000001". A zero fraction is skipped, so no bare dot is
  // written.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, "%09d", int(nanos));
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, since dividing a negative offset would put a minus into both
    // parts; -19800 gives "-05:30".
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', off / 3600,
                  off % 3600 / 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> Timestamp::parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come before the first index into `text`; after it, every fixed position up
  // to 18 exists.
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      text[10] != 'T' || !digits(text, 11, 2, &hour) || text[13] != ':' ||
      !digits(text, 14, 2, &minute) || text[16] != ':' || !digits(text, 17, 2, &second)) {
    return parseError(text, "not of the form YYYY-MM-DDTHH:MM:SS");
  }
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)},
                                 date::day{unsigned(day)}};
  // Refuses months and days the calendar lacks, such as month 13 or February 30.
  if (!ymd.ok()) return parseError(text, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return parseError(text, "time out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < text.size() && isDigit(text[pos])) {
      // Each digit is worth a tenth of the one before: ".12" adds 100000000 and then 20000000.
      // After nine digits scale is 1, and further digits are consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return parseError(text, "empty fraction");
  }

  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // `digits` guards its own reads, but the colon is indexed directly and needs the explicit
    // length test.
    if (!digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &om)) {
      return parseError(text, "bad zone offset");
    }
    if (oh > 23 || om > 59) return parseError(text, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return parseError(text, "missing zone");
  }
  if (pos != text.size()) return parseError(text, "extra text after the time");

  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count() + kUnixEpochDays;
  Timestamp ts;
  // The fields are wall time, so the offset is subtracted to reach UTC; format() adds it back.
  ts.seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  ts.nanos = static_cast<std::int32_t>(nanos);
  ts.offsetSeconds = offset;
  return ts;
}

}  // namespace loomcore
