#include "gpu/salad/salad_readers.hpp"

#include <algorithm>
#include <cmath>

#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr size_t kItemsRead = 100;
constexpr size_t kInstancesRead = 1000;
constexpr size_t kPricesRead = 100;

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
bool hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

const Json* member_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys)
    if (!(at = json_get(*at, key))) return nullptr;
  return at;
}

// A JSON number, or a short text holding a decimal number.
std::optional<double> short_number(const Json* value, size_t max_text) {
  if (value && value->is_string() && value->get_ref<const std::string&>().size() > max_text)
    return std::nullopt;
  return json_finite_number(value);
}

std::optional<double> price_within(const Json* value) {
  const std::optional<double> v = short_number(value, 20);
  if (!v || *v < 0.001 || *v > 100) return std::nullopt;
  return v;
}

std::string class_id_of(const Json* value) {
  if (!value || !value->is_string()) return {};
  const std::string& id = value->get_ref<const std::string&>();
  if (id.size() != 36 || !std::all_of(id.begin(), id.end(), hex_or_dash)) return {};
  return id;
}

std::optional<int64_t> time_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() > 40) return std::nullopt;
  return parse_rfc3339_seconds(text);
}

std::string priority_word(const Json* value) {
  if (!value || !value->is_string()) return {};
  const std::string& word = value->get_ref<const std::string&>();
  for (std::string_view known : {"high", "medium", "low", "batch"})
    if (word == known) return word;
  return {};
}

std::string miner_text(const Json* value) {
  if (!value || !value->is_string()) return {};
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() > 40 || !std::all_of(text.begin(), text.end(), [](char c) {
        return ascii_alnum(c) || c == ' ' || c == '-' || c == '.';
      }))
    return {};
  return text;
}

std::string state_word_of(const Json* status) {
  if (!status || !status->is_string() || status->get_ref<const std::string&>().empty())
    return "unknown";
  std::string word;
  for (char c : status->get_ref<const std::string&>())
    if (c >= 'a' && c <= 'z' && word.size() < 20) word.push_back(c);
  return word;
}

std::optional<SaladGpuClass> read_gpu_class(const Json& item) {
  SaladGpuClass c;
  c.id = class_id_of(json_get(item, "id"));
  if (c.id.empty()) return std::nullopt;
  const std::optional<std::string> name = json_text(item, "name");
  if (!name || name->size() < 2 || name->size() > 63 ||
      !std::all_of(name->begin(), name->end(), [](char ch) { return ch >= ' ' && ch <= '~'; }))
    return std::nullopt;
  c.name = std::string(trim_ws(*name));
  if (c.name.empty()) return std::nullopt;
  c.model = std::string(trim_ws(std::string_view(c.name).substr(0, c.name.find(" ("))));

  const Json* prices = json_get(item, "prices");
  if (!prices || !prices->is_array()) return std::nullopt;
  const std::pair<std::string_view, std::optional<double>*> slots[] = {{"batch", &c.batch_price},
                                                                       {"low", &c.low_price},
                                                                       {"medium", &c.medium_price},
                                                                       {"high", &c.high_price}};
  size_t seen = 0;
  for (const Json& entry : *prices) {
    if (seen++ == kPricesRead) break;
    const std::optional<std::string> priority = json_text(entry, "priority");
    for (const auto& [word, slot] : slots)
      if (priority == word && !*slot) *slot = price_within(json_get(entry, "price"));
  }
  for (const auto& [word, slot] : slots)
    if (*slot) {
      c.priority = std::string(word);
      c.usd_hour = **slot;
      break;
    }
  if (c.priority.empty()) return std::nullopt;

  if (const Json* count = json_get(item, "gpu_count"); count && !count->is_null()) {
    const std::optional<double> n = json_finite_number(count);
    if (!n || *n != std::floor(*n) || *n < 1 || *n > 512) return std::nullopt;
    c.gpus = static_cast<uint32_t>(*n);
  }
  if (const Json* demand = json_get(item, "is_high_demand"); demand && demand->is_boolean())
    c.high_demand = demand->get<bool>();
  const std::pair<std::string_view, std::optional<double>*> ranges[] = {{"min_vcpu", &c.min_vcpu},
                                                                        {"max_vcpu", &c.max_vcpu},
                                                                        {"min_ram", &c.min_ram},
                                                                        {"max_ram", &c.max_ram}};
  for (const auto& [key, slot] : ranges)
    if (std::optional<double> v = json_finite_number(json_get(item, key)); v && *v >= 0) *slot = v;
  return c;
}

}  // namespace

std::optional<std::string> salad_group_tag(std::string_view name) {
  if (!name.starts_with("zorv-")) return std::nullopt;
  const std::string_view tag = name.substr(5);
  if (tag.size() < 2 || tag.size() > 40 || !std::all_of(tag.begin(), tag.end(), lower_or_digit))
    return std::nullopt;
  return std::string(tag);
}

