// Process start to first response: spawns marketdata-service, writes one
// unknown-method request and waits for its answer line.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace {

const char* binary() {
  const char* b = std::getenv("MDS_BINARY");
  return b ? b : MDS_BINARY_DEFAULT;
}

void BM_StartToFirstResponse(benchmark::State& state) {
  // Set before the loop because each child gets its environment from environ, which posix_spawn is
  // passed below.
  setenv("PORTFOLIO_YF_CACHE_DIR", "/tmp/mds-startup-bench-cache", 1);
  const char request[] = "{\"id\":7,\"method\":\"nosuch\"}\n";
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops the parent's ends: while it held a write end of its own input pipe, that
    // pipe could never reach end of file.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(binary()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, binary(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's copy of out[1] is closed, a child that dies early makes read return 0
    // instead of blocking forever.
    close(in[0]);
    close(out[1]);
    if (write(in[1], request, sizeof request - 1) < 0) state.SkipWithError("write");
    std::string line;
    char buf[256];
    // The answer may arrive in several pieces, so reading goes on until a newline; a line cut
    // short by end of file or an error fails the comparison below.
    while (line.find('\n') == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, n);
    }
    // Closing the pipes, reaping the child and checking the text stay out of the measured time.
    state.PauseTiming();
    close(in[1]);
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    if (line != "{\"id\": 7, \"ok\": false, \"error\": \"unknown method: nosuch\"}\n") {
      state.SkipWithError(("unexpected answer: " + line).c_str());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstResponse)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->Iterations(40)->ReportAggregatesOnly(true);

}  // namespace
