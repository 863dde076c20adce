#include "base/async/serial_work_queue.h"

#include <QThread>

namespace nuvrel {

SerialWorkQueue::SerialWorkQueue(QString name) : name_(std::move(name)) {
  thread_.reset(QThread::create([this] { work(); }));
  thread_->setObjectName(name_);
  thread_->start();
}

SerialWorkQueue::~SerialWorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_->wait();
}

void SerialWorkQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialWorkQueue::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything queued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace nuvrel
