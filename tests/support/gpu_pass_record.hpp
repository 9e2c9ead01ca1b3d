// What the watch task lends one GPU venue's pass, for that venue folder's own pass tests: the
// shared part of the record, the rent rules, the client, and the engine's hold and kill slots,
// taken into the record before each pass as the watch task takes them. Also the miner digests
// every GPU pass test builds its start scripts with.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_cells.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/miners.hpp"
#include "platform/http_client.hpp"
#include "records/audit.hpp"
#include "records/farm.hpp"
#include "records/gate.hpp"

namespace zorv::test {

inline constexpr MinerDigests kPassTestDigests{
    "1111111111111111111111111111111111111111111111111111111111111111",
    "2222222222222222222222222222222222222222222222222222222222222222",
    "3333333333333333333333333333333333333333333333333333333333333333"};

// The watch task's own texts for a hold it sets itself.
inline constexpr std::string_view kPassKillSwitchHold = "kill switch tripped";
inline constexpr std::string_view kPassInternalErrorHold = "internal error";

struct GpuPassRecord {
  GpuCommon state;
  GpuRentSettings rules;
  SharedHttpClient http;
  std::shared_ptr<ReasonSlot> book_hold = std::make_shared<ReasonSlot>();
  std::shared_ptr<ReasonSlot> kill_reason = std::make_shared<ReasonSlot>();

  // The hold slot's text ("internal error" when unreadable), the kill reason taken over once;
  // then "kill switch tripped", else the audit log's hold, for an empty hold.
  void refresh_hold() {
    std::optional<std::string> hold;
    if (book_hold->read(hold))
      state.hold_reason = std::move(hold);
    else
      state.hold_reason = std::string(kPassInternalErrorHold);
    if (!state.kill_reason) {
      std::optional<std::string> kill;
      if (kill_reason->read(kill) && kill) state.kill_reason = std::move(kill);
    }
    if (!state.kill_reason && !state.hold_reason) {
      if (const std::optional<AuditHealth> health = audit_health())
        state.hold_reason = audit_hold_text(health->last_error, health->lost);
    } else if (state.kill_reason && !state.hold_reason) {
      state.hold_reason = std::string(kPassKillSwitchHold);
    }
  }
  // Lent for one pass; the record must stay where it is until the pass ends.
  GpuPassLinks links() { return GpuPassLinks{state, rules, http, [this] { refresh_hold(); }}; }
};

// A fresh record on `http`, as after a restart on an empty folder: the rent rules as given, the
// farm record, and no hold.
inline GpuPassRecord fresh_gpu_pass_record(SharedHttpClient http, GpuRentSettings rules = {}) {
  GpuPassRecord r;
  r.http = std::move(http);
  r.rules = rules;
  r.state.rent = rules;
  r.state.farm = load_farm();
  r.state.hold_reason = std::string(kStartingUpHold);
  return r;
}

}  // namespace zorv::test
