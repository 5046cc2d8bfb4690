// The quenlarbix.conf that the package ships: every key there, commented out at its true default,
// so that removing a "#" changes nothing until the value is edited.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quenlarbix/shaping/proxy_settings.h"

namespace quenlarbix::shaping {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(std::string(TARNOVELLE_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every key of the key tables in docs/quenlarbix.md: rows "| `key` | default | ... |".
std::set<std::string> DocumentedKeys() {
  std::set<std::string> keys;
  const std::string doc = Read("docs/quenlarbix.md");
  // The metrics' table has the same form; its names are no keys.
  const std::regex row("^\\| `(?!quenlarbix_)([a-z_]+)` \\|", std::regex::multiline);
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), row); it != std::sregex_iterator();
       ++it) {
    keys.insert((*it)[1]);
  }
  return keys;
}

TEST(SampleSettings, EveryKeyIsThereCommentedOutAtItsDefault) {
  const std::string sample = Read("packaging/quenlarbix.conf");
  ASSERT_FALSE(sample.empty());
  std::vector<std::string> problems;
  EXPECT_EQ(ParseProxySettings(sample, &problems), ProxySettings{});
  EXPECT_TRUE(problems.empty());

  const std::string uncommented =
      std::regex_replace(sample, std::regex("^#([a-z_]+ =)", std::regex::multiline), "$1");
  EXPECT_EQ(ParseProxySettings(uncommented, &problems), ProxySettings{});
  for (const auto& problem : problems) ADD_FAILURE() << problem;

  const std::string man = Read("packaging/man/quenlarbix.conf.5");
  const std::set<std::string> keys = DocumentedKeys();
  EXPECT_GE(keys.size(), 16u);
  for (const std::string& key : keys) {
    EXPECT_NE(uncommented.find("\n" + key + " ="), std::string::npos)
        << key << " is not in the sample";
    EXPECT_NE(man.find(".BR " + key + " \" ("), std::string::npos) << key << " is not in the manual";
  }
}

}  // namespace
}  // namespace quenlarbix::shaping
