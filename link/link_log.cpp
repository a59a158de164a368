/*
 * Holds the process-wide logger in an atomic pointer; the release store and acquire load publish
 * the logger's setup to other threads.
 */
#include "link/link_log.h"

#include <atomic>

namespace ondix {

namespace {
std::atomic<LinkLogger*> current{nullptr};
}

void SetLinkLogger(LinkLogger* logger) { current.store(logger, std::memory_order_release); }

LinkLogger* ActiveLinkLogger() {
  LinkLogger* logger = current.load(std::memory_order_acquire);
  return logger != nullptr && logger->Enabled() ? logger : nullptr;
}

}  // namespace ondix
