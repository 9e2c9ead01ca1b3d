// The stand-in NiceHash market of the demonstration: a scripted order book, the account's
// wallet, orders and pools, fixed network numbers and per-worker pool statistics, answered from
// one shared record. Every function here takes the market already locked: the market lives in
// a SharedStandinMarket and every access holds its single mutex.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "market_script.hpp"
#include "platform/json.hpp"

namespace zorv::demo {

// The user's own order on the stand-in's account; the engine must never touch it.
inline constexpr std::string_view kUserOrderId = "your-order-7";
inline constexpr std::string_view kUserPoolUsername = "simacct.rig7";
// The wallet every run starts with.
inline constexpr uint64_t kStandinWalletSats = 1'000'000;
// Start time of the recorded order books handed to the engine.
inline constexpr int64_t kBookHistoryStartUnix = 1'800'000'000;
inline constexpr std::string_view kBookHistoryFileName = "zorv_book_history.jsonl";
inline constexpr std::string_view kRequestLogFileName = "standin_requests.log";

struct StandinOrder {
  std::string id;
  std::string pool_username;  // "account.worker"
  std::string pool_host;
  double price = 0;  // BTC per EH per day
  double limit = 0;  // EH/s
  double available_btc = 0;
  double paid_btc = 0;
  double amount_btc = 0;  // creation amount plus top-ups
  std::string market = "EU";
  std::string algorithm = "SHA256ASICBOOST";
  bool alive = true;
};

struct StandinPool {
  std::string id;
  std::string username;
  std::string stratum_host;
};

// One request the engine sent (order-book reads excepted).
struct StandinRequest {
  std::optional<int64_t> x_time;  // the engine's clock in ms when it signed the request
  std::string method;
  std::string path;  // target without its query: "/" + real host + path
  std::optional<std::string> created_order_id;
  Json body;  // null when there was none or it was not JSON
  uint64_t cycle = 0;
  uint16_t status = 0;
};

// A market-side happening queued for the live narration.
struct StandinEvent {
  struct NewOrder {
    double price = 0;
    double limit = 0;
    double sats = 0;
    std::string order_id;
  };
  struct PriceChange {
    double old_price = 0;
    double new_price = 0;
    std::string order_id;
  };
  struct TopUp {
    double sats = 0;
    std::string order_id;
  };
  struct Cancel {
    bool found = false;            // a running order with that id was ended
    bool protected_order = false;  // the id is one of the user's own orders
    std::string order_id;
    std::optional<int64_t> x_time;
  };
  struct Refused {
    std::string what;
  };
  enum class Kind : uint8_t { NewOrder = 0, PriceChange = 1, TopUp = 2, Cancel = 3, Refused = 4 };

  uint64_t cycle = 0;
  std::variant<NewOrder, PriceChange, TopUp, Cancel, Refused> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
};

// The router's answer. A JSON text beginning with "<" goes out as an HTML page.
struct StandinAnswer {
  uint16_t status = 200;
  Json body;
};

// Pause in ms before an order-book answer: (market cycle, whether the engine acted lately).
using PauseRule = std::function<uint64_t(uint64_t cycle, bool recent_action)>;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using StandinLogFile = std::unique_ptr<std::FILE, FileCloser>;

struct StandinMarket {
  StandinLogFile request_log;  // standin_requests.log, when the session keeps one
  std::vector<StandinRequest> requests;
  std::vector<StandinOrder> orders;  // never removed, so readers' indexes stay valid
  std::vector<std::string> protected_order_ids;
  std::deque<StandinEvent> events;
  std::vector<StandinPool> pools;
  std::vector<StandinNote> notes;
  std::optional<std::filesystem::path> session_folder;
  uint64_t attack_start = 0;
  uint64_t attack_end = 0;
  uint64_t extra_cycle = 0;
  uint32_t refusals_left = 0;
  bool reply_held = false;
  DrillKind drill = DrillKind::None;
  Json book_snapshot;
  PauseRule pause_rule;
  uint64_t cycle = 0;
  double wallet_btc = 0;
  double wallet_start_btc = 0;
  uint64_t unmodelled_requests = 0;
  uint64_t unreadable_connections = 0;
  uint64_t dip_start = kNeverCycle;
  uint64_t dip_end = kNeverCycle;
  uint64_t turn_cycle = kNeverCycle;
  uint64_t action_countdown = 0;
  uint64_t held_reply_ms = 0;
};

// The market and its one lock, shared by reference count between the session, the server's
// threads and the narration. lock() may be called from any thread.
class SharedStandinMarket {
 public:
  class Guard {
   public:
    explicit Guard(SharedStandinMarket& shared) : lock_(shared.mutex_), market_(&shared.market_) {}
    StandinMarket& operator*() const { return *market_; }
    StandinMarket* operator->() const { return market_; }

   private:
    std::unique_lock<std::mutex> lock_;
    StandinMarket* market_;
  };

  explicit SharedStandinMarket(StandinMarket market) : market_(std::move(market)) {}
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  StandinMarket market_;
};

using StandinMarketPtr = std::shared_ptr<SharedStandinMarket>;

inline StandinMarketPtr share_standin_market(StandinMarket market) {
  return std::make_shared<SharedStandinMarket>(std::move(market));
}

// The built-in order book as JSON text (built once).
const std::string& builtin_order_book_text();

// The user's own order the session puts on the account: "your-order-7" on "simacct.rig7".
StandinOrder initial_user_order(std::string_view pool_host);

// Builds the market from the wallet in satoshis, the initial orders (all protected), the three
// script marks, the pause rule and the optional request log. Error: "the built-in order book
// does not read: {}".
std::expected<StandinMarket, std::string> load_builtin_order_book(
    uint64_t wallet_sats, std::vector<StandinOrder> initial_orders, uint64_t dip_start,
    uint64_t dip_end, uint64_t turn_cycle, PauseRule pause_rule, StandinLogFile request_log);

// Copies the drill fields and the session folder of a script into the market.
void configure_standin_drill(StandinMarket& market, const MarketScript& script);

// Opens standin_requests.log in the folder for appending.
std::expected<StandinLogFile, std::string> open_standin_request_log(
    const std::filesystem::path& folder);

// Routes one request: the market step for an order-book read, the drill hooks, the routes.
// Every request except an order-book read is appended to market.requests.
StandinAnswer route_standin_request(StandinMarket& market, std::string_view method,
                                    std::string_view target, const Json& body,
                                    std::optional<int64_t> x_time);

// The normal order-book answer at the current cycle.
StandinAnswer answer_order_book(const StandinMarket& market);

// The speed (EH/s) the market delivers to an alive order at the current cycle.
double delivered_speed(const StandinMarket& market, const StandinOrder& order);

bool is_protected_order(const StandinMarket& market, std::string_view id);

// Ends an order and gives its unspent money back to the wallet.
void end_standin_order(StandinMarket& market, StandinOrder& order);

struct EngineOrderView {
  std::string id;
  double price = 0;
};
struct CurrentEngineOrder {
  std::optional<EngineOrderView> order;  // newest running order that is not protected
  bool turned = false;                   // the cycle has reached the turn
};
CurrentEngineOrder current_engine_order(const StandinMarket& market);

// Writes zorv_book_history.jsonl into the folder: one recorded book every 30 s over the 25
// hours before start_unix. Error: the system's text.
std::expected<void, std::string> write_book_history(const std::filesystem::path& folder,
                                                    int64_t start_unix);

// A number as a text with 8 decimals, as NiceHash writes amounts, prices and speeds.
std::string amount_text(double value);

}  // namespace zorv::demo
