// Speed of the JSON writer: a whole history result, and its pieces alone.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "json/writer.h"

namespace mds::json {
namespace {

constexpr int kRows = 1'000'000;

// A history result of kRows daily rows, shaped as the service answers:
// {"id": 1, "ok": true, "result": {"ticker": "AAPL", "rows": [{"date": ...,
// "close": ..., "adjClose": ...}, ...], "skipped": 0, "splits": [], ...}}.
// Prices are float32 values widened to double, as chart data carries them.
const Value& history() {
  static const Value value = [] {
    std::mt19937_64 engine(42);
    Array rows;
    rows.reserve(kRows);
    double price = 185.64;
    for (int i = 0; i < kRows; ++i) {
      price *= 1 + (static_cast<double>(engine() % 2001) - 1000) / 100'000;
      char date[16];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", 1900 + i / 336, 1 + i / 28 % 12,
                    1 + i % 28);
      rows.push_back(Object{{"date", date},
                            {"close", static_cast<double>(static_cast<float>(price))},
                            {"adjClose", static_cast<double>(static_cast<float>(price * 0.9927))}});
    }
    return Value(Object{{"id", 1},
                        {"ok", true},
                        {"result", Object{{"ticker", "AAPL"},
                                          {"rows", std::move(rows)},
                                          {"skipped", 0},
                                          {"splits", Array{}},
                                          {"source", "download"},
                                          {"hasAdjustedClose", true}}}});
  }();
  return value;
}

// The same result with its rows held column by column, as the service holds
// them.
const Value& history_records() {
  static const Value value = [] {
    const Value& rows = *history().find("result")->find("rows");
    Records::Texts dates;
    Records::Numbers closes, adjusted;
    for (const Value& row : rows.as_array()) {
      dates.push_back(row.find("date")->as_string());
      closes.push_back(row.find("close")->as_double());
      adjusted.push_back(row.find("adjClose")->as_double());
    }
    std::vector<Records::Column> columns;
    columns.emplace_back(std::move(dates));
    columns.emplace_back(std::move(closes));
    columns.emplace_back(std::move(adjusted));
    Value out = history();
    for (auto& [key, member] : out.as_object()) {
      if (key != "result") continue;
      set(member.as_object(), "rows", Records({"date", "close", "adjClose"}, std::move(columns)));
    }
    return out;
  }();
  return value;
}

// Into a buffer whose capacity is kept from one run to the next.
void write_into_kept_buffer(benchmark::State& state, const Value& value) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    write(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_WriteHistory(benchmark::State& state) { write_into_kept_buffer(state, history()); }
BENCHMARK(BM_WriteHistory)->Unit(benchmark::kMillisecond);

void BM_WriteHistoryRecords(benchmark::State& state) {
  write_into_kept_buffer(state, history_records());
}
BENCHMARK(BM_WriteHistoryRecords)->Unit(benchmark::kMillisecond);

// Into a new string each time, so the string's growth counts too.
void BM_ToStringHistory(benchmark::State& state) {
  const Value& value = history();
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string out = to_string(value);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ToStringHistory)->Unit(benchmark::kMillisecond);

// Prices, and doubles of every magnitude (both layouts).
void BM_WriteDouble(benchmark::State& state) {
  const bool prices = state.range(0) == 0;
  std::mt19937_64 engine(7);
  std::vector<double> values(4096);
  for (double& d : values) {
    if (prices) {
      d = static_cast<float>(static_cast<double>(engine() % 100'000'000) / 10'000);
    } else {
      do d = std::bit_cast<double>(engine());
      while (!std::isfinite(d));
    }
  }
  std::string out;
  out.reserve(64);
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    write_double(values[i++ % values.size()], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(prices ? "prices" : "any bits");
}
BENCHMARK(BM_WriteDouble)->Arg(0)->Arg(1);

// Text that is mostly plain ASCII, with escapes and non-ASCII now and then.
void BM_WriteString(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "Apple Inc. designs, manufactures and markets smartphones, ";
  text += "caf\xc3\xa9 \"quoted\"\n\xf0\x9f\x98\x80";
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_string(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteString);

}  // namespace
}  // namespace mds::json
