// What the fuzz drivers share: a private working folder for readers that take a file, and a
// check that ends the run (so libFuzzer keeps the input) with the fault in words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::fuzz {

inline std::string_view bytes_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of its own in /dev/shm (else TMPDIR or /tmp), made once and made the working folder,
// with HOME pointed at it so nothing reaches the account's own files.
const std::string& work_folder();

// Replaces the file in the working folder with exactly these bytes.
void write_file(std::string_view name, std::string_view bytes);
// Removes the file from the working folder, when it is there.
void remove_file(std::string_view name);
// Empties the working folder: what a reader left behind (an events log, a damaged file's kept
// copy) would otherwise grow from input to input and change how the next one reads.
void clear_folder();

// The clock the drivers of time-dependent readers read at: a fixed day, so a run repeats.
inline constexpr int64_t kNow = 1'767'000'000;

[[noreturn]] void fail(const char* file, int line, std::string_view what);

}  // namespace zorv::fuzz

#define FUZZ_CHECK(condition, what)                                   \
  do {                                                                \
    if (!(condition)) ::zorv::fuzz::fail(__FILE__, __LINE__, (what)); \
  } while (0)
