/*
 * Keeps one process-wide pair of host callbacks. A HostLockReleased gives up the host lock through
 * let_go while it lives, then hands any non-null pointer from let_go to take_back when destroyed.
 */
#include "quillmar_core/host_lock.hpp"

#include <atomic>

namespace quillmar {
namespace {

std::atomic<void* (*)() noexcept> g_let_go{nullptr};
std::atomic<void (*)(void*) noexcept> g_take_back{nullptr};

}  // namespace

void set_host_lock(HostLock lock) noexcept {
  g_take_back.store(lock.take_back);
  g_let_go.store(lock.let_go);
}

HostLockReleased::HostLockReleased() noexcept {
  if (auto let_go = g_let_go.load()) released_ = let_go();
}

HostLockReleased::~HostLockReleased() {
  if (released_ != nullptr) g_take_back.load()(released_);
}

}  // namespace quillmar
