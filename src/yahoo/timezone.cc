#include "yahoo/timezone.h"

#include <date/tz.h>

#include "base/failure.h"

namespace mds::yahoo {

ExchangeZone ExchangeZone::find(std::string_view name) {
  try {
    return ExchangeZone(date::locate_zone(name));
  } catch (const std::exception&) {
    throw Failure(FailureKind::BadReply, "unknown exchange time zone '" + std::string(name) + "'");
  }
}

std::int32_t ExchangeZone::local_day(std::int64_t ts) const {
  const auto* zone = static_cast<const date::time_zone*>(zone_);
  const date::sys_seconds instant{std::chrono::seconds(ts)};
  const auto local = zone->to_local(instant);
  return static_cast<std::int32_t>(date::floor<date::days>(local).time_since_epoch().count());
}

std::vector<std::int32_t> ExchangeZone::local_days(std::span<const std::int64_t> timestamps) const {
  const auto* zone = static_cast<const date::time_zone*>(zone_);
  std::vector<std::int32_t> days;
  days.reserve(timestamps.size());
  date::sys_info info;  // the offset of [info.begin, info.end)
  info.begin = info.end = date::sys_seconds::min();
  for (std::int64_t ts : timestamps) {
    const date::sys_seconds instant{std::chrono::seconds(ts)};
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
  if (y < 0 || y > 9999) return "0000-00-00";
  char text[11] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10),
                   char('0' + y % 10),   '-',
                   char('0' + m / 10),   char('0' + m % 10),
                   '-',                  char('0' + d / 10),
                   char('0' + d % 10),   '\0'};
  return std::string(text, 10);
}

bool parse_day(std::string_view text, std::int32_t& day) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  const date::year_month_day ymd{date::year{fields[0]}, date::month(unsigned(fields[1])),
                                 date::day(unsigned(fields[2]))};
  if (!ymd.ok()) return false;
  day = static_cast<std::int32_t>(date::sys_days(ymd).time_since_epoch().count());
  return true;
}

}  // namespace mds::yahoo
