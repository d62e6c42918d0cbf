// Speed of the price-history path inside the process: decoding a chart
// answer, turning it into a daily table, and turning a table into daily rows
// and their JSON text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "json/parser.h"
#include "json/writer.h"
#include "yahoo/chart.h"
#include "yahoo/daily_table.h"
#include "yahoo/timezone.h"
#include "prices/price_rows.h"

namespace mds {
namespace {

// TSLA's full recorded history (3303 daily bars), as Yahoo sends it: compact
// JSON without spaces.
const std::string& tsla_body() {
  static const std::string body = [] {
    const std::string path = std::string(MDS_FIXTURES_DIR) +
                             "/yahoo-finance2/historical-via-chart-dividends-TSLA-no-dividends.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    if (!doc) throw std::runtime_error("cannot read " + path);
    const std::string spaced = json::to_string(*doc->find("response")->find("bodyJson"));
    std::string compact;
    bool in_string = false;
    for (std::size_t i = 0; i < spaced.size(); ++i) {
      const char c = spaced[i];
      if (c == '"' && (i == 0 || spaced[i - 1] != '\\')) in_string = !in_string;
      if (!in_string && c == ' ') continue;
      compact += c;
    }
    return compact;
  }();
  return body;
}

void BM_DecodeChart(benchmark::State& state) {
  const std::string& body = tsla_body();
  for (auto _ : state) {
    yahoo::Chart chart = yahoo::decode_chart(body);
    benchmark::DoNotOptimize(chart.close.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeChart);

// Decoding plus local dates, trimming and the one-symbol table.
void BM_ChartToTable(benchmark::State& state) {
  const std::string& body = tsla_body();
  for (auto _ : state) {
    marketdata::PriceTable table = yahoo::one_symbol_table(
        yahoo::daily_bars(yahoo::decode_chart(body), yahoo::DayWindow{}, false));
    benchmark::DoNotOptimize(table.dates.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChartToTable);

// A one-level table of `rows` days with float32 prices widened to double.
marketdata::PriceTable table_of(std::int64_t rows) {
  std::mt19937_64 engine(7);
  marketdata::PriceTable t;
  t.columns = {{.label = {"Close"}, .values = {}}, {.label = {"Adj Close"}, .values = {}}};
  double price = 185.64;
  for (std::int64_t i = 0; i < rows; ++i) {
    price *= 1 + (static_cast<double>(engine() % 2001) - 1000) / 100'000;
    t.dates.push_back(yahoo::format_day(static_cast<std::int32_t>(-25000 + i)));
    t.columns[0].values.push_back(static_cast<float>(price));
    t.columns[1].values.push_back(static_cast<float>(price * 0.9927));
  }
  return t;
}

// _rows_from_frames plus the JSON text of the rows: the cost per row from
// table to wire.
void BM_RowsAndJson(benchmark::State& state) {
  const marketdata::PriceTable table = table_of(state.range(0));
  std::string out;
  for (auto _ : state) {
    prices::RowsResult rows = prices::_rows_from_frames("AAPL", table, std::nullopt);
    const json::Value value(std::move(rows.rows));
    out.clear();
    json::write(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// At a million rows the default half second holds a few runs only, and the
// first of them also grows the output string from nothing: two seconds
// measure the steady cost per row.
BENCHMARK(BM_RowsAndJson)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// The same, with the text handed on in 64 KiB pieces as the service writes a
// response line, instead of held whole.
void BM_RowsAndJsonChunked(benchmark::State& state) {
  const marketdata::PriceTable table = table_of(state.range(0));
  std::string buffer;
  std::size_t written = 0;
  const json::Sink sink = [&](std::string_view piece) { written += piece.size(); };
  for (auto _ : state) {
    prices::RowsResult rows = prices::_rows_from_frames("AAPL", table, std::nullopt);
    const json::Value value(std::move(rows.rows));
    buffer.clear();
    json::write_chunked(value, buffer, 64 * 1024, sink);
    benchmark::DoNotOptimize(buffer.data());
  }
  benchmark::DoNotOptimize(written);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RowsAndJsonChunked)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
}  // namespace mds
