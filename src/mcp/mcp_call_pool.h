#pragma once
// The small fixed pool the MCP server runs tool calls on, so that an agent
// may have several requests in flight: a ping or a read is answered while an
// enhancement waits for its model. Each call waits in its tool's lane; a
// lane runs at most its limit of calls at once, and its calls start in the
// order they were handed over (a lane of one keeps their order whole).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/worker.h"
#include "mcp/mcp_tools.h"

namespace quelby::mcp {

struct McpCallPoolOptions {
  std::size_t threads = 6;
  // At most this many calls of a lane at once, by McpLane.
  std::array<std::size_t, kMcpLaneCount> lane_limits = {6, 2, 1, 1};
  // Reads that may run at once on the threads that hand them over (the
  // server's I/O threads: one of its two stays free for everything else).
  std::size_t reads_in_place = 1;
  std::string name = "mcp-tool";  // thread names: name-0, name-1, ...
};

class McpCallPool {
public:
  explicit McpCallPool(McpCallPoolOptions options = {});
  ~McpCallPool();  // stop(2 s)
  McpCallPool(const McpCallPool&) = delete;
  McpCallPool& operator=(const McpCallPool&) = delete;

  // Queues `task` in `lane`. false once the pool stops: the task never runs.
  bool submit(McpLane lane, std::function<void()> task);
  // A place to run a read here and now (no hand-over to a pool thread and
  // back), held while it lives; empty once reads_in_place run so, and for
  // the other lanes.
  class InPlace {
  public:
    explicit InPlace(McpCallPool* pool = nullptr) : pool_(pool) {}
    InPlace(InPlace&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    InPlace& operator=(InPlace&&) = delete;
    ~InPlace() {
      if (pool_) pool_->reads_in_place_.fetch_sub(1);
    }
    explicit operator bool() const { return pool_ != nullptr; }

  private:
    McpCallPool* pool_;
  };
  InPlace in_place(McpLane lane);
  // In place when in_place allows it, else as submit.
  bool run(McpLane lane, std::function<void()> task);

  // Drops what has not started and waits up to `deadline` for the calls
  // that run; a call that runs on is left to the reaper. Idempotent.
  void stop(std::chrono::milliseconds deadline);

  struct Shared;  // inside mcp_call_pool.cpp

private:
  std::shared_ptr<Shared> shared_;
  std::vector<core::Worker> workers_;
  std::size_t reads_in_place_limit_ = 0;
  std::atomic<std::size_t> reads_in_place_{0};
};

}  // namespace quelby::mcp
