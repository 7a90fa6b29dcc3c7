// Provisioning from an empty data folder: the real provisioner over the program's asset table writes the bridge
// script's and the window runtime's archives into vendor/ and unpacks them (and records status.json). The yardstick
// handles the same bytes with the usual tools: the two archives, already inflated in memory, are written out to
// files and each unpacked by `unzip -q` (a process apiece, started and waited for within the timing). Both sides
// are the median of several runs, each into a folder of its own; every run of ours is checked to leave the
// launcher and main.js on disk. Run by scripts/bench, or by hand: build-*/bench/provision_bench.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/assets.h"
#include "lib/context.h"
#include "lib/log.h"
#include "ostrel/paths.h"
#include "ostrel/provision.h"
#include "testing/files.h"

extern char** environ;

namespace {

using namespace tessor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 7;
const std::string kOstrelAsset = "vendor_ostrel_bundler/ostrel.zip";
const std::string kElectronAsset = "vendor_ostrel_bundler/electron.zip";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs the program to its end; its exit status, or -1 when it could not be started.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<double> ours(const std::string& data, log::Logger& logger) {
  ASSIGN_OR_RETURN(
      ostrel::Paths paths,
      ostrel::Paths::New({.appName = "provisionbench", .baseDirectoryPath = data, .dataDirectoryPath = data}, "linux",
                         "amd64", "0.40.0", "7.1.10"));
  auto provisioner = ostrel::NewProvisioner([](const std::string& name) { return app::Asset(name); }, logger);
  auto t0 = Clock::now();
  TRY(provisioner->Provision(Context(), "provisionbench", "linux", "amd64", "0.40.0", "7.1.10", paths));
  const double ms = msSince(t0);
  for (const std::string& f : {paths.AppExecutable(), paths.OstrelApplication()}) {
    if (!fs::exists(f)) return Error::format("provisioning left no {}", f);
  }
  return ms;
}

Result<double> yardstick(const std::string& dir, const std::string& ostrelZip, const std::string& electronZip) {
  fs::create_directories(dir);
  auto t0 = Clock::now();
  for (const auto& [name, bytes] : {std::pair{"ostrel.zip", &ostrelZip}, std::pair{"electron.zip", &electronZip}}) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    const std::string into = dir + "/" + std::string(name).substr(0, std::string(name).find('.'));
    if (int rc = run({"unzip", "-q", dir + "/" + name, "-d", into}); rc != 0)
      return Error::format("unzip {} ended with {}", name, rc);
  }
  return msSince(t0);
}

void BM_ProvisionVsUnzip(benchmark::State& state) {
  log::Logger quiet(log::Level::Error);
  auto ostrelZip = app::Asset(kOstrelAsset);
  auto electronZip = app::Asset(kElectronAsset);
  if (!ostrelZip.ok() || !electronZip.ok()) {
    state.SkipWithError("the asset table lacks the bridge's archives");
    return;
  }
  testing::TempDir dir("provision-bench");
  std::vector<double> a, b;
  std::string failure;
  for (auto _ : state) {
    for (int r = 0; r < kRuns && failure.empty(); ++r) {
      auto o = ours(dir / ("ours-" + std::to_string(r)), quiet);
      auto y = yardstick(dir / ("unzip-" + std::to_string(r)), *ostrelZip, *electronZip);
      if (!o.ok() || !y.ok()) {
        failure = (o.ok() ? y.error() : o.error()).message();
        break;
      }
      a.push_back(*o);
      b.push_back(*y);
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ours_median_ms"] = median(a);
  state.counters["yard_median_ms"] = median(b);
  state.counters["ratio"] = median(a) / median(b);
  state.counters["archive_bytes"] = static_cast<double>(ostrelZip->size() + electronZip->size());
  state.counters["runs"] = kRuns;
}
BENCHMARK(BM_ProvisionVsUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
