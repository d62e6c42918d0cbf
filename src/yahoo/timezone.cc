/*
 * Turns exchange time stamps into calendar days, counted from 1970-01-01 as day 0, and converts
 * such day numbers to and from YYYY-MM-DD text. A zone is looked up by name once; its day methods
 * then add the zone's UTC offset at each instant before rounding down to a day.
 */
#include "yahoo/timezone.h"

#include <date/tz.h>

#include <algorithm>

#include "base/failure.h"
#include "base/text.h"

namespace mds::yahoo {
namespace {

constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

}  // namespace

// The library throws for a name its time zone database lacks; callers see that as a BadReply
// failure instead.
ExchangeZone ExchangeZone::find(std::string_view name) {
  try {
    return ExchangeZone(date::locate_zone(name));
  } catch (const std::exception&) {
    throw Failure(FailureKind::BadReply, "unknown exchange time zone '" + std::string(name) + "'");
  }
}

// Rounds down, not towards zero: ts 0 in New York is 19:00 the evening before, so the day is -1.
std::int32_t ExchangeZone::local_day(std::int64_t ts) const {
  const auto* zone = static_cast<const date::time_zone*>(zone_);
  const date::sys_seconds instant{std::chrono::seconds(ts)};
  const auto local = zone->to_local(instant);
  return static_cast<std::int32_t>(date::floor<date::days>(local).time_since_epoch().count());
}

// `shift` seconds are added before the offset is looked up, so the offset is the one in force at
// the shifted instant.
std::vector<std::int32_t> ExchangeZone::local_days(std::span<const std::int64_t> timestamps,
                                                   std::int64_t shift) const {
  const auto* zone = static_cast<const date::time_zone*>(zone_);
  std::vector<std::int32_t> days;
  days.reserve(timestamps.size());
  date::sys_info info;  // the offset of [info.begin, info.end)
  // An empty range, so the first time stamp looks its offset up.
  info.begin = info.end = date::sys_seconds::min();
  for (std::int64_t ts : timestamps) {
    // Kept within the last day of the calendar (9999-12-31).
    const date::sys_seconds instant{std::chrono::seconds(std::min(ts + shift, kLastSecond))};
    // Neighbouring time stamps mostly share one offset period; unsorted input only costs more
    // lookups.
    if (instant < info.begin || instant >= info.end) info = zone->get_info(instant);
    const date::local_seconds local{(instant + info.offset).time_since_epoch()};
    days.push_back(
        static_cast<std::int32_t>(date::floor<date::days>(local).time_since_epoch().count()));
  }
  return days;
}

std::string format_day(std::int32_t day) {
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month());
  unsigned d = static_cast<unsigned>(ymd.day());
  // The buffer below has room for four year digits and no sign.
  if (y < 0 || y > 9999) return "0000-00-00";
  char text[11] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10),
                   char('0' + y % 10),   '-',
                   char('0' + m / 10),   char('0' + m % 10),
                   '-',                  char('0' + d / 10),
                   char('0' + d % 10),   '\0'};
  return std::string(text, 10);
}

// Leaves `day` untouched when it returns false; "1970-01-02" gives 1.
bool parse_day(std::string_view text, std::int32_t& day) {
  if (!is_date(text)) return false;
  const auto digits = [&](std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const date::year_month_day ymd{date::year{digits(0, 4)}, date::month(unsigned(digits(5, 2))),
                                 date::day(unsigned(digits(8, 2)))};
  day = static_cast<std::int32_t>(date::sys_days(ymd).time_since_epoch().count());
  return true;
}

}  // namespace mds::yahoo
