// The skeleton the GPU venues' passes are built on (Vast, OctaSpace and Salad; Clore takes its
// hold text): the opening (the Pearl fork height, the pool account), why no new rental may start
// now (the hold, the run mode, the hand pause or AUTO, the coin, the BTC price, the Pearl fork),
// the pool account a start-up script mines to, the kill-switch, daily-cap and fork stops, and the
// day books' booking span. The checks, their order and their texts are here once; a venue lends
// its words (GpuPassWords) and its rentals (GpuStopParts). Runs on the GPU-venue task alone, on
// the records it owns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/venue_books.hpp"
#include "market/auto_status.hpp"
#include "platform/runtime.hpp"

namespace zorv {

struct GpuCommon;
struct GpuPassLinks;

// The venue's own words in the shared texts.
struct GpuPassWords {
  std::string_view venue;   // "OctaSpace rentals mine Pearl"
  std::string_view market;  // "zorv --market octa live"
  std::string_view held;    // counted: "stopping 2 OctaSpace machine(s)"
  std::string_view none;    // "no OctaSpace machines left running"
  // The status once the kill switch's stops left nothing listed; empty: the stopping count.
  std::string_view all_stopped;
  std::string_view pause_setting;  // "switched off by hand (ZORV_OCTA_PAUSED=1)"
  std::string_view pause_note = "running ones are still guarded";
  std::string_view holds = "no new rentals";  // what a hold or the hand pause keeps from starting
  std::string_view pool_for = "check pay";    // why renting needs the pool
  std::string_view script = "a start-up script";
};

// The opening of every venue's pass once it may call its venue: the Pearl fork height, read when
// due, then the pool account the venue's rentals mine to (none without a Kryptex pool).
Task<std::optional<std::string>> gpu_pass_start(const GpuPassLinks& links, int64_t now);

// "paused: {hold} - {holds}".
std::string gpu_hold_text(std::string_view hold, std::string_view holds = "no new rentals");
// A BTC price younger than 1,801 s: the venue's spending can count toward the daily loss cap.
bool gpu_btc_fresh(double btc_usd, int64_t btc_at, int64_t now);
bool gpu_btc_fresh(const GpuCommon& gpu, int64_t now);
// The hand pause, else the AUTO waiting text, else none while AUTO is armed.
std::optional<std::string> gpu_pause_text(const GpuPassWords& words, bool paused_by_hand,
                                          const AutoStatus& auto_status);
// The first reason no new rental may start: the hold, watching rather than live, the pause, a
// coin other than PRL, no fresh BTC price; none when each allows it.
std::optional<std::string> gpu_block_reason(const GpuPassWords& words,
                                            const std::optional<std::string>& hold, bool live,
                                            bool btc_fresh, std::string_view coin,
                                            const std::optional<std::string>& pause);
// Why renting waits for a Kryptex account a start-up script can carry, or none.
std::optional<std::string> gpu_pool_gate(const GpuPassWords& words,
                                         const std::optional<std::string>& account);
// The gates every venue's renting step opens with: the pool account, then (the engine's hold
// taken into the record again) the block reason, then the Pearl fork's pause.
std::optional<std::string> gpu_rent_gate(const GpuPassWords& words, const GpuPassLinks& links,
                                         const std::optional<std::string>& account, bool live,
                                         std::string_view coin,
                                         const std::optional<std::string>& pause, int64_t now);

// How far apart the stops of one rental go while the venue still lists it.
inline constexpr int64_t kGpuStopSpacingSecs = 60;

// A stop the venue took while its list still showed the rental at the last read: it is sent
// again at the stop spacing until a good list read no longer shows the rental, and told as done
// once, then.
struct GpuStopSent {
  int64_t at = 0;  // when it was last sent
  std::string why;
  bool block = false;
  int end_kind = 0;        // the venue's own end kind of the rental
  std::string audit_note;  // of the first stop's intent
};

// When the shared stops last ran, whether they are done for this run, and the stops waiting for
// the venue to carry them out, by rental id; in memory only.
struct GpuStopMarks {
  int64_t kill_at = 0;
  int64_t cap_at = 0;
  int64_t fork_at = 0;
  bool kill_done = false;
  bool fork_done = false;
  std::map<std::string, GpuStopSent> sent;
  std::map<std::string, int64_t> kill_tried;  // rental id -> the kill switch's last stop of it
};

// A stop of the rental may go now: none waits, or the last went out a stop spacing ago.
bool gpu_stop_due(const GpuStopMarks& marks, const std::string& id, int64_t now);
// Notes a stop the venue took; a stop already waiting keeps its first reason, block, kind and
// note. True the first time.
bool gpu_stop_taken(GpuStopMarks& marks, const std::string& id, GpuStopSent stop);
// After a good list read: takes out the waiting stops whose rental the list no longer shows, for
// the venue to tell each as done.
std::vector<std::pair<std::string, GpuStopSent>> gpu_stops_carried_out(
    GpuStopMarks& marks, const std::vector<std::string>& listed);
// A stop should go out now, before any market read: the kill switch's (once a minute until they
// are done) or a waiting stop's again.
bool gpu_stops_due(const GpuStopMarks& marks, const std::optional<std::string>& kill_reason,
                   int64_t now);

// What a venue lends the shared stops: its held rentals as last listed and how to stop them.
class GpuStopParts {
 public:
  virtual ~GpuStopParts() = default;
  // The list is fresh enough to stop by.
  virtual bool list_fresh() const = 0;
  virtual size_t listed() const = 0;
  // The listed rental's id, as the waiting stops are kept by.
  virtual std::string listed_id(size_t position) const = 0;
  // Rentals asked for that the list does not show yet.
  virtual bool unlisted() const { return false; }
  // The card the fork stop names when the listed rental can no longer mine Pearl.
  virtual std::optional<std::string> fork_stuck(size_t position) const = 0;
  // Sends the stop of the listed rental at that position; one the venue takes waits (see
  // GpuStopSent) while the list still shows the rental.
  virtual Task<void> stop_listed(size_t position, std::string why) = 0;
  virtual Task<void> stop_unlisted(std::string why) { co_return; }
  // While nothing is listed or asked for: the status of a kill switch that still waits for a
  // rental the venue may run unlisted, or none.
  virtual std::optional<std::string> kill_wait() const { return std::nullopt; }
  virtual void save() = 0;
};

// "paused: kill switch tripped - waiting for {venue} to list {what} to stop it".
std::string gpu_kill_wait_text(const GpuPassWords& words, std::string_view what);
// The kill switch's stops: each listed rental whose stop is due, and once a minute the unlisted
// ones, until a fresh list shows nothing left and nothing more may appear; the status says how
// far they got. True when the pass ends here.
Task<bool> gpu_kill_stop(const GpuPassWords& words, GpuStopParts& parts, GpuStopMarks& marks,
                         const std::optional<std::string>& reason, std::string& status,
                         int64_t now);
// Sends again, with its first reason, every waiting stop whose rental the fresh list still shows
// and whose spacing has passed. True when one went.
Task<bool> gpu_resend_stops(GpuStopParts& parts, GpuStopMarks& marks, int64_t now);
// The status with " · stop sent, waiting for {venue} to end it" once while a listed rental's stop
// waits.
void gpu_stops_waiting_status(const GpuPassWords& words, const GpuStopParts& parts,
                              const GpuStopMarks& marks, std::string& status);
// The daily cap's stops, at most once a minute while `reached` (the cap reached with something
// held) and the list is fresh: every listed rental, each with the text `why` gives at its turn
// (a stop may book a charge), then the unlisted ones; marks the day in the books. True when it
// stopped.
Task<bool> gpu_cap_stop(GpuStopParts& parts, GpuStopMarks& marks, VenueDayBooks& books,
                        bool reached, const std::function<std::string()>& why, int64_t now);
// The Pearl fork's stops, at most once a minute while the coin is PRL and the fork active: every
// listed rental whose card can no longer mine Pearl, until none is left. True when it stopped.
Task<bool> gpu_fork_stop(GpuStopParts& parts, GpuStopMarks& marks, bool coin_is_prl,
                         const GpuCommon& gpu, int64_t now);

// The seconds of today since the books' last booking (0 before the first), the books then booked
// up to now.
int64_t gpu_books_span(VenueDayBooks& books, int64_t now);

}  // namespace zorv
