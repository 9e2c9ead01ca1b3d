// The state files the NiceHash engine keeps its day's figures in (the daily ledger, the NiceHash
// books, the learned values): one reader and one report for a file that exists but cannot be
// read. Such a file is never taken as fresh: it is kept as a damaged copy, named in a WARNING,
// left where it is (no save writes over it), and new NiceHash spending waits until 00:00 UTC,
// when the day's figures begin again, or until the operator deletes the file (or replaces it
// and restarts).
//
// Plain functions and a plain record owned by the engine's task; no locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace zorv {

// What lies at a state file's name.
struct StateFileRead {
  bool exists = false;                 // something is there (a dangling link too)
  std::optional<std::string> text;     // the bytes, when they read as UTF-8
  std::optional<std::string> problem;  // why what is there cannot be read, naming the file
};

// Reads a state file whole: only a regular file (a link is not followed, a FIFO or folder not
// opened) of at most kStateFileMaxBytes, holding UTF-8 text.
StateFileRead read_state_file(const std::string& name);

// A state file found damaged at start.
struct StateFileDamage {
  std::string file;
  std::string problem;              // names the file
  std::optional<std::string> kept;  // the damaged copy's name
  int64_t day = 0;                  // the UTC day it was found in
};

// Keeps the damaged file as a copy (its bytes, or the thing itself moved aside when it is no
// regular file that can be read) and gives the record of the damage.
StateFileDamage keep_damaged_state_file(const std::string& name, const StateFileRead& file,
                                        std::string problem, int64_t now);

// What a loader does with a state file it finds damaged: the engine keeps a copy as it starts;
// a command that only reads writes nothing and names the file (read_only_damage_text).
enum class OnDamage { kKeepCopy, kOnlyRead };

// The record of the damage, the copy kept first when on_damage asks for one.
StateFileDamage damaged_state_file(const std::string& name, const StateFileRead& file,
                                   std::string problem, int64_t now, OnDamage on_damage);

// "{file} is damaged ({why}); the figures below leave it out": what a command that only reads
// says on standard error before its figures.
std::string read_only_damage_text(const StateFileDamage& damage);
// Writes that line to standard error.
void print_read_only_damage(const StateFileDamage& damage);

// When the hold ends: moves aside what a save cannot replace (a link, a FIFO, a folder, a file
// too large) as a damaged copy; a regular file is left for the save to replace.
void clear_damaged_state_path(const std::string& name);

// The WARNING and urgent notice: "{problem}, kept as {copy}. ZORV never takes it as fresh: ...".
std::string state_file_damage_text(const StateFileDamage& damage);
// The hold on new NiceHash spending while the damage stands.
std::string state_file_hold_text(const StateFileDamage& damage);
// True once the damage no longer holds: a new UTC day began, or the operator deleted the file.
bool state_file_damage_over(const StateFileDamage& damage, int64_t now);

}  // namespace zorv
