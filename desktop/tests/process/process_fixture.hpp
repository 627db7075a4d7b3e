#pragma once
// A private temporary folder per test, used as HOME and config folder so that no test touches the
// real ones, plus small helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "shell/launch_context.hpp"
#include "shell/runtime_discovery.hpp"

namespace vantrel::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("vt-proc-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        log_ = dir_ / "desktop.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A context whose "tool" is a shell script; run_json's arguments arrive as $1, $2, ...
    LaunchContext script(const std::string& body) const {
        LaunchContext ctx;
        ctx.program = "/bin/sh";
        ctx.leading_args = {"-c", body, "vantrel"};
        ctx.env = base_child_environment();
        ctx.log_path = log_;
        return ctx;
    }
    // A context whose "tool" is a Python snippet.
    LaunchContext python(const std::string& code) const {
        LaunchContext ctx;
        ctx.program = VT_TEST_PYTHON;
        ctx.leading_args = {"-c", code};
        ctx.env = base_child_environment();
        ctx.log_path = log_;
        return ctx;
    }
    // The stand-in command-line tool from the source tree.
    LaunchContext standin() const {
        LaunchContext ctx;
        ctx.program = VT_TEST_PYTHON;
        ctx.leading_args = {"-m", "vantrel_cli"};
        ctx.env = base_child_environment();
        ctx.env.emplace_back("PYTHONPATH", VT_TEST_TOOLS_DIR);
        ctx.log_path = log_;
        return ctx;
    }
    std::string log_text() const { return read_file(log_); }

    fs::path dir_;
    fs::path log_;
};

}  // namespace vantrel::test
