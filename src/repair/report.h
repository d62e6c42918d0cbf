// What one repair of daily bars did, bar by bar, and the same grouped into
// runs of consecutive bars. Plain values; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mds::repair {

enum class RepairKind : std::uint8_t { kUnit, kSplit, kDividend, kClose, kAdjClose };
enum class SuspectKind : std::uint8_t { kUnit, kSplit, kDividend, kDuplicateDividend, kStep };

// "unit", "split", "dividend", "close", "adjClose".
const char* kind_name(RepairKind kind) noexcept;
// "unit", "split", "dividend", "duplicateDividend", "step".
const char* kind_name(SuspectKind kind) noexcept;

// One bar's change: `factor` is what the served value was multiplied by (for
// a rebuilt close or adjusted close, the adjusted-close-to-close ratio used).
struct BarChange {
  std::size_t bar;
  RepairKind kind;
  double factor;
};

struct BarSuspect {
  std::size_t bar;
  SuspectKind kind;
};

// What one repair did: changes ordered by kind, then bar; suspects by bar.
struct RepairLog {
  std::vector<BarChange> changes;
  std::vector<BarSuspect> suspects;
};

// Bars [first, last] changed by one rule with one factor.
struct ChangedRun {
  std::size_t first;
  std::size_t last;
  RepairKind kind;
  double factor;
};

// The changes of `log` to bars [from, to) as runs, ordered by their first
// bar: one run per stretch of consecutive bars changed by one rule with one
// factor.
std::vector<ChangedRun> changed_runs(const RepairLog& log, std::size_t from, std::size_t to);

}  // namespace mds::repair
