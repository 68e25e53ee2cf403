#include "platform/linux/KillSwitch.h"

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunnelRoutingPlan.h"

namespace platform::linuxnet {
namespace {

constexpr std::uint32_t kMainTable = 254;

}  // namespace

std::vector<RuleSpec> BuildKillSwitchRules(const IpPrefix& routed, std::uint16_t transportPort) {
  const bool everything = routed.length == 0;
  std::vector<RuleSpec> rules;
  std::uint32_t priority = kKillSwitchFirstPriority;
  RuleSpec marked{.priority = priority++, .table = kMainTable, .mark = kTransportFirewallMark,
                  .markMask = kTransportFirewallMarkMask};
  rules.push_back(marked);
  rules.push_back(RuleSpec{.priority = priority++, .table = kMainTable, .udpSourcePort = transportPort});
  if (everything) rules.push_back(RuleSpec{.priority = priority++, .table = kMainTable, .suppressPrefixLength = 0});
  RuleSpec refuse{.priority = priority++, .action = RuleAction::Unreachable};
  if (!everything) refuse.destination = routed;
  rules.push_back(refuse);
  if (everything) {
    rules.push_back(RuleSpec{.ipv6 = true, .priority = priority++, .table = kMainTable, .suppressPrefixLength = 0});
    rules.push_back(RuleSpec{.ipv6 = true, .priority = priority++, .action = RuleAction::Unreachable});
  }
  return rules;
}

KillSwitch::KillSwitch(const IpPrefix& routed, std::uint16_t transportPort) {
  const std::vector<RuleSpec> rules = BuildKillSwitchRules(routed, transportPort);
  NetlinkSocket netlink;
  if (std::size_t removed = DeleteRulesInPriorityRange(netlink, kKillSwitchFirstPriority, kKillSwitchLastPriority)) {
    OutputDebugStringUtf8("Kill switch: removed " + std::to_string(removed) + " leftover policy rules\n");
  }
  try {
    for (const auto& rule : rules) {
      AddRule(netlink, rule);
      undo_.Add("deleting policy rule " + Describe(rule), [rule] {
        NetlinkSocket socket;
        DeleteRule(socket, rule);
      });
    }
  } catch (const PlatformError& error) {
    const std::string undoFailures = undo_.RunAll();
    if (undoFailures.empty()) throw;
    throw PlatformError(error.code(), error.messageUtf8() + " (undoing what was set up failed too: " + undoFailures + ")");
  }
}

KillSwitch::~KillSwitch() {
  const std::string failures = Release();
  if (!failures.empty()) OutputDebugStringUtf8("Kill switch: removing it failed: " + failures + "\n");
}

std::string KillSwitch::Release() { return undo_.RunAll(); }

}  // namespace platform::linuxnet
