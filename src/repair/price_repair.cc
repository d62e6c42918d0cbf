#include "repair/price_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mds::repair {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A unit step lies within a factor 1.5 of a power of the unit base.
const double kUnitTolerance = std::log(1.5);
// A split step lies within 0.25 in ln of the ratio (or its inverse), from 10
// sessions before the recorded date to 5 after.
constexpr double kSplitTolerance = 0.25;
constexpr std::ptrdiff_t kSessionsBeforeSplit = 10;
constexpr std::ptrdiff_t kSessionsAfterSplit = 5;
// Splits smaller than 2:1 (either way) cannot be told from a day's move.
const double kLn2 = std::log(2.0);
// Longest stretch taken for a bad bar or two near a split, without volume.
constexpr std::size_t kLongestBlip = 5;
// An unadjusted stretch reaching the oldest bar: only for splits of 4:1 and
// more, on a step within one session of the date.
const double kLn4 = std::log(4.0);
constexpr std::ptrdiff_t kStretchSessions = 1;
// Volume medians: up to this many bars on each side of a boundary.
constexpr std::size_t kVolumeBars = 10;
// Volume confirms a split fault when it moves by the inverse factor within
// a factor 2; it betrays an unrecorded consolidation behind a unit step
// when it moves by that step's factor within half a decade.
const double kVolumeMatch = std::log(2.0);
const double kHalfDecade = std::log(10.0) / 2;
// The adjusted-close-to-close ratio: a change beyond this is a step; clean
// series hold it constant between dividends within some 5e-7.
constexpr double kRatioStep = 1e-4;
// An observed dividend step this close to 1 is a step that is missing.
constexpr double kNoStep = 1e-6;
// A missing dividend step is restored only for a dividend of 0.1 % to 25 %
// of the previous close with no other distribution within 7 days.
constexpr double kSmallestYield = 0.001;
constexpr double kLargestYield = 0.25;
constexpr std::int32_t kLoneDividendDays = 7;
// The two bars that fix the ratio for a rebuilt price agree this closely.
constexpr double kRatioAgreement = 1e-5;
// Unit slips of more than this many powers of the base are not looked for.
constexpr double kMostLevels = 3;
// The quote's current price anchors the level only when the latest bar lies
// within a week of it.
constexpr std::int32_t kAnchorDays = 7;

bool usable(double x) { return std::isfinite(x) && x > 0; }

