#pragma once
// The timer behind the held-input retry hook (common/held_input.hpp): when the process is
// past its limit on held input and the only holders it could shed were still taking their
// input, it looks again once the first of them could be idle. Nothing else might: past the
// limit every holder waits, and no more input comes to set off a round.

#include <asio/any_io_executor.hpp>
#include <memory>

namespace velmor::server {

class ShedRetry {
  public:
    // `executor`: where the accept loop runs; the timer waits there.
    explicit ShedRetry(asio::any_io_executor executor);
    ShedRetry(const ShedRetry&) = delete;
    ShedRetry& operator=(const ShedRetry&) = delete;
    ~ShedRetry();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace velmor::server
