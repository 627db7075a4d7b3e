#include "platform/path_rules.hpp"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

TEST(PathRules, SplitPathList) {
    using V = std::vector<std::string>;
    const auto& w = windows_path_rules();
    const auto& p = posix_path_rules();
    EXPECT_EQ(split_path_list(w, "C:\\a;\"D:\\b;c\";;E:\\\"d\""), (V{"C:\\a", "D:\\b;c", "", "E:\\d"}));
    EXPECT_EQ(split_path_list(w, ""), (V{""}));
    EXPECT_EQ(split_path_list(p, "/a::/b;c"), (V{"/a", "", "/b;c"}));
    EXPECT_EQ(split_path_list(p, ""), (V{""}));
}

TEST(PathRules, JoinPathList) {
    std::string error;
    EXPECT_EQ(join_path_list(windows_path_rules(), {"C:\\a", "D:\\b;c", ""}, error), "C:\\a;\"D:\\b;c\";");
    EXPECT_FALSE(join_path_list(windows_path_rules(), {"C:\\a", "x\"y"}, error));
    EXPECT_EQ(error, "path segment contains `\"`");
    EXPECT_EQ(join_path_list(posix_path_rules(), {"/a", "/b;c"}, error), "/a:/b;c");
    EXPECT_FALSE(join_path_list(posix_path_rules(), {"/a", "/b:c"}, error));
    EXPECT_EQ(error, "path segment contains separator `:`");
}

TEST(PathRules, ExtendedLengthPrefix) {
    const auto& w = windows_path_rules();
    EXPECT_EQ(normalize_resource_dir(w, "\\\\?\\C:\\Apps\\X"), "C:\\Apps\\X");
    EXPECT_EQ(normalize_resource_dir(w, "\\\\?\\UNC\\server\\share\\X"), "\\\\?\\UNC\\server\\share\\X");
    EXPECT_EQ(normalize_resource_dir(w, "\\\\?\\C"), "\\\\?\\C");
    EXPECT_EQ(normalize_resource_dir(w, "C:\\Apps"), "C:\\Apps");
    EXPECT_EQ(normalize_resource_dir(posix_path_rules(), "\\\\?\\C:\\x"), "\\\\?\\C:\\x");
}

}  // namespace
}  // namespace vantrel::platform
