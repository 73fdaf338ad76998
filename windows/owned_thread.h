// Work that may block on the sound system (listing devices, a calibration
// that plays and records) run on a thread of its own, its result handed to
// its owner on the owner's thread by a queued call, and only while the owner
// is there. The owner never waits for it, but for a bounded moment at its
// end (leave()): a sound server that hangs may hold the work far longer, and
// the thread is then left to end by itself, its result let go.
//
// One at a time: start() refuses while a run is under way. Everything here is
// called on the owner's thread; the work runs on the thread it is given.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lumetta {

class OwnedThread {
 public:
  explicit OwnedThread(QObject* owner) : meeting_(std::make_shared<Meeting>()) { meeting_->owner = owner; }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs `work()` on a thread of its own and calls `deliver(result)` on the
  // owner's thread with what it returned. False, and nothing started, while
  // a run is under way.
  template <class Work, class Deliver>
  bool start(Work work, Deliver deliver) {
    {
      std::lock_guard lock(meeting_->mutex);
      if (meeting_->running) return false;
      meeting_->running = true;
    }
    std::thread([meeting = meeting_, work = std::move(work), deliver = std::move(deliver)]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      std::lock_guard lock(meeting->mutex);
      meeting->running = false;
      // Queued to the owner: a call still waiting when the owner goes goes with it.
      if (QObject* owner = meeting->owner) {
        QMetaObject::invokeMethod(owner, [deliver = std::move(deliver), result] { deliver(std::move(*result)); },
                                  Qt::QueuedConnection);
      }
      meeting->done.notify_all();
    }).detach();
    return true;
  }

  bool running() const {
    std::lock_guard lock(meeting_->mutex);
    return meeting_->running;
  }
  // Until no run is under way (tests; its result is then queued to the owner).
  void wait() {
    std::unique_lock lock(meeting_->mutex);
    meeting_->done.wait(lock, [this] { return !meeting_->running; });
  }
  // The owner goes: nothing more reaches it, and a run under way is waited
  // for at most `limit`.
  void leave(std::chrono::milliseconds limit) {
    std::unique_lock lock(meeting_->mutex);
    meeting_->owner = nullptr;
    meeting_->done.wait_for(lock, limit, [this] { return !meeting_->running; });
  }

 private:
  // Shared with the thread, which may outlive the owner.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable done;
    QObject* owner = nullptr;
    bool running = false;
  };
  std::shared_ptr<Meeting> meeting_;
};

}  // namespace lumetta
