#pragma once

#include <QUrl>
#include <vector>

#include "host/platform/desktop/url_opener.h"

namespace nuvrel::host {

// Records every URL and answers with a scripted Bool, for tests.
class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url, Completion completion) override {
    opened_.push_back(url);
    completion(answer_);
  }
  void setAnswer(bool answer) { answer_ = answer; }
  const std::vector<QUrl>& opened() const { return opened_; }

 private:
  bool answer_ = true;
  std::vector<QUrl> opened_;
};

}  // namespace nuvrel::host
