#include "base/async/serial_work_queue.h"

#include <pthread.h>

#include <QByteArray>
#include <QThread>

namespace nuvrel {

SerialWorkQueue::SerialWorkQueue(QString name)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
  // A plain thread rather than a QThread: its join is visible to race detectors and it can be
  // detached when a job destroys the queue. Qt still sees the worker under the queue's name.
  thread_ = std::thread([shared = shared_, name = name_] {
    QThread::currentThread()->setObjectName(name);
    // The kernel keeps at most 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), name.toUtf8().left(15).constData());
    work(*shared);
  });
}

SerialWorkQueue::~SerialWorkQueue() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A job dropped the last owner: the worker cannot join itself, so it runs what is left on
    // its own; it holds only the shared part, never this object.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialWorkQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

void SerialWorkQueue::work(Shared& shared) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(shared.mutex);
      shared.wake.wait(lock, [&shared] { return shared.stopping || !shared.jobs.empty(); });
      if (shared.jobs.empty()) return;  // stopping, and everything queued has run
      job = std::move(shared.jobs.front());
      shared.jobs.pop_front();
    }
    job();
  }
}

}  // namespace nuvrel
