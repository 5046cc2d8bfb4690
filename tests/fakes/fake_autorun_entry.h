// A scripted autorun list and window order that log what they are asked:
//   AutorunWrite(Tarnovelle,/opt/tarnovelle)   AutorunDelete(Tarnovelle)   AlwaysOnTop(1)
// The autorun fake keeps its entries, so a test can see what is left in the list.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "call_log.h"
#include "platform/autorun_entry.h"
#include "platform/window_order.h"

namespace tarnovelle::fakes {

class FakeAutorunEntry : public platform::AutorunEntry {
 public:
  FakeAutorunEntry() : log_(&own_log_) {}
  explicit FakeAutorunEntry(CallLog& shared_log) : log_(&shared_log) {}

  // kNoList: the list is missing and nothing changes; kWriteFailed: writes fail, deletes work;
  // kDeleteFailed: deletes fail, writes work.
  void set_result(Result result) { result_ = result; }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  void Put(const std::string& name, const std::string& path) { entries_[name] = path; }
  CallLog& log() { return *log_; }

  Result Write(std::string_view value_name, std::string_view executable_path) override {
    log_->Add("AutorunWrite(" + std::string(value_name) + "," + std::string(executable_path) + ")");
    if (result_ != Result::kDone && result_ != Result::kDeleteFailed) return result_;
    entries_[std::string(value_name)] = std::string(executable_path);
    return Result::kDone;
  }
  Result Delete(std::string_view value_name) override {
    log_->Add("AutorunDelete(" + std::string(value_name) + ")");
    if (result_ == Result::kNoList || result_ == Result::kDeleteFailed) return result_;
    entries_.erase(std::string(value_name));
    return Result::kDone;
  }

 private:
  CallLog own_log_;
  CallLog* log_;
  Result result_ = Result::kDone;
  std::map<std::string, std::string> entries_;
};

class FakeWindowOrder : public platform::WindowOrder {
 public:
  FakeWindowOrder() : log_(&own_log_) {}
  explicit FakeWindowOrder(CallLog& shared_log) : log_(&shared_log) {}

  bool on_top() const { return on_top_; }
  CallLog& log() { return *log_; }

  void SetAlwaysOnTop(bool on_top) override {
    log_->Add(on_top ? "AlwaysOnTop(1)" : "AlwaysOnTop(0)");
    on_top_ = on_top;
  }

 private:
  CallLog own_log_;
  CallLog* log_;
  bool on_top_ = false;
};

}  // namespace tarnovelle::fakes
