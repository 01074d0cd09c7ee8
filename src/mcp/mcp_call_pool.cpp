#include "mcp/mcp_call_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quelby::mcp {

struct McpCallPool::Shared {
  struct Task {
    std::uint64_t seq = 0;
    std::function<void()> fn;
  };
  std::array<std::size_t, kMcpLaneCount> limits{};
  std::mutex mu;
  std::condition_variable_any cv;
  std::array<std::deque<Task>, kMcpLaneCount> queued;
  std::array<std::size_t, kMcpLaneCount> running{};
  std::uint64_t next_seq = 0;
  bool stopped = false;

  // The lane whose first task came first among the lanes with room.
  std::optional<std::size_t> ready_lane() const {
    std::optional<std::size_t> best;
    for (std::size_t l = 0; l < kMcpLaneCount; ++l) {
      if (queued[l].empty() || running[l] >= limits[l]) continue;
      if (!best || queued[l].front().seq < queued[*best].front().seq) best = l;
    }
    return best;
  }

  void loop(std::stop_token st) {
    std::unique_lock lock(mu);
    for (;;) {
      std::optional<std::size_t> lane;
      cv.wait(lock, st, [&] { return stopped || (lane = ready_lane()).has_value(); });
      if (stopped || st.stop_requested()) return;
      Task task = std::move(queued[*lane].front());
      queued[*lane].pop_front();
      ++running[*lane];
      // One wake at a time: a thread that takes a task wakes the next only
      // while another task can start, so an idle pool is not stampeded.
      if (ready_lane()) cv.notify_one();
      lock.unlock();
      task.fn();
      task.fn = nullptr;  // what it holds goes before the next task starts
      lock.lock();
      --running[*lane];
      // The lane has room again: this thread, back at the top, takes its
      // next task itself unless an older one of another lane comes first.
      if (ready_lane()) cv.notify_one();
    }
  }
};

McpCallPool::McpCallPool(McpCallPoolOptions options)
    : shared_(std::make_shared<Shared>()), reads_in_place_limit_(options.reads_in_place) {
  shared_->limits = options.lane_limits;
  for (auto& limit : shared_->limits) limit = std::clamp<std::size_t>(limit, 1, std::max<std::size_t>(options.threads, 1));
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    workers_.emplace_back(options.name + "-" + std::to_string(i),
                          [shared = shared_](std::stop_token st) { shared->loop(st); });
}

McpCallPool::~McpCallPool() { stop(std::chrono::milliseconds(2000)); }

bool McpCallPool::submit(McpLane lane, std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return false;
    shared_->queued[static_cast<std::size_t>(lane)].push_back({shared_->next_seq++, std::move(task)});
  }
  shared_->cv.notify_one();
  return true;
}

McpCallPool::InPlace McpCallPool::in_place(McpLane lane) {
  if (lane != McpLane::Read) return InPlace();
  if (reads_in_place_.fetch_add(1) < reads_in_place_limit_) return InPlace(this);
  reads_in_place_.fetch_sub(1);
  return InPlace();
}

bool McpCallPool::run(McpLane lane, std::function<void()> task) {
  auto here = in_place(lane);
  if (!here) return submit(lane, std::move(task));
  task();
  return true;
}

void McpCallPool::stop(std::chrono::milliseconds deadline) {
  std::array<std::deque<Shared::Task>, kMcpLaneCount> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    dropped.swap(shared_->queued);
  }
  shared_->cv.notify_all();
  // Dropped outside the lock: a task's captures may answer its request.
  for (auto& lane : dropped) lane.clear();
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& w : workers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    w.stop_and_join(std::max(left, std::chrono::milliseconds(0)));
  }
  workers_.clear();
}

}  // namespace quelby::mcp
