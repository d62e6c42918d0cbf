// Calendar dates of instants in an exchange's time zone (IANA tz database).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mds::yahoo {

class ExchangeZone {
 public:
  // The zone named `name` ("Europe/London"); throws Failure(FailureKind::BadReply) for a
  // name the tz database does not know. Safe for concurrent use.
  static ExchangeZone find(std::string_view name);

  // Days since 1970-01-01 of the local calendar date of Unix time `ts`.
  std::int32_t local_day(std::int64_t ts) const;
  // local_day() of each of `timestamps` moved on by `shift` seconds, in
  // their order. Faster for many instants in time order: the zone's offset
  // is looked up once for each stretch of time that has one offset, not once
  // per instant.
  std::vector<std::int32_t> local_days(std::span<const std::int64_t> timestamps,
                                       std::int64_t shift = 0) const;

 private:
  explicit ExchangeZone(const void* zone) : zone_(zone) {}
  const void* zone_;  // a date::time_zone of the process-wide database
};

// "YYYY-MM-DD" of a day count since 1970-01-01.
std::string format_day(std::int32_t day);
// The day count of "YYYY-MM-DD"; false when the text is not such a date.
bool parse_day(std::string_view text, std::int32_t& day);

}  // namespace mds::yahoo
