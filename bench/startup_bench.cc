// Process start to first response: spawns marketdata-service, writes one
// unknown-method request and waits for its answer line.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "child_process.h"
#include "temp_folder.h"

namespace {

using mds::testing::PipedChild;
using mds::testing::spawn_with_pipes;
using mds::testing::TempFolder;

const char* binary() {
  const char* b = std::getenv("MDS_BINARY");
  return b ? b : MDS_BINARY_DEFAULT;
}

void BM_StartToFirstResponse(benchmark::State& state) {
  // An unknown method never creates the cache folder; a folder of its own
  // keeps the run from reading or leaving anything in a shared one.
  const TempFolder cache("mds-startup-bench");
  setenv("PORTFOLIO_YF_CACHE_DIR", cache.path("cache").c_str(), 1);
  const char request[] = "{\"id\":7,\"method\":\"nosuch\"}\n";
  for (auto _ : state) {
    PipedChild child;
    try {
      child = spawn_with_pipes({binary()});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (write(child.in, request, sizeof request - 1) < 0) state.SkipWithError("write");
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      ssize_t n = read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, n);
    }
    state.PauseTiming();
    close(child.in);
    close(child.out);
    int status;
    waitpid(child.pid, &status, 0);
    if (line != "{\"id\": 7, \"ok\": false, \"error\": \"unknown method: nosuch\"}\n") {
      state.SkipWithError(("unexpected answer: " + line).c_str());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstResponse)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->Iterations(40)->ReportAggregatesOnly(true);

}  // namespace
