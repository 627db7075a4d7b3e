#include "shell/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/env.hpp"
#include "test_env.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_size(const fs::path& p, std::size_t n, char fill = 'x') {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(n, fill);
}

class DesktopLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vt-log-" + std::to_string(test::process_id()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DesktopLog, PathInLogFolderCreatesAncestors) {
    fs::path logs = dir_ / "data" / "app.vantrel.desktop" / "logs";
    EXPECT_EQ(prepare_log_path(logs), logs / "desktop.log");
    EXPECT_TRUE(fs::is_directory(logs));
}

TEST_F(DesktopLog, RotatesOnlyAboveFourMebibytes) {
    fs::path log = dir_ / "desktop.log";
    write_size(log, 4194304);
    prepare_log_path(dir_);
    EXPECT_EQ(fs::file_size(log), 4194304u);
    EXPECT_FALSE(fs::exists(dir_ / "desktop.log.old"));

    append_log(log, "more");
    ASSERT_GT(fs::file_size(log), 4194304u);
    write_size(dir_ / "desktop.log.old", 10, 'o');  // an older rotation is replaced
    write_size(log, 4194305);
    prepare_log_path(dir_);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(dir_ / "desktop.log.old"), 4194305u);
    append_log(log, "fresh");
    EXPECT_EQ(read_file(log).find("] fresh\n") != std::string::npos, true);
}

TEST_F(DesktopLog, FallbackToTemporaryFolderAlsoRotates) {
    auto old = platform::get_env(test::kTempVariable);
    test::set_env(test::kTempVariable, dir_.u8string());
    write_size(dir_ / "vantrel-desktop.log", 4194305);
    fs::path path = prepare_log_path(std::nullopt);
    if (old) test::set_env(test::kTempVariable, *old); else test::unset_env(test::kTempVariable);
    EXPECT_EQ(path, dir_ / "vantrel-desktop.log");
    EXPECT_TRUE(fs::exists(dir_ / "vantrel-desktop.log.old"));
    EXPECT_EQ(rotated_log_path("/x/desktop.log"), fs::path("/x/desktop.log.old"));
}

TEST_F(DesktopLog, LineFormat) {
    using namespace std::chrono;
    EXPECT_EQ(format_log_line(system_clock::time_point(seconds(1700000000) + milliseconds(999)), "hi"),
              "[desktop 1700000000] hi\n");
    EXPECT_EQ(format_log_line(system_clock::time_point(seconds(-5)), "early"), "[desktop 0] early\n");
    EXPECT_EQ(format_log_line(system_clock::time_point(milliseconds(-300)), "x"), "[desktop 0] x\n");

    fs::path log = dir_ / "desktop.log";
    append_log(log, "one\ntwo \xE4\xB8\xAD");
    std::string text = read_file(log);
    ASSERT_EQ(text.rfind("[desktop ", 0), 0u);
    EXPECT_NE(text.find("] one\ntwo \xE4\xB8\xAD\n"), std::string::npos);
    EXPECT_EQ(text.find("[desktop ", 1), std::string::npos);  // the second physical line has no prefix
}

TEST_F(DesktopLog, UnusableLogIsSilent) {
    // A log folder that cannot be created (a file stands in its way), and a folder in place of the file.
    write_size(dir_ / "blocker", 1);
    fs::path logs = dir_ / "blocker" / "logs";
    fs::path log = prepare_log_path(logs);
    EXPECT_EQ(log, logs / "desktop.log");
    append_log(log, "lost");
    EXPECT_EQ(open_log_for_child(log).kind(), platform::Stdio::Kind::null);

    fs::create_directories(dir_ / "desktop.log");
    append_log(dir_ / "desktop.log", "lost");
    EXPECT_EQ(open_log_for_child(dir_ / "desktop.log").kind(), platform::Stdio::Kind::null);
    EXPECT_EQ(open_log_for_child(dir_ / "real.log").kind(), platform::Stdio::Kind::file);
}

}  // namespace
}  // namespace vantrel
