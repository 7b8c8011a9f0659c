// Timestamp: a point in time together with the UTC offset it is written
// with, as records and the legacy status keep them.
//
// Times the service sets are UTC and written with "Z"; times read from the
// legacy status keep the offset they were read with. The zero value is
// year 1, January 1, midnight UTC, written "0001-01-01T00:00:00Z". The
// instant is kept as whole seconds plus nanoseconds since that zero time:
// a single 64-bit count of nanoseconds would only reach about 292 years past
// year 1, far short of today. A plain value: safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

struct Timestamp {
  // Whole seconds since 0001-01-01T00:00:00Z (so the zero value is the zero
  // time) and the nanoseconds within that second, 0 to 999999999.
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // Offset east of UTC in seconds; 0 is written as "Z".
  int offsetSeconds = 0;

  bool isZero() const { return seconds == 0 && nanos == 0; }
  // UTC ("Z").
  static Timestamp fromSystem(std::chrono::system_clock::time_point t);
  // Clamped to the range of the system clock.
  std::chrono::system_clock::time_point toSystem() const;

  // RFC 3339 with as many fractional digits as needed (none when whole).
  std::string format() const;
  // Parses RFC 3339 (with or without fraction, "Z" or "+hh:mm").
  static Result<Timestamp> parse(std::string_view text);

  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;
  // Order by instant, whatever the offsets.
  friend bool operator<(const Timestamp& a, const Timestamp& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
  }
};

}  // namespace loomcore
