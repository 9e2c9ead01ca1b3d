// What the Salad agent knows of its container groups and of Salad's GPU classes, and the readers
// that fill it from Salad's answers: the group list (own groups only, and the names of own
// groups that ended), one group's instances, and the GPU-class price list. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

// One container group the agent made. The reader fills what Salad says; the pass the rest.
struct SaladGroup {
  std::optional<double> own_usd_hour;  // ZORV_PRICE_USD_HOUR as created
  std::optional<int64_t> billing_since;
  std::optional<double> hashrate;
  std::optional<int64_t> ready_since;
  std::optional<int64_t> below_even_since;
  std::optional<double> xmr_hashrate;
  std::optional<double> xmr_usd_day;
  std::optional<double> real_pay;  // fraction
  std::optional<double> margin;    // fraction
  std::string name;
  std::string machine_id;
  std::string worker;  // the tag
  std::string model;
  std::string class_id;
  std::string priority;
  std::string miner;
  std::string status = "starting";  // or "ready"
  std::string state_word;           // Salad's own state
  std::optional<std::string> note;
  int64_t created_at = 0;
  double usd_hour = 100;  // until the pass prices it; high on purpose, so caps trip early
  double charged_usd = 0;
  double credited_usd = 0;
  uint32_t gpus = 1;
  uint32_t pay_fails = 0;
  bool measured_noted = false;
  bool instances_read = false;
  bool had_hash = false;
};

// One entry of the GPU-class price list.
struct SaladGpuClass {
  std::optional<double> batch_price;
  std::optional<double> low_price;
  std::optional<double> medium_price;
  std::optional<double> high_price;
  std::optional<double> min_vcpu;
  std::optional<double> max_vcpu;
  std::optional<double> min_ram;
  std::optional<double> max_ram;
  std::optional<double> margin;  // set by the pass
  std::string id;
  std::string name;
  std::string model;     // the name before " (", trimmed
  std::string priority;  // the cheapest-first priority that has a price
  double usd_hour = 0;
  uint32_t gpus = 1;
  std::optional<bool> high_demand;
};

struct SaladGroupList {
  std::vector<SaladGroup> groups;
  std::vector<std::string> ended;  // own groups Salad reports failed, succeeded or stopped
};

// The running instance of a group; running false: the list holds none.
struct SaladInstance {
  bool running = false;
  std::string machine_id;
  std::optional<int64_t> updated_at;
};

// "zorv-" and a tag of 2 to 40 of a-z 0-9: the tag, else none.
std::optional<std::string> salad_group_tag(std::string_view name);

// The first 100 items; none when `items` is no array.
std::optional<SaladGroupList> read_salad_groups(const Json& answer);
// The first "running" of the first 1,000 instances; none when `instances` is no array.
std::optional<SaladInstance> read_running_instance(const Json& answer);
// The first 100 items that read whole; none when `items` is no array.
std::optional<std::vector<SaladGpuClass>> read_salad_gpu_classes(const Json& answer);
// The fresh groups in their order, each with what it inherits from the held group of its name,
// and the interruption notes.
std::vector<SaladGroup> merge_group_lists(std::vector<SaladGroup> fresh,
                                          const std::vector<SaladGroup>& held);

}  // namespace zorv
