// Runs the built zorv until its snapshot file shows what a test waits for, then ends it as a
// crash would (the snapshot is written whole each cycle).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

struct RunUntil {
  RunResult result;
  Json snapshot;  // the one that ended the run, else the last written
};

// done is asked about every snapshot read (every 100 ms) from a thread of its own.
inline RunUntil run_zorv_until(const std::string& folder,
                               const std::map<std::string, std::string>& env,
                               const std::string& snapshot_file,
                               std::function<bool(const Json&)> done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
  RunUntil out;
  std::atomic<bool> over{false};
  std::thread watcher([&] {
    while (!over.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Json s = parse_json(read_text_or_empty(snapshot_file)).value_or(Json());
      if (s.is_object() && done(s)) {
        out.snapshot = s;
        kill_running_in(folder);
        return;
      }
    }
  });
  out.result = run_zorv({}, folder, env, timeout);
  over.store(true);
  watcher.join();
  if (!out.snapshot.is_object())
    out.snapshot = parse_json(read_text_or_empty(snapshot_file)).value_or(Json());
  return out;
}

// Calls fn on every case at once, each on a thread of its own, and waits for them all: a table
// of whole runs then takes about as long as its slowest run.
template <class Cases, class Fn>
void run_side_by_side(const Cases& cases, Fn fn) {
  std::vector<std::thread> runs;
  for (const auto& c : cases) runs.emplace_back([&fn, &c] { fn(c); });
  for (std::thread& t : runs) t.join();
}

}  // namespace zorv::test
