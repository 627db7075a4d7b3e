#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "process_fixture.hpp"
#include "shell/command_runner.hpp"

namespace vantrel::test {
namespace {

using DevRuntime = ProcessTest;

// The development runtime is found and used exactly like the shipped one.
TEST_F(DevRuntime, LaidOutRuntimeIsFoundAndRunsTheTool) {
    const std::string command = std::string("\"") + VT_TEST_SOURCE_DIR + "/scripts/dev-runtime.sh\" \"" + dir_.string() +
                                "/app\" > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    DiscoveryInputs in;
    in.path = "/usr/bin:/bin";
    in.resource_dir = (dir_ / "app").string();
    in.is_existing_file = [](const std::string& p) { return platform::is_existing_file(p); };
    auto resolved = resolve_runner_with(platform::posix_path_rules(), in, log_);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    const LaunchContext& ctx = resolved.value();
    EXPECT_TRUE(ctx.builtin_runtime);
    EXPECT_EQ(ctx.program, dir_ / "app" / "runtime" / "python" / "bin" / "python3");
    EXPECT_TRUE(fs::is_directory(dir_ / "app" / "runtime" / "agents"));

    // PYTHONPATH of the shell is removed, so the tool must come from the runtime's own venv.
    ::setenv("PYTHONPATH", "/nowhere", 1);
    auto reply = run_json(ctx, {"auth", "status"});
    ::unsetenv("PYTHONPATH");
    ASSERT_TRUE(reply.ok()) << reply.error() << "\n" << log_text();
    EXPECT_EQ(reply.value()["ok"], true);
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// Without a runtime, the tool's launcher on PATH is found (a directory of that name is skipped) and run.
TEST_F(DevRuntime, InstalledToolOnPathIsFoundAndRuns) {
    fs::create_directories(dir_ / "decoy" / "vantrel");
    DiscoveryInputs in;
    in.path = (dir_ / "decoy").string() + ":" + VT_TEST_TOOLS_DIR;
    in.resource_dir = dir_.string();  // no runtime folder there
    in.home = (dir_ / "home").string();
    in.is_existing_file = [](const std::string& p) { return platform::is_existing_file(p); };
    auto resolved = resolve_runner_with(platform::posix_path_rules(), in, log_);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    const LaunchContext& ctx = resolved.value();
    EXPECT_FALSE(ctx.builtin_runtime);
    EXPECT_EQ(ctx.program, fs::path(VT_TEST_TOOLS_DIR) / "vantrel");
    EXPECT_EQ(ctx.env, base_child_environment());

    auto reply = run_json(ctx, {"auth", "status"});
    ASSERT_TRUE(reply.ok()) << reply.error() << "\n" << log_text();
    EXPECT_EQ(reply.value()["ok"], true);
}

}  // namespace
}  // namespace vantrel::test
