// Speed of the price-history path inside the process: decoding a chart
// answer, turning it into a daily table (with and without the repair of bad
// prices), and turning a table into daily rows and their JSON text; and all of
// it from a gzip answer, the floor of a history request.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "json/parser.h"
#include "json/writer.h"
#include "net/gzip.h"
#include "net/http.h"
#include "prices/price_rows.h"
#include "yahoo/chart.h"
#include "yahoo/chart_table.h"
#include "repair/price_repair.h"
#include "yahoo/timezone.h"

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

// The answer gzip-encoded at zlib's default level, as web servers send it.
const std::string& tsla_gzip() {
  static const std::string packed = [] {
    const std::string& body = tsla_body();
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_gzip_compress_bound(c, body.size()), '\0');
    out.resize(libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
  }();
  return packed;
}

void BM_Gunzip(benchmark::State& state) {
  const std::string& packed = tsla_gzip();
  std::string body;
  for (auto _ : state) {
    if (net::gunzip(packed, net::kDefaultMaxBody, body) != net::Gunzip::kOk) {
      state.SkipWithError("gunzip failed");
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tsla_body().size()));
}
BENCHMARK(BM_Gunzip);

// What a full-history request cannot do without: the gzip answer decoded,
// parsed into a table, turned into rows and written as JSON text.
void BM_HistoryFloor(benchmark::State& state) {
  const std::string& packed = tsla_gzip();
  std::string out;
  for (auto _ : state) {
    std::string body;
    net::gunzip(packed, net::kDefaultMaxBody, body);
    const marketdata::PriceTable table = yahoo::one_symbol_table(
        yahoo::daily_bars(yahoo::decode_chart(body), yahoo::DayWindow{}, false));
    prices::RowsResult rows = prices::_rows_from_frames("TSLA", table, std::nullopt);
    const json::Value value(std::move(rows.rows));
    out.clear();
    json::write(value, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HistoryFloor)->Unit(benchmark::kMillisecond);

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

// A clean daily chart of `rows` New York sessions from 1985 on: float32
// prices, a quarterly dividend with Yahoo's step in the adjusted close, the
// quote's meta (a morning session, so the dating guard runs too).
yahoo::Chart synthetic_chart(std::int64_t rows) {
  std::mt19937_64 engine(11);
  yahoo::Chart c;
  c.meta.timezone = "America/New_York";
  c.meta.currency = "USD";
  c.meta.instrument_type = "EQUITY";
  c.meta.regular_session_start = 473437800;  // 1985-01-02 14:30 UTC
  std::int64_t t = 473437800;
  double price = 20;
  std::vector<double> factor_after;  // the ratio step of each dividend, by bar
  for (std::int64_t i = 0; i < rows; ++i) {
    c.timestamps.push_back(t);
    t += (i % 5 == 4) ? 3 * 86400 : 86400;
    price *= 1 + (static_cast<double>(engine() % 2001) - 1000) / 100'000;
    const double p = static_cast<float>(price);
    c.open.push_back(p);
    c.high.push_back(p);
    c.low.push_back(p);
    c.close.push_back(p);
    c.volume.push_back(static_cast<double>(1'000'000 + engine() % 500'000));
    if (i > 0 && i % 63 == 0) c.dividends.push_back({c.timestamps.back(), c.close[i - 1] * 0.005});
  }
  // Every bar before an ex-date takes that dividend's step.
  c.adjclose = c.close;
  double q = 1;
  std::size_t next = c.dividends.size();
  for (std::size_t i = c.close.size(); i-- > 0;) {
    while (next > 0 && c.timestamps[i] < c.dividends[next - 1].date) {
      q *= 1 - c.dividends[next - 1].amount / c.close[i];
      --next;
    }
    c.adjclose[i] = c.close[i] * q;
  }
  c.meta.regular_market_price = c.close.back();
  c.meta.regular_market_time = c.timestamps.back();
  return c;
}

const yahoo::Chart& tsla_chart() {
  static const yahoo::Chart chart = yahoo::decode_chart(tsla_body());
  return chart;
}

// A decoded chart to a one-symbol daily table, as today (arg 0: TSLA's 3303
// bars, else that many synthetic bars); the difference to
// BM_RepairedDailyTable is what the repair costs per row.
void BM_DailyTable(benchmark::State& state) {
  const yahoo::Chart chart = state.range(0) == 0 ? tsla_chart() : synthetic_chart(state.range(0));
  for (auto _ : state) {
    marketdata::PriceTable table =
        yahoo::one_symbol_table(yahoo::daily_bars(chart, yahoo::DayWindow{}, false));
    benchmark::DoNotOptimize(table.dates.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chart.timestamps.size()));
}
BENCHMARK(BM_DailyTable)->Arg(0)->Arg(10'000);

// The same with the repair of bad prices: dating guard, the repair pass on
// every bar, the cut to the window and the report.
void BM_RepairedDailyTable(benchmark::State& state) {
  const yahoo::Chart chart = state.range(0) == 0 ? tsla_chart() : synthetic_chart(state.range(0));
  for (auto _ : state) {
    marketdata::PriceTable table = yahoo::repaired_daily_table(chart, yahoo::DayWindow{}, false);
    benchmark::DoNotOptimize(table.dates.data());
    if (!table.repaired.empty() || !table.suspect.empty()) state.SkipWithError("not a clean series");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chart.timestamps.size()));
}
BENCHMARK(BM_RepairedDailyTable)->Arg(0)->Arg(10'000);

// The repair pass alone on bars already dated (each run repairs a fresh copy;
// BM_CopyBars is that copy's share).
void BM_RepairBars(benchmark::State& state) {
  const yahoo::Chart chart = state.range(0) == 0 ? tsla_chart() : synthetic_chart(state.range(0));
  const yahoo::DailyBars bars = yahoo::daily_bars(chart, yahoo::DayWindow{}, false);
  const repair::RepairEvidence evidence = yahoo::repair_evidence(chart);
  for (auto _ : state) {
    yahoo::DailyBars copy = bars;
    repair::RepairLog log = repair::repair_bars(copy, evidence);
    benchmark::DoNotOptimize(log.changes.data());
    benchmark::DoNotOptimize(copy.close.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars.days.size()));
}
BENCHMARK(BM_RepairBars)->Arg(0)->Arg(10'000);

void BM_CopyBars(benchmark::State& state) {
  const yahoo::Chart chart = state.range(0) == 0 ? tsla_chart() : synthetic_chart(state.range(0));
  const yahoo::DailyBars bars = yahoo::daily_bars(chart, yahoo::DayWindow{}, false);
  for (auto _ : state) {
    yahoo::DailyBars copy = bars;
    benchmark::DoNotOptimize(copy.close.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars.days.size()));
}
BENCHMARK(BM_CopyBars)->Arg(0)->Arg(10'000);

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
