#include "shell/runtime_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unistd.h>

#include "platform/fs.hpp"

namespace vantrel {
namespace {

using platform::PathRules;

struct Case {
    const char* name;
    bool windows;
    std::optional<std::string> vantrel_runtime, path, home, resource_dir;
    std::set<std::string> files;
    // Expected: either an error, or program + builtin + PATH value (empty: no PATH entry).
    std::string error;
    std::string program;
    bool builtin = false;
    std::string child_path;
};

const std::string kNotFound = "没有找到内置运行时，也没有找到 vantrel 命令。请重新安装 Vantrel。";

std::vector<Case> cases() {
    const std::string wpy = "C:\\Apps\\X\\runtime\\python\\python.exe";
    const std::string wnode = "C:\\Apps\\X\\runtime\\node\\node.exe";
    return {
        // --- Windows rules ---
        {"win_builtin_next_to_program", true, std::nullopt, "C:\\bin;\"D:\\a;b\"", std::nullopt, "C:\\Apps\\X", {wpy, wnode},
         "", wpy, true, "C:\\Apps\\X\\runtime\\node;C:\\Apps\\X\\runtime\\python;C:\\bin;\"D:\\a;b\""},
        {"win_extended_prefix_with_drive_is_dropped", true, std::nullopt, std::nullopt, std::nullopt, "\\\\?\\C:\\Apps\\X",
         {wpy, wnode}, "", wpy, true, "C:\\Apps\\X\\runtime\\node;C:\\Apps\\X\\runtime\\python"},
        {"win_extended_unc_prefix_is_kept", true, std::nullopt, std::nullopt, std::nullopt, "\\\\?\\UNC\\server\\share\\X",
         {"\\\\?\\UNC\\server\\share\\X\\runtime\\python\\python.exe", "\\\\?\\UNC\\server\\share\\X\\runtime\\node\\node.exe"},
         "", "\\\\?\\UNC\\server\\share\\X\\runtime\\python\\python.exe", true,
         "\\\\?\\UNC\\server\\share\\X\\runtime\\node;\\\\?\\UNC\\server\\share\\X\\runtime\\python"},
        {"win_runtime_without_node_fails", true, std::nullopt, "C:\\tools", std::nullopt, "C:\\Apps\\X",
         {wpy, "C:\\tools\\vantrel.exe"}, "内置运行时不完整：C:\\Apps\\X\\runtime"},
        {"win_runtime_without_python_is_ignored", true, std::nullopt, "C:\\tools", std::nullopt, "C:\\Apps\\X",
         {wnode, "C:\\tools\\vantrel.exe"}, "", "C:\\tools\\vantrel.exe"},
        {"win_env_runtime_without_node_fails_despite_tool", true, "D:\\rt", "C:\\tools", std::nullopt, "C:\\Apps\\X",
         {"D:\\rt\\python\\python.exe", "C:\\tools\\vantrel.exe", wpy, wnode}, "内置运行时不完整：D:\\rt"},
        {"win_env_runtime_used_unchanged", true, "D:\\rt\\", std::nullopt, std::nullopt, std::nullopt,
         {"D:\\rt\\python\\python.exe", "D:\\rt\\node\\node.exe"}, "", "D:\\rt\\python\\python.exe", true,
         "D:\\rt\\node;D:\\rt\\python"},
        // Entries split from PATH never hold a quote; a runtime folder given from outside can.
        {"win_quote_in_runtime_folder_cannot_be_joined", true, "D:\\odd\"rt", "C:\\bin", std::nullopt, std::nullopt,
         {"D:\\odd\"rt\\python\\python.exe", "D:\\odd\"rt\\node\\node.exe"}, "path segment contains `\"`"},
        {"win_quoted_path_entry_is_searched_unquoted", true, std::nullopt, "\"C:\\a;b\";C:\\c", std::nullopt, std::nullopt,
         {"C:\\a;b\\vantrel.exe"}, "", "C:\\a;b\\vantrel.exe"},
        {"win_empty_path_entry_is_current_folder", true, std::nullopt, ";C:\\c", std::nullopt, std::nullopt,
         {"vantrel.exe", "C:\\c\\vantrel.exe"}, "", "vantrel.exe"},
        {"win_home_then_fixed_folders", true, std::nullopt, "C:\\none", "C:\\Users\\u", std::nullopt,
         {"C:\\Users\\u\\.local/bin\\vantrel.exe", "/usr/local/bin\\vantrel.exe"}, "", "C:\\Users\\u\\.local/bin\\vantrel.exe"},
        // --- POSIX rules ---
        {"posix_builtin_next_to_program", false, std::nullopt, "/usr/bin:/bin", "/home/u", "/opt/vt",
         {"/opt/vt/runtime/python/bin/python3", "/opt/vt/runtime/node/bin/node"}, "", "/opt/vt/runtime/python/bin/python3",
         true, "/opt/vt/runtime/node/bin:/opt/vt/runtime/python/bin:/usr/bin:/bin"},
        {"posix_builtin_without_shell_path", false, std::nullopt, std::nullopt, std::nullopt, "/opt/vt",
         {"/opt/vt/runtime/python/bin/python3", "/opt/vt/runtime/node/bin/node"}, "", "/opt/vt/runtime/python/bin/python3",
         true, "/opt/vt/runtime/node/bin:/opt/vt/runtime/python/bin"},
        {"posix_colon_in_runtime_folder_cannot_be_joined", false, "/r:t", "/usr/bin", std::nullopt, std::nullopt,
         {"/r:t/python/bin/python3", "/r:t/node/bin/node"}, "path segment contains separator `:`"},
        {"posix_runtime_without_node_fails", false, std::nullopt, "/usr/bin", std::nullopt, "/opt/vt",
         {"/opt/vt/runtime/python/bin/python3", "/usr/bin/vantrel"}, "内置运行时不完整：/opt/vt/runtime"},
        {"posix_env_runtime_without_node_fails_despite_tool", false, "/rt", "/usr/bin", std::nullopt, std::nullopt,
         {"/rt/python/bin/python3", "/usr/bin/vantrel"}, "内置运行时不完整：/rt"},
        {"posix_runtime_without_python_is_ignored", false, std::nullopt, "/usr/bin", std::nullopt, "/opt/vt",
         {"/opt/vt/runtime/node/bin/node", "/usr/bin/vantrel"}, "", "/usr/bin/vantrel"},
        {"posix_first_path_entry_wins", false, std::nullopt, "/a:/b", "/home/u", std::nullopt,
         {"/b/vantrel", "/home/u/.local/bin/vantrel"}, "", "/b/vantrel"},
        {"posix_home_local_bin_before_fixed_folders", false, std::nullopt, "/a", "/home/u", std::nullopt,
         {"/home/u/.local/bin/vantrel", "/opt/homebrew/bin/vantrel"}, "", "/home/u/.local/bin/vantrel"},
        {"posix_without_home", false, std::nullopt, "/a", std::nullopt, std::nullopt,
         {"/.local/bin/vantrel", ".local/bin/vantrel", "/usr/local/bin/vantrel"}, "", "/usr/local/bin/vantrel"},
        {"posix_homebrew_before_usr_local", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         {"/opt/homebrew/bin/vantrel", "/usr/local/bin/vantrel"}, "", "/opt/homebrew/bin/vantrel"},
        {"posix_nothing_found", false, std::nullopt, "/a:/b", "/home/u", "/opt/vt", {}, kNotFound},
    };
}

class Discovery : public ::testing::TestWithParam<Case> {};

TEST_P(Discovery, Resolves) {
    const Case& c = GetParam();
    DiscoveryInputs in;
    in.vantrel_runtime = c.vantrel_runtime;
    in.path = c.path;
    in.home = c.home;
    in.resource_dir = c.resource_dir;
    in.is_existing_file = [&](const std::string& p) { return c.files.count(p) > 0; };
    const PathRules& rules = c.windows ? platform::windows_path_rules() : platform::posix_path_rules();

    auto result = resolve_runner_with(rules, in, "LOG");
    if (!c.error.empty()) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    const LaunchContext& ctx = result.value();
    EXPECT_EQ(ctx.program.string(), c.program);
    EXPECT_EQ(ctx.builtin_runtime, c.builtin);
    EXPECT_EQ(ctx.log_path.string(), "LOG");

    platform::EnvPairs expected = base_child_environment();
    if (c.builtin) {
        const std::string rt = platform::parent_path(rules, platform::parent_path(rules, platform::parent_path(rules, c.program)));
        const std::string runtime = c.windows ? platform::parent_path(rules, platform::parent_path(rules, c.program)) : rt;
        expected.emplace_back("PATH", c.child_path);
        expected.emplace_back("VT_NODE", platform::join_path(rules, runtime, rules.node));
        expected.emplace_back("VANTREL_AGENTS_DIR", platform::join_path(rules, runtime, "agents"));
        expected.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
        expected.emplace_back("PYTHONNOUSERSITE", "1");
        EXPECT_EQ(ctx.leading_args, (std::vector<std::string>{"-m", "vantrel_cli"}));
    } else {
        EXPECT_TRUE(ctx.leading_args.empty());
    }
    EXPECT_EQ(ctx.env, expected);
}

INSTANTIATE_TEST_SUITE_P(BothPlatforms, Discovery, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, BaseEnvironmentInOrder) {
    EXPECT_EQ(base_child_environment(), (platform::EnvPairs{{"VANTREL_AGENT_NAME", "desktop"},
                                                            {"PYTHONUTF8", "1"},
                                                            {"PYTHONIOENCODING", "utf-8"},
                                                            {"PYTHONUNBUFFERED", "1"}}));
}

TEST(Discovery, RealDirectoryNamedLikeToolIsSkipped) {
    // The real file-system probe: a directory, or a link to one, is not a tool.
    auto dir = std::filesystem::temp_directory_path() / ("vt-disc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "a" / "vantrel");
    std::filesystem::create_directories(dir / "target");
    std::filesystem::create_directories(dir / "b");
    std::filesystem::create_directory_symlink(dir / "target", dir / "b" / "vantrel");
    std::filesystem::create_directories(dir / "c");
    { std::ofstream(dir / "c" / "vantrel") << "#!/bin/sh\n"; }

    DiscoveryInputs in;
    in.path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
    in.is_existing_file = [](const std::string& p) { return platform::is_existing_file(p); };
    auto result = resolve_runner_with(platform::posix_path_rules(), in, "LOG");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().program, dir / "c" / "vantrel");
    std::filesystem::remove_all(dir);
}

TEST(BuildCommand, ArgumentsEnvironmentAndWindowFlag) {
    LaunchContext ctx;
    ctx.program = "/rt/python/bin/python3";
    ctx.leading_args = {"-m", "vantrel_cli"};
    ctx.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
    platform::Command cmd = build_command(ctx, {"--json", "auth", "status"});
    EXPECT_EQ(cmd.program, ctx.program);
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-m", "vantrel_cli", "--json", "auth", "status"}));
    EXPECT_EQ(cmd.env_remove, (std::vector<std::string>{"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONEXECUTABLE",
                                                         "NODE_OPTIONS", "NODE_PATH", "VIRTUAL_ENV"}));
    EXPECT_EQ(cmd.env_set, ctx.env);
    EXPECT_TRUE(cmd.no_window);
}

}  // namespace
}  // namespace vantrel
