/*
 * Turns a counter snapshot into a JSON object by expanding the shared list, each field name
 * stringized as its key.
 */
#include "server/ServerCounters.h"

#include <nlohmann/json.hpp>

namespace halvoro::server {

nlohmann::json CountersJson(const ServerCounters& counters) {
  nlohmann::json json = nlohmann::json::object();
#define HALVORO_COUNTER_JSON(name) json[#name] = counters.name;
  HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_JSON)
#undef HALVORO_COUNTER_JSON
  return json;
}

}  // namespace halvoro::server
