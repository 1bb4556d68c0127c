#include "status_stream_reactor.h"

#include <mutex>

#include "call_worker.h"
#include "convert.h"

namespace korvald::rpc {
namespace {

// The queue wakes the stream from the manager's thread and may do so after
// the stream ended (the manager offers events to a copy of its list), so
// the wake-up reaches the reactor through this, cleared when it is done.
struct Feed {
  std::mutex mu;
  class StatusStream* stream = nullptr;
};

class StatusStream final : public grpc::ServerWriteReactor<StatusUpdate> {
 public:
  StatusStream(grpc::CallbackServerContext* ctx, std::shared_ptr<TunnelManager> tunnelMgr, StatusStreams& streams)
      : ctx_(ctx), tunnelMgr_(std::move(tunnelMgr)), streams_(streams) {
    feed_->stream = this;
    queue_ = std::make_shared<tunnel::EventQueue>(kStatusStreamRoom, [feed = feed_] {
      std::lock_guard lock(feed->mu);
      if (feed->stream) feed->stream->nextLocked();
    });
  }

  void begin() {
    if (!streams_.open(queue_)) {
      std::lock_guard lock(feed_->mu);
      endLocked({grpc::StatusCode::UNAVAILABLE, "service is stopping"});
      return;
    }
    subscribed_ = true;
    tunnelMgr_->Subscribe(queue_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(feed_->mu);
    writing_ = false;
    if (!ok) {
      endLocked(ctx_->IsCancelled() ? endedByClient(*ctx_)
                                    : grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send status update"));
      return;
    }
    nextLocked();
  }

  void OnCancel() override {
    std::lock_guard lock(feed_->mu);
    endLocked(endedByClient(*ctx_));
  }

  void OnDone() override {
    {
      std::lock_guard lock(feed_->mu);
      feed_->stream = nullptr;
    }
    if (subscribed_) {
      tunnelMgr_->Unsubscribe(queue_);
      streams_.close(queue_);
    }
    delete this;
  }

  // Writes the next event, or ends the stream once its queue was closed.
  void nextLocked() {
    if (writing_ || ended_) return;
    if (std::optional<tunnel::StatusEvent> event = queue_->Pop(std::chrono::milliseconds(0))) {
      update_ = statusUpdateFrom(*event);
      writing_ = true;
      StartWrite(&update_);
    } else if (queue_->Closed()) {
      endLocked({grpc::StatusCode::UNAVAILABLE, "service is stopping"});
    }
  }

 private:
  void endLocked(grpc::Status status) {
    if (ended_) return;
    ended_ = true;
    Finish(std::move(status));
  }

  grpc::CallbackServerContext* const ctx_;
  const std::shared_ptr<TunnelManager> tunnelMgr_;
  StatusStreams& streams_;
  const std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  std::shared_ptr<tunnel::EventQueue> queue_;
  bool subscribed_ = false;
  // Under feed_->mu.
  bool writing_ = false;
  bool ended_ = false;
  StatusUpdate update_;
};

}  // namespace

grpc::ServerWriteReactor<StatusUpdate>* statusStream(grpc::CallbackServerContext* ctx,
                                                     std::shared_ptr<TunnelManager> tunnelMgr,
                                                     StatusStreams& streams) {
  auto* stream = new StatusStream(ctx, std::move(tunnelMgr), streams);
  stream->begin();
  return stream;
}

}  // namespace korvald::rpc