bool near(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

// The minor units listings are quoted in, where a slip prints the major
// unit, with the number of them in one major unit. Codes differ from the
// major unit's only in letter case at times (GBp, GBP): compared exactly.
struct MinorUnit {
  std::string_view code;
  double base;
};
constexpr MinorUnit kMinorUnits[] = {
    {"GBp", 100},  {"GBX", 100}, {"ZAc", 100}, {"ZAC", 100},  // pence, South African cents
    {"ILA", 100},                                              // Israeli agorot
    {"USX", 100},                                              // US cents
    {"KWF", 1000},                                             // Kuwaiti fils
};

const MinorUnit* find_minor_unit(const std::string& currency) {
  for (const MinorUnit& unit : kMinorUnits) {
    if (unit.code == currency) return &unit;
  }
  return nullptr;
}

bool minor_unit(const std::string& currency) { return find_minor_unit(currency) != nullptr; }

// The factor of a unit slip: that of the minor unit, else 100.
double unit_base(const std::string& currency) {
  const MinorUnit* unit = find_minor_unit(currency);
  return unit ? unit->base : 100.0;
}

// Unit slips are looked for only where prices cannot move 50-fold on their
// own (not crypto, currencies, futures or indices).
bool unit_rules_apply(const std::string& type) {
  return type == "EQUITY" || type == "ETF" || type == "MUTUALFUND";
}

// Adds to `picked` the usable, non-zero volumes of bars [from, to), at most
// kVolumeBars of them, taken from the `from` end when `forward`, else from
// the `to` end.
void pick_volumes(const std::vector<double>& volume, std::size_t from, std::size_t to, bool forward,
                  std::vector<double>& picked) {
  std::size_t taken = 0;
  for (std::size_t k = 0; k < to - from && taken < kVolumeBars; ++k) {
    const double v = volume[forward ? from + k : to - 1 - k];
    if (usable(v)) {
      picked.push_back(v);
      ++taken;
    }
  }
}

// The median of `picked`; nullopt when it holds fewer than `least` (or none).
std::optional<double> median(std::vector<double> picked, std::size_t least) {
  if (picked.size() < least || picked.empty()) return std::nullopt;
  auto mid = picked.begin() + static_cast<std::ptrdiff_t>(picked.size() / 2);
  std::nth_element(picked.begin(), mid, picked.end());
  return *mid;
}

class Repair {
 public:
  Repair(DailyBars& bars, const RepairEvidence& evidence)
      : b_(bars),
        ev_(evidence),
        n_(bars.days.size()),
        has_adj_(bars.adjclose.size() == n_),
        base_(unit_base(evidence.currency)) {}

  RepairLog run() {
    if (n_ == 0 || b_.close.size() != n_) return {};
    merge_distributions();
    splits();
    scan();
    units();
    dividends();
    rebuild_missing();
    unexplained_steps();
    std::sort(log_.changes.begin(), log_.changes.end(), [](const BarChange& x, const BarChange& y) {
      return std::pair(x.kind, x.bar) < std::pair(y.kind, y.bar);
    });
    std::sort(log_.suspects.begin(), log_.suspects.end(), [](const BarSuspect& x, const BarSuspect& y) {
      return std::pair(x.bar, x.kind) < std::pair(y.bar, y.kind);
    });
    log_.suspects.erase(std::unique(log_.suspects.begin(), log_.suspects.end(),
                                    [](const BarSuspect& x, const BarSuspect& y) {
                                      return x.bar == y.bar && x.kind == y.kind;
                                    }),
                        log_.suspects.end());
    return std::move(log_);
  }

 private:
  // A distribution (dividends and capital gains) at the first bar on or
  // after its day.
  struct Distribution {
    std::size_t bar;
    std::int32_t day;
    double amount;
    bool duplicate = false;
  };
  struct Segment {
    std::size_t begin, end;  // bars [begin, end)
    int level;
    std::size_t count;       // bars with a usable close
  };

  double q(std::size_t i) const { return b_.adjclose[i] / b_.close[i]; }
  bool both(std::size_t i) const { return usable(b_.close[i]) && has_adj_ && usable(b_.adjclose[i]); }

  std::size_t bar_of_day(std::int32_t day) const {
    return static_cast<std::size_t>(std::lower_bound(b_.days.begin(), b_.days.end(), day) -
                                    b_.days.begin());
  }
  std::size_t previous_close(std::size_t i) const {
    while (i-- > 0) {
      if (usable(b_.close[i])) return i;
    }
    return kNone;
  }

  // Scales bar i's prices; true when it has a close or adjusted close to show.
  bool scale_prices(std::size_t i, double f) {
    for (std::vector<double>* v : {&b_.open, &b_.high, &b_.low, &b_.close, &b_.adjclose}) {
      if (i < v->size()) (*v)[i] *= f;
    }
    return std::isfinite(b_.close[i]) || (has_adj_ && std::isfinite(b_.adjclose[i]));
  }
  void change(std::size_t i, RepairKind kind, double factor) { log_.changes.push_back({i, kind, factor}); }
  void suspect(std::size_t i, SuspectKind kind) {
    if (i < n_) log_.suspects.push_back({i, kind});
  }

  void merge_distributions() {
    std::vector<DayEvent> all = ev_.dividends;
    all.insert(all.end(), ev_.capital_gains.begin(), ev_.capital_gains.end());
    std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.day < y.day; });
    for (const DayEvent& e : all) {
      if (!std::isfinite(e.value)) continue;
      const std::size_t bar = bar_of_day(e.day);
      if (!dist_.empty() && dist_.back().bar == bar) {
        dist_.back().amount += e.value;
      } else {
        dist_.push_back({bar, e.day, e.value});
      }
    }
    // The same dividend on two days within a week: both adjusted by Yahoo,
    // one of them wrongly; which one is unknown.
    for (std::size_t k = 1; k < ev_.dividends.size(); ++k) {
      const DayEvent& x = ev_.dividends[k - 1];
      const DayEvent& y = ev_.dividends[k];
      if (y.day - x.day > kLoneDividendDays || !usable(x.value) ||
          !near(x.value, y.value, 1e-6 * x.value)) {
        continue;
      }
      for (Distribution& d : dist_) {
        if (d.day == x.day || d.day == y.day) d.duplicate = true;
      }
      suspect(bar_of_day(y.day), SuspectKind::kDuplicateDividend);
    }
    for (const Distribution& d : dist_) ex_bars_.push_back(d.bar);
  }

  // A distribution on bar i whose size explains the step from bar p.
  bool distribution_explains(std::size_t p, std::size_t i, double step) const {
    for (const Distribution& d : dist_) {
      if (d.bar != i || !(d.amount < b_.close[p])) continue;
      if (near(step, std::log((b_.close[p] - d.amount) / b_.close[p]), kSplitTolerance)) return true;
    }
    return false;
  }

  // Volumes near the faulty bars [from, to): the nearest of them, and the
  // nearest good ones on either side.
  std::pair<std::optional<double>, std::optional<double>> volumes_around(std::size_t from,
                                                                         std::size_t to,
                                                                         std::size_t least) const {
    if (b_.volume.size() != n_) return {};
    std::vector<double> faulty, good;
    pick_volumes(b_.volume, from, to, from > 0, faulty);
    pick_volumes(b_.volume, 0, from, false, good);
    pick_volumes(b_.volume, to, n_, true, good);
    return {median(std::move(faulty), least), median(std::move(good), least)};
  }

  // Whether the volumes of the faulty bars [from, to) moved as a split fault
  // moves them: by `factor`, the factor that puts the prices right, within a
  // factor 2.
  bool volume_confirms(std::size_t from, std::size_t to, double factor) const {
    const auto [faulty, good] = volumes_around(from, to, 3);
    return faulty && good && near(std::log(*faulty / *good), std::log(factor), kVolumeMatch);
  }

  void fix_split(std::size_t from, std::size_t to, double factor) {
    for (std::size_t i = from; i < to; ++i) {
      if (b_.volume.size() == n_) b_.volume[i] /= factor;
      if (scale_prices(i, factor)) change(i, RepairKind::kSplit, factor);
    }
  }

  // Bars that disagree with a split Yahoo recorded: a step of its ratio (or
  // the inverse) near its date that returns within a few bars, or that
  // reaches back to the oldest bar.
  void splits() {
    for (const DayEvent& split : ev_.splits) {
      if (!usable(split.value)) continue;
      const double lr = std::log(split.value);
      if (std::abs(lr) < kLn2) continue;
      const double tolerance = std::min(kSplitTolerance, std::abs(lr) / 2);
      const std::size_t at = bar_of_day(split.day);
      if (at == 0 || at >= n_) continue;
      const std::size_t lo = at > static_cast<std::size_t>(kSessionsBeforeSplit)
                                 ? at - kSessionsBeforeSplit : 1;
      const std::size_t hi = std::min(n_ - 1, at + kSessionsAfterSplit);
      split_windows_.emplace_back(lo, hi);

      struct Candidate {
        std::size_t bar;
        int sign;  // the step is about sign * ln(ratio)
        double step;
      };
      std::vector<Candidate> found;
      for (std::size_t i = lo; i <= hi; ++i) {
        if (!usable(b_.close[i])) continue;
        const std::size_t p = previous_close(i);
        if (p == kNone) continue;
        const double s = std::log(b_.close[i] / b_.close[p]);
        const int sign = near(s, lr, tolerance) ? 1 : near(s, -lr, tolerance) ? -1 : 0;
        if (sign == 0 || distribution_explains(p, i, s)) continue;
        found.push_back({i, sign, s});
      }
      for (std::size_t k = 0; k < found.size(); ++k) {
        const Candidate& c = found[k];
        if (k + 1 < found.size() && found[k + 1].sign == -c.sign) {
          // A block that returns to its neighbours' level.
          const std::size_t end = found[k + 1].bar;
          const double factor = c.sign > 0 ? 1 / split.value : split.value;
          if (end - c.bar <= kLongestBlip || volume_confirms(c.bar, end, factor)) {
            fix_split(c.bar, end, factor);
          } else {
            suspect(c.bar, SuspectKind::kSplit);
          }
          ++k;
          continue;
        }
        // A stretch from the oldest bar up to a step at the date.
        const double factor = c.sign > 0 ? split.value : 1 / split.value;
        const auto offset = static_cast<std::ptrdiff_t>(c.bar) - static_cast<std::ptrdiff_t>(at);
        if (k == 0 && std::abs(lr) >= kLn4 && std::abs(offset) <= kStretchSessions &&
            level_before(c.bar, lr, tolerance) &&
            volume_confirms(0, c.bar, factor)) {
          fix_split(0, c.bar, factor);
        } else {
          suspect(c.bar, SuspectKind::kSplit);
        }
      }
    }
  }

  // No step of the split's size (either way) among bars [0, end).
  bool level_before(std::size_t end, double lr, double tolerance) const {
    const double lo = std::exp(std::abs(lr) - tolerance);
    const double hi = std::exp(std::abs(lr) + tolerance);
    std::size_t p = kNone;
    for (std::size_t i = 0; i < end; ++i) {
      if (!usable(b_.close[i])) continue;
      if (p != kNone) {
        const double r = b_.close[i] / b_.close[p];
        if ((r >= lo && r <= hi) || (1 / r >= lo && 1 / r <= hi)) return false;
      }
      p = i;
    }
    return true;
  }

  // One pass over the bars: steps of a unit's size in the close, steps of
  // the adjusted-close-to-close ratio, and bars with only one of the two.
  // (Products instead of quotients: this is the one loop over every bar.)
  void scan() {
    const double up = base_ / 1.5;
    const double down = 1.5 / base_;
    const double* close = b_.close.data();
    const double* adj = has_adj_ ? b_.adjclose.data() : close;
    std::size_t p = kNone;
    std::size_t pq = kNone;
    double last_close = 0, last_adj = 0;  // of bar pq
    for (std::size_t i = 0; i < n_; ++i) {
      const double c = close[i];
      const double a = adj[i];
      const bool close_ok = usable(c);
      const bool adj_ok = usable(a);
      if (close_ok != adj_ok) half_missing_.push_back(i);
      if (!close_ok) continue;
      if (p != kNone && (c >= up * close[p] || c <= down * close[p])) big_steps_.emplace_back(p, i);
      p = i;
      if (!adj_ok) continue;
      // adj / c against last_adj / last_close
      if (pq != kNone && std::abs(a * last_close - last_adj * c) > kRatioStep * last_adj * c) {
        ratio_steps_.emplace_back(pq, i);
      }
      pq = i;
      last_close = c;
      last_adj = a;
    }
  }

  bool in_split_window(std::size_t i) const {
    return std::any_of(split_windows_.begin(), split_windows_.end(),
                       [i](const auto& w) { return i >= w.first && i <= w.second; });
  }

  // 100-fold (1000-fold) unit slips: single bars, blocks, and stretches
  // reaching the latest bar when the quote's price confirms the level.
  void units() {
    if (big_steps_.empty() || !unit_rules_apply(ev_.instrument_type)) return;
    bool blocked = false;
    const std::vector<UnitStep> steps = unit_steps(blocked);
    if (steps.empty()) return;
    const std::vector<Segment> segments = segments_between(steps);
    std::map<int, std::size_t> counts;  // usable closes per level
    std::size_t total = 0;
    for (const Segment& seg : segments) {
      counts[seg.level] += seg.count;
      total += seg.count;
    }
    const std::optional<int> anchor = anchor_level(segments);
    const std::optional<int> reference = blocked ? std::nullopt : reference_level(counts, anchor);
    const bool anchored = reference && anchor && *reference == *anchor;
    rescale_segments(segments, reference, anchored, total);
  }

  // A step between closes by a whole number of unit levels.
  struct UnitStep {
    std::size_t bar;
    int levels;  // signed: up or down
  };

  // The big steps that are unit steps. One near a recorded split is the
  // split's business: it is reported, and `blocked` then says that no level
  // can be trusted to rescale the others to.
  std::vector<UnitStep> unit_steps(bool& blocked) {
    const double ln_base = std::log(base_);
    std::vector<UnitStep> steps;
    for (const auto& [p, i] : big_steps_) {
      const double s = std::log(b_.close[i] / b_.close[p]);
      if (!(std::abs(s) <= kMostLevels * ln_base + kUnitTolerance)) continue;  // also NaN, inf
      const long k = std::lround(s / ln_base);
      if (k == 0 || !near(s, static_cast<double>(k) * ln_base, kUnitTolerance)) continue;
      if (in_split_window(i)) {
        blocked = true;
        suspect(i, SuspectKind::kSplit);
        continue;
      }
      steps.push_back({i, static_cast<int>(k)});
    }
    return steps;
  }

  // The stretches of bars between unit steps, each with its level (relative
  // to the first stretch) and its count of usable closes.
  std::vector<Segment> segments_between(const std::vector<UnitStep>& steps) const {
    std::vector<Segment> segments;
    std::size_t begin = 0;
    int level = 0;
    for (const UnitStep& step : steps) {
      segments.push_back({begin, step.bar, level, 0});
      begin = step.bar;
      level += step.levels;
    }
    segments.push_back({begin, n_, level, 0});
    for (Segment& seg : segments) {
      for (std::size_t i = seg.begin; i < seg.end; ++i) seg.count += usable(b_.close[i]);
    }
    return segments;
  }

  // The level the prices belong at: the quote price's anchor when the bars
  // hold that level and the majority does not disagree; without an anchor,
  // the majority's level (for a minor unit, the highest: its wrong values are
  // the smaller ones); none when they disagree or the majority is tied.
  std::optional<int> reference_level(const std::map<int, std::size_t>& counts,
                                     std::optional<int> anchor) const {
    std::optional<int> prior;
    if (minor_unit(ev_.currency)) {
      prior = counts.rbegin()->first;
    } else {
      std::size_t best = 0, ties = 0;
      for (const auto& [lvl, count] : counts) {
        if (count > best) {
          best = count;
          prior = lvl;
          ties = 0;
        } else if (count == best) {
          ++ties;
        }
      }
      if (ties > 0) prior.reset();
    }
    if (anchor && counts.count(*anchor) && (!prior || *prior == *anchor)) return anchor;
    if (!anchor) return prior;
    return std::nullopt;
  }

  // Rescales each stretch off the reference level when the quote's price
  // anchors the reference, or when the stretch is a minority enclosed by
  // the reference level on both sides, and it does not look like a
  // consolidation; reports the others as suspect.
  void rescale_segments(const std::vector<Segment>& segments, std::optional<int> reference,
                        bool anchored, std::size_t total) {
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const Segment& seg = segments[k];
      if (reference && seg.level == *reference) continue;
      bool fixable = false;
      double factor = 1;
      if (reference) {
        factor = std::pow(base_, *reference - seg.level);
        const bool inside = k > 0 && k + 1 < segments.size() &&
                            segments[k - 1].level == *reference &&
                            segments[k + 1].level == *reference && 2 * seg.count < total;
        fixable = (anchored || inside) && !consolidation_like(seg, factor);
      }
      if (!fixable) {
        suspect(k == 0 ? seg.end : seg.begin, SuspectKind::kUnit);
        continue;
      }
      for (std::size_t i = seg.begin; i < seg.end; ++i) {
        if (scale_prices(i, factor)) change(i, RepairKind::kUnit, factor);
      }
    }
  }

  // The right level by the quote's own current price: the latest bar's level
  // less the power of the base between that bar and the price.
  std::optional<int> anchor_level(const std::vector<Segment>& segments) const {
    if (!ev_.market_price || !usable(*ev_.market_price) || !ev_.market_day) return std::nullopt;
    const std::size_t last = previous_close(n_);
    if (last == kNone || std::abs(*ev_.market_day - b_.days[last]) > kAnchorDays) return std::nullopt;
    const double ln_base = std::log(base_);
    const double s = std::log(b_.close[last] / *ev_.market_price);
    if (!(std::abs(s) <= kMostLevels * ln_base + kUnitTolerance)) return std::nullopt;
    const long j = std::lround(s / ln_base);
    if (!near(s, static_cast<double>(j) * ln_base, kUnitTolerance)) return std::nullopt;
    return segments.back().level - static_cast<int>(j);
  }

  // A unit step whose volume moves with the price's factor is a consolidation
  // (or split) Yahoo did not record: not a slip.
  bool consolidation_like(const Segment& seg, double factor) const {
    const auto [inside, outside] = volumes_around(seg.begin, seg.end, 1);
    return inside && outside && near(std::log(*inside / *outside), std::log(factor), kHalfDecade);
  }

  // The adjusted-close-to-close ratio at each distribution: restores a missing
  // step, reports one that matches neither its dividend nor no step at all.
  void dividends() {
    if (!has_adj_) return;
    std::vector<std::pair<std::size_t, double>> restore;  // (ex bar, step)
    for (std::size_t k = 0; k < dist_.size(); ++k) {
      const Distribution& d = dist_[k];
      if (d.duplicate || d.bar == 0 || d.bar >= n_) continue;
      const std::size_t from = k > 0 ? dist_[k - 1].bar : 0;
      const std::size_t to = k + 1 < dist_.size() ? dist_[k + 1].bar : n_;
      const std::size_t pc = previous_close(d.bar);
      std::size_t before = d.bar;
      while (before > from && !both(before - 1)) --before;
      std::size_t after = d.bar;
      while (after < to && !both(after)) ++after;
      if (pc == kNone || before == from || after == to) continue;
      const double yield = d.amount / b_.close[pc];
      if (!(yield < 1)) {
        suspect(d.bar, SuspectKind::kDividend);
        continue;
      }
      const double expected = 1 - yield;
      const double observed = q(before - 1) / q(after);
      const bool lone = (k == 0 || d.day - dist_[k - 1].day > kLoneDividendDays) &&
                        (k + 1 == dist_.size() || dist_[k + 1].day - d.day > kLoneDividendDays);
      if (near(observed, expected, kRatioStep)) {
        // Yahoo's step matches a dividend that is too small for a minor-unit
        // price unless it was given in the major unit.
        if (minor_unit(ev_.currency) && yield < kSmallestYield && yield * base_ >= kSmallestYield &&
            yield * base_ <= kLargestYield) {
          suspect(d.bar, SuspectKind::kDividend);
        }
      } else if (near(observed, 1, kNoStep) && yield >= kSmallestYield && yield <= kLargestYield &&
                 lone) {
        restore.emplace_back(d.bar, expected);
      } else {
        suspect(d.bar, SuspectKind::kDividend);
      }
    }
    if (restore.empty()) return;
    // Every bar before an ex-date takes that dividend's step.
    double factor = 1;
    auto next = restore.rbegin();
    for (std::size_t i = n_; i-- > 0;) {
      while (next != restore.rend() && i < next->first) {
        factor *= next->second;
        ++next;
      }
      if (factor == 1 || !std::isfinite(b_.adjclose[i])) continue;
      b_.adjclose[i] *= factor;
      change(i, RepairKind::kDividend, factor);
    }
  }

  // A missing close or adjusted close rebuilt from its partner, where valid
  // bars on both sides with no distribution between them give the ratio.
  void rebuild_missing() {
    if (half_missing_.empty()) return;
    std::vector<std::size_t> prev(n_, kNone), next(n_, kNone);
    for (std::size_t i = 0, last = kNone; i < n_; ++i) {
      prev[i] = last;
      if (both(i)) last = i;
    }
    for (std::size_t i = n_, last = kNone; i-- > 0;) {
      next[i] = last;
      if (both(i)) last = i;
    }
    for (std::size_t i : half_missing_) {
      const std::size_t p = prev[i];
      const std::size_t x = next[i];
      if (p == kNone || x == kNone) continue;
      const auto ex = std::upper_bound(ex_bars_.begin(), ex_bars_.end(), p);
      if (ex != ex_bars_.end() && *ex <= x) continue;
      const double ratio = q(p);
      if (!near(q(x), ratio, kRatioAgreement * ratio)) continue;
      if (usable(b_.close[i])) {
        b_.adjclose[i] = b_.close[i] * ratio;
        change(i, RepairKind::kAdjClose, ratio);
      } else {
        b_.close[i] = b_.adjclose[i] / ratio;
        change(i, RepairKind::kClose, ratio);
      }
    }
  }

  // A step of the ratio where no distribution falls.
  void unexplained_steps() {
    for (const auto& [p, i] : ratio_steps_) {
      const auto ex = std::upper_bound(ex_bars_.begin(), ex_bars_.end(), p);
      if (ex == ex_bars_.end() || *ex > i) suspect(i, SuspectKind::kStep);
    }
  }

  DailyBars& b_;
  const RepairEvidence& ev_;
  const std::size_t n_;
  const bool has_adj_;
  const double base_;
  RepairLog log_;
  std::vector<Distribution> dist_;
  std::vector<std::size_t> ex_bars_;  // the distributions' bars, ascending
  std::vector<std::pair<std::size_t, std::size_t>> split_windows_;
  std::vector<std::pair<std::size_t, std::size_t>> big_steps_;    // (previous close, bar)
  std::vector<std::pair<std::size_t, std::size_t>> ratio_steps_;  // (previous ratio, bar)
  std::vector<std::size_t> half_missing_;
};

}  // namespace

RepairLog repair_bars(DailyBars& bars, const RepairEvidence& evidence) {
  return Repair(bars, evidence).run();
}

}  // namespace mds::repair
