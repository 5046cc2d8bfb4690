// Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4, one JSON message
// per NUL): opens a page, evaluates script in it, takes a screenshot. Small enough to need no
// client library, and it reads the page exactly as a browser drew it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlarbix::admin::testing {

class ChromiumPage {
 public:
  // The browser's program, or empty when none is installed.
  static std::string Program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      const std::string path = std::string(dir) + "/chromium";
      if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
  }

  ChromiumPage(const std::string& url, const std::filesystem::path& profile) : profile_(profile) {
    std::filesystem::create_directories(profile_);
    int to_browser[2];
    int from_browser[2];
    if (pipe(to_browser) != 0 || pipe(from_browser) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {Program(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.string(),
                                     "--remote-debugging-pipe",
                                     "--window-size=1100,1000",
                                     "--hide-scrollbars",
                                     "--lang=zh-CN"};
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_browser[0], 3);
      dup2(from_browser[1], 4);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      for (int fd = 5; fd < 256; ++fd) close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to_browser[0]);
    close(from_browser[1]);
    out_ = to_browser[1];
    in_ = from_browser[0];
  }

  ~ChromiumPage() {
    if (pid_ > 0) {
      try {
        Send("Browser.close", {}, false);
      } catch (...) {
      }
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100'000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    close(out_);
    close(in_);
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }

  // Attaches to the page the browser opened; false when it never showed up.
  bool Attach() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto targets = Send("Target.getTargets", {});
      for (const auto& target : targets["targetInfos"]) {
        if (target["type"] == "page") {
          const auto attached =
              Send("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
          session_ = attached["sessionId"];
          return true;
        }
      }
      usleep(100'000);
    }
    return false;
  }

  // The value of a script expression in the page (return JSON-able values).
  nlohmann::json Evaluate(const std::string& expression) {
    const auto result =
        Send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return result["result"].value("value", nlohmann::json());
  }

  // A PNG of the page as it stands.
  std::string Screenshot() {
    const auto shot = Send("Page.captureScreenshot", {{"format", "png"}});
    return Base64Decode(shot["data"].get<std::string>());
  }

 private:
  nlohmann::json Send(const std::string& method, nlohmann::json params, bool wait = true) {
    nlohmann::json message = {
        {"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session_.empty() && method.rfind("Target.", 0) != 0 && method != "Browser.close") {
      message["sessionId"] = session_;
    }
    const std::string text = message.dump() + '\0';
    if (write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("the browser's pipe is closed");
    }
    if (!wait) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto end = pending_.find('\0');
      if (end == std::string::npos) {
        pollfd p{in_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[65536];
        const ssize_t n = read(in_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("the browser went away");
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const auto reply = nlohmann::json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      if (reply.value("id", -1) != next_id_) continue;  // events and older answers
      if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
      return reply["result"];
    }
    throw std::runtime_error(method + ": no answer from the browser");
  }

  static std::string Base64Decode(const std::string& text) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::decoded_size(text.size()), '\0');
    out.resize(b64::decode(out.data(), text.data(), text.size()).first);
    return out;
  }

  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int next_id_ = 0;
  std::string pending_;
  std::string session_;
};

}  // namespace quenlarbix::admin::testing
