/*
 * Backs every token with one atomic counter, so counted objects may be made and destroyed on
 * different threads without a lock.
 */
#include "Vellicor/module/ObjectCount.h"

namespace Vellicor {

namespace {
std::atomic<std::int64_t> liveObjects{0};
}  // namespace

std::int64_t LiveObjectCount() noexcept { return liveObjects.load(); }

ObjectCountToken::ObjectCountToken() noexcept { liveObjects.fetch_add(1); }
ObjectCountToken::ObjectCountToken(const ObjectCountToken&) noexcept { liveObjects.fetch_add(1); }
ObjectCountToken::~ObjectCountToken() { liveObjects.fetch_sub(1); }

}  // namespace Vellicor
