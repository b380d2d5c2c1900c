#include "store_transport/waiter.h"

#include <vector>

namespace store_transport::detail {

namespace {

// Asio shuts a context's services down before it destroys what is still queued on it.
class PendingWaitersService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PendingWaitersService(asio::execution_context& ctx)
      : service(ctx), list(std::make_shared<PendingWaiters>()) {}
  void shutdown() override { list->shutdown(); }
  const std::shared_ptr<PendingWaiters> list;
};

}  // namespace

std::shared_ptr<PendingWaiters> PendingWaiters::of(asio::execution_context& ctx) {
  return asio::use_service<PendingWaitersService>(ctx).list;
}

void PendingWaiters::add(WaiterBase* w) {
  std::lock_guard l(mu_);
  if (shut_ || w->listed_) return;
  w->listed_ = true;
  w->prev_ = nullptr;
  w->next_ = head_;
  if (head_) head_->prev_ = w;
  head_ = w;
}

void PendingWaiters::remove(WaiterBase* w) {
  std::lock_guard l(mu_);
  if (!w->listed_) return;
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
  w->listed_ = false;
}

void PendingWaiters::shutdown() {
  std::vector<std::shared_ptr<WaiterBase>> left;
  {
    std::lock_guard l(mu_);
    shut_ = true;
    for (WaiterBase* w = head_; w;) {
      WaiterBase* next = w->next_;
      w->prev_ = w->next_ = nullptr;
      w->listed_ = false;
      // One whose last owner has just gone is being destroyed: nothing to abandon.
      if (auto keep = w->self_.lock()) left.push_back(std::move(keep));
      w = next;
    }
    head_ = nullptr;
  }
  // Destroying a handler may free other waiters, which take the lock to leave.
  for (auto& w : left) w->abandon();
}

}  // namespace store_transport::detail
