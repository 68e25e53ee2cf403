/*
 * Keeps the registrations in a list linked through the entries themselves, so linking one
 * allocates no node. One mutex guards the links.
 */
#include "HalvoroWindows/ModuleRegistration.h"

#include <mutex>
#include <vector>

namespace HalvoroWindows {
namespace {

// Both variables are constant-initialized, so registrations made during the static initialization
// of other source files find them ready.
std::mutex listMutex;
ModuleRegistration* head = nullptr;

}  // namespace

ModuleRegistration::ModuleRegistration(std::u16string name, reactnative::ReactModuleProvider provider)
    : name_(std::move(name)), provider_(std::move(provider)) {
  std::lock_guard lock(listMutex);
  // The pointer to a link, head or some next_, makes appending to an empty list the same step.
  ModuleRegistration** link = &head;
  while (*link) link = &(*link)->next_;
  *link = this;
}

ModuleRegistration::~ModuleRegistration() {
  std::lock_guard lock(listMutex);
  for (ModuleRegistration** link = &head; *link; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      break;
    }
  }
}

void ModuleRegistration::ForEach(const std::function<void(const ModuleRegistration&)>& visit) {
  // Visiting a copy without the lock lets visit make a registration without deadlock; it is not
  // seen in this pass. The copied pointers hold only while their registrations live.
  std::vector<const ModuleRegistration*> entries;
  {
    std::lock_guard lock(listMutex);
    for (const ModuleRegistration* entry = head; entry; entry = entry->next_) entries.push_back(entry);
  }
  for (const auto* entry : entries) visit(*entry);
}

}  // namespace HalvoroWindows
