/*
 * Checks that the running program's path is absolute and executable, and that its directory and
 * name join up to it again.
 */
#include "platform/linux/executable_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnovelle::platform {
namespace {

TEST(ExecutablePath, IsTheFullPathOfThisTestProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_TRUE(path.ends_with("/platform_executable_path_test")) << path;
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
  EXPECT_EQ(ExeDir() + "platform_executable_path_test", path);
}

// The cut falls just after the last '/': "/tarnovelle" gives "/", and a bare name gives an empty
// string.
TEST(ExecutablePath, DirectoryKeepsItsLastSeparator) {
  EXPECT_EQ(DirectoryWithSeparator("/opt/tarnovelle/bin/tarnovelle"), "/opt/tarnovelle/bin/");
  EXPECT_EQ(DirectoryWithSeparator("/tarnovelle"), "/");
  EXPECT_EQ(DirectoryWithSeparator("/opt/dir/"), "/opt/dir/");
  EXPECT_EQ(DirectoryWithSeparator("tarnovelle"), "");
}

}  // namespace
}  // namespace tarnovelle::platform
