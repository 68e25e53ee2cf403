#include "platform/linux/KillSwitch.h"

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/linux/TunnelRoutingPlan.h"

namespace platform::vpn {

using halvoro::linuxnet::NetlinkSocket;
using halvoro::linuxnet::IpPrefix;
using halvoro::linuxnet::RuleSpec;
using halvoro::linuxnet::RuleAction;
using halvoro::linuxnet::AddRule;
using halvoro::linuxnet::DeleteRule;
using halvoro::linuxnet::DeleteRulesInPriorityRange;

using halvoro::linuxnet::Describe;

namespace {

constexpr std::uint32_t kMainTable = 254;

}  // namespace

std::vector<RuleSpec> BuildKillSwitchRules(const IpPrefix& routed, std::uint16_t transportPort) {
  // A zero length means the default route and gives six rules, 5450 to 5455. A narrower prefix
  // gives three, with the refusal at 5452, because priorities are handed out without gaps.
  const bool everything = routed.length == 0;
  std::vector<RuleSpec> rules;
  std::uint32_t priority = kKillSwitchFirstPriority;
  // The returned reference points into the vector and the next call may move it, so finish one
  // rule before asking for another.
  auto next = [&rules, &priority](bool ipv6, RuleAction action) -> RuleSpec& {
    RuleSpec& rule = rules.emplace_back();
    rule.ipv6 = ipv6;
    rule.priority = priority++;
    rule.action = action;
    if (action == RuleAction::Lookup) rule.table = kMainTable;
    return rule;
  };
  RuleSpec& marked = next(false, RuleAction::Lookup);
  marked.mark = kTransportFirewallMark;
  marked.markMask = kTransportFirewallMarkMask;
  next(false, RuleAction::Lookup).udpSourcePort = transportPort;
  if (everything) next(false, RuleAction::Lookup).suppressPrefixLength = 0;
  RuleSpec& refuse = next(false, RuleAction::Unreachable);
  if (!everything) refuse.destination = routed;
  if (everything) {
    next(true, RuleAction::Lookup).suppressPrefixLength = 0;
    next(true, RuleAction::Unreachable);
  }
  return rules;
}

KillSwitch::KillSwitch(const IpPrefix& routed, std::uint16_t transportPort) {
  const std::vector<RuleSpec> rules = BuildKillSwitchRules(routed, transportPort);
  NetlinkSocket netlink;
  // Sweeping has to come before adding, since the new rules use the same priority range.
  if (std::size_t removed = DeleteRulesInPriorityRange(netlink, kKillSwitchFirstPriority, kKillSwitchLastPriority)) {
    OutputDebugStringUtf8("Kill switch: removed " + std::to_string(removed) + " leftover policy rules\n");
  }
  try {
    for (const auto& rule : rules) {
      AddRule(netlink, rule);
      undo_.Add("deleting policy rule " + Describe(rule), [rule] {
        // Opens its own socket, because the constructor's is closed by the time Release runs this.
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

}  // namespace platform::vpn
