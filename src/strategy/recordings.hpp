// The order-book recordings as the replay commands read them: one sample per line with its time,
// its income and its lowest supported price, in time order; and the --backtest command, which
// replays them for a ladder of park prices. Runs on the main task before the engine starts.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.hpp"

namespace zorv {

struct BookSample {
  int64_t t = 0;
  double inc = 0;
  std::optional<double> lowest;
};

// The recordings of `files` (an empty list is filled with the working folder's recording
// names), sorted by time, stable. The list is sorted in place; unreadable files are skipped.
std::vector<BookSample> load_book_recordings(std::vector<std::string>& files);
// The same with the given folder for an empty list (names are then read from there).
std::vector<BookSample> load_book_recordings(std::vector<std::string>& files,
                                             const std::string& folder);

// Every argument after the switch that does not begin with "--".
std::vector<std::string> replay_file_args(const Args& args, std::string_view option);

// What a replay command reads: the recordings of the files after its switch (the folder's
// recordings when none is given), with `files` filled as load_book_recordings leaves it. A file
// that can't be read is named on standard output and the error is the command's exit code, 2:
// a replay never runs on less than it was asked to read.
std::expected<std::vector<BookSample>, int> load_replay_recordings(const Args& args,
                                                                   std::string_view option,
                                                                   std::vector<std::string>& files);

// The --backtest report over the samples, `file_count` the files listed or given.
std::string backtest_report(const std::vector<BookSample>& samples, size_t file_count,
                            double order_speed_ehs);

}  // namespace zorv
