/*
 * Turns the result of a repair into what a reader needs: fixed text for each kind of change or
 * suspect, and the per-bar changes grouped into runs.
 */
#include "repair/report.h"

#include <algorithm>

namespace mds::repair {

const char* kind_name(RepairKind kind) noexcept {
  switch (kind) {
    case RepairKind::kUnit: return "unit";
    case RepairKind::kSplit: return "split";
    case RepairKind::kDividend: return "dividend";
    case RepairKind::kClose: return "close";
    case RepairKind::kAdjClose: return "adjClose";
  }
  return "";
}

const char* kind_name(SuspectKind kind) noexcept {
  switch (kind) {
    case SuspectKind::kUnit: return "unit";
    case SuspectKind::kSplit: return "split";
    case SuspectKind::kDividend: return "dividend";
    case SuspectKind::kDuplicateDividend: return "duplicateDividend";
    case SuspectKind::kStep: return "step";
  }
  return "";
}

// One pass over the log extends the newest run or opens another. Changes 0.01 on bars 3, 4 and 5
// give one run 3 to 5; a gap, another kind or another factor starts a new one.
std::vector<ChangedRun> changed_runs(const RepairLog& log, std::size_t from, std::size_t to) {
  std::vector<ChangedRun> runs;
  std::size_t last_bar = static_cast<std::size_t>(-1);  // none yet
  for (const BarChange& c : log.changes) {
    if (c.bar < from || c.bar >= to) continue;
    ChangedRun* run = runs.empty() ? nullptr : &runs.back();
    // The test for an existing run comes first: last_bar + 1 wraps to 0 before any change is
    // taken.
    if (run && c.bar == last_bar + 1 && run->kind == c.kind && run->factor == c.factor) {
      run->last = c.bar;
    } else {
      runs.push_back({.first = c.bar, .last = c.bar, .kind = c.kind, .factor = c.factor});
    }
    last_bar = c.bar;
  }
  // The changes come by kind, then bar: put the runs of all kinds in bar order.
  std::stable_sort(runs.begin(), runs.end(), [](auto& x, auto& y) { return x.first < y.first; });
  return runs;
}

}  // namespace mds::repair
