// Timestamp: a point in time together with the UTC offset it is written
// with, as records and the legacy status keep them.
//
// Times the service sets are UTC and written with "Z"; times read from the
// legacy status keep the offset they were read with. The zero value is
// year 1, January 1, midnight UTC, written "0001-01-01T00:00:00Z". A plain
// value: safe to copy between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

struct Timestamp {
  using Duration = std::chrono::nanoseconds;
  // Nanoseconds since 0001-01-01T00:00:00Z (so the zero value is the zero time).
  std::int64_t sinceYearOne = 0;
  // Offset east of UTC in seconds; 0 is written as "Z".
  int offsetSeconds = 0;

  bool isZero() const { return sinceYearOne == 0; }
  static Timestamp fromSystem(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point toSystem() const;

  // RFC 3339 with as many fractional digits as needed (none when whole).
  std::string format() const;
  // Parses RFC 3339 (with or without fraction, "Z" or "+hh:mm").
  static Result<Timestamp> parse(std::string_view text);

  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;
  // Order by instant, whatever the offsets.
  friend bool operator<(const Timestamp& a, const Timestamp& b) {
    return a.sinceYearOne < b.sinceYearOne;
  }
};

}  // namespace loomcore