std::optional<SaladGroupList> read_salad_groups(const Json& answer) {
  const Json* items = json_get(answer, "items");
  if (!items || !items->is_array()) return std::nullopt;
  SaladGroupList out;
  size_t seen = 0;
  for (const Json& item : *items) {
    if (seen++ == kItemsRead) break;
    const std::optional<std::string> name = json_text(item, "name");
    const std::optional<std::string> tag = name ? salad_group_tag(*name) : std::nullopt;
    if (!tag) continue;
    const Json* env = member_path(item, {"container", "environment_variables"});
    const std::optional<std::string> rental = env ? json_text(*env, "ZORV_RENTAL") : std::nullopt;
    if (rental != "zorv-salad-" + *tag) continue;
    const Json* status = member_path(item, {"current_state", "status"});
    if (status && status->is_string()) {
      const std::string& word = status->get_ref<const std::string&>();
      if (word == "failed" || word == "succeeded" || word == "stopped") {
        out.ended.push_back(*name);
        continue;
      }
    }
    SaladGroup g;
    g.own_usd_hour = price_within(json_get(*env, "ZORV_PRICE_USD_HOUR"));
    g.name = *name;
    g.worker = *tag;
    const Json* classes = member_path(item, {"container", "resources", "gpu_classes"});
    if (classes && classes->is_array() && !classes->empty())
      g.class_id = class_id_of(&(*classes)[0]);
    // Salad keeps the priority at the top of the group; older answers had it in the container.
    const Json* top = json_get(item, "priority");
    g.priority =
        priority_word(top && !top->is_null() ? top : member_path(item, {"container", "priority"}));
    g.miner = miner_text(json_get(*env, "ZORV_MINER"));
    g.state_word = state_word_of(status);
    g.created_at = time_of(json_get(item, "create_time")).value_or(0);
    out.groups.push_back(std::move(g));
  }
  return out;
}

std::optional<SaladInstance> read_running_instance(const Json& answer) {
  const Json* instances = json_get(answer, "instances");
  if (!instances || !instances->is_array()) return std::nullopt;
  size_t seen = 0;
  for (const Json& instance : *instances) {
    if (seen++ == kInstancesRead) break;
    if (json_text(instance, "state") != "running") continue;
    SaladInstance out{.running = true};
    if (std::optional<std::string> id = json_text(instance, "machine_id");
        id && !id->empty() && id->size() <= 64 &&
        std::all_of(id->begin(), id->end(), [](char c) { return ascii_alnum(c) || c == '-'; }))
      out.machine_id = *id;
    out.updated_at = time_of(json_get(instance, "update_time"));
    return out;
  }
  return SaladInstance{};
}

std::optional<std::vector<SaladGpuClass>> read_salad_gpu_classes(const Json& answer) {
  const Json* items = json_get(answer, "items");
  if (!items || !items->is_array()) return std::nullopt;
  std::vector<SaladGpuClass> out;
  size_t seen = 0;
  for (const Json& item : *items) {
    if (seen++ == kItemsRead) break;
    if (std::optional<SaladGpuClass> c = read_gpu_class(item)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<SaladGroup> merge_group_lists(std::vector<SaladGroup> fresh,
                                          const std::vector<SaladGroup>& held) {
  for (SaladGroup& g : fresh) {
    const auto old = std::find_if(held.begin(), held.end(),
                                  [&](const SaladGroup& h) { return h.name == g.name; });
    if (old == held.end()) continue;
    g.hashrate = old->hashrate;
    g.ready_since = old->ready_since;
    g.below_even_since = old->below_even_since;
    g.xmr_hashrate = old->xmr_hashrate;
    g.xmr_usd_day = old->xmr_usd_day;
    g.real_pay = old->real_pay;
    g.charged_usd = old->charged_usd;
    g.credited_usd = old->credited_usd;
    g.pay_fails = old->pay_fails;
    g.measured_noted = old->measured_noted;
    g.had_hash = old->had_hash;
    const bool was_ready = old->status == "ready";
    std::optional<std::string> set;
    if (was_ready && g.instances_read) {
      if (g.status != "ready")
        set = "Salad interrupted it: its machine stopped running it";
      else if (!old->machine_id.empty() && old->machine_id != g.machine_id)
        set = "Salad moved it to another machine (interrupted)";
    }
    if (set)
      g.note = std::move(set);
    else if (!g.note)
      g.note = old->note;
    if (!g.instances_read && was_ready) {
      // A failed instance read does not make a running group look stopped.
      g.status = old->status;
      g.machine_id = old->machine_id;
      g.billing_since = old->billing_since;
    }
  }
  return fresh;
}

}  // namespace zorv
