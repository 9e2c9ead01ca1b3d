// Reading the order-book recordings zorv_book_*.jsonl back: the file names of a folder, the day
// a day file's name stands for, and one streaming reader that walks a file line by line and
// keeps only each line's time, income and lowest supported price. Pure apart from reading the
// files; thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/market_memory.hpp"

namespace zorv {

// At least 10 characters, "zorv_book_" ... ".jsonl".
bool is_recording_name(std::string_view name);
// The recording names in the folder (names only), in byte order; none when it can't be listed.
std::vector<std::string> recording_names(const std::string& folder);
// The UTC day number of "zorv_book_YYYYMMDD.jsonl"; none for any other name.
std::optional<int64_t> recording_file_day(std::string_view name);

// What the replay tools keep of one recording line.
struct RecordingLine {
  int64_t t = 0;              // "t" as a whole number; 0 when absent or not one
  std::optional<double> inc;  // "inc" when it is a number
  std::optional<double> lowest;
};

// The most of one recording file that is read, and the longest line taken (a longer one is
// skipped, as any line that is no recording is).
inline constexpr uint64_t kRecordingMaxBytes = uint64_t{4} << 30;
inline constexpr size_t kRecordingLineMaxBytes = size_t{16} << 20;

// Calls `sink` for every line of the file that is one JSON value, in file order (a last line
// without a line break counts; "\r\n" endings are taken). Only a regular file is read
// (open_bounded_file); the error is the finished sentence naming the file, and the lines
// before a failed read have been taken.
std::expected<void, std::string> read_recording_lines(
    const std::string& path, double min_speed, int64_t min_miners,
    const std::function<void(const RecordingLine&)>& sink);
// The same reading of a recording's whole text, already in memory.
void take_recording_text(std::string_view text, double min_speed, int64_t min_miners,
                         const std::function<void(const RecordingLine&)>& sink);

// The recordings zorv_book_*.jsonl of the folder, seven days back from now, with the lowest
// supported price of each line. Unreadable folders, files and lines are skipped.
MarketHistory load_market_history(int64_t now, const std::string& folder, double min_speed,
                                  int64_t min_miners);
// The working folder and the trading limits' minimum speed and miner count.
MarketHistory load_market_history(int64_t now);

}  // namespace zorv
