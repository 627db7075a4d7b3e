#include <gtest/gtest.h>

#include <chrono>

#include "shell/engine_warmup.hpp"
#include "shell/page_probe.hpp"
#include "webview/url.hpp"

using namespace vantrel;
using namespace std::chrono;

TEST(Warmup, ElapsedTimeChoosesTheUnitThenRoundsHalfUp) {
    struct Case {
        nanoseconds elapsed;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1000), "1µs"},
        {nanoseconds(1499), "1µs"},
        {nanoseconds(1500), "2µs"},
        {nanoseconds(999'999), "1000µs"},
        {microseconds(999'600), "1000ms"},
        {milliseconds(1), "1ms"},
        {nanoseconds(999'600'000), "1000ms"},
        {seconds(1), "1s"},
        {milliseconds(12'499), "12s"},
        {milliseconds(12'500), "13s"},
        {seconds(48), "48s"},
        {hours(2), "7200s"},
        {nanoseconds(-5), "0ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.elapsed), c.text) << c.elapsed.count();
}

TEST(Warmup, MarkerNameAndCommand) {
    EXPECT_EQ(warmup_marker_path("/data/app.vantrel.desktop", "0.1.3"),
              std::filesystem::path("/data/app.vantrel.desktop/engine-warm-0.1.3"));
    LaunchContext context;
    context.program = "/rt/python/bin/python3";
    context.leading_args = {"-m", "vantrel_cli"};
    context.env = {{"A", "1"}, {"B", "2"}};
    platform::Command command = warmup_command(context);
    EXPECT_EQ(command.program, context.program);
    EXPECT_EQ(command.args, (std::vector<std::string>{"-c", "import vantrel_engine.cad, vantrel_engine.geometry, cadquery"}));
    EXPECT_EQ(command.env_set, context.env);
    EXPECT_TRUE(command.env_remove.empty());
    EXPECT_TRUE(command.no_window);
    EXPECT_EQ(command.std_in.kind(), platform::Stdio::Kind::null);
    EXPECT_EQ(command.std_out.kind(), platform::Stdio::Kind::null);
}

TEST(PageProbe, DisplayAddressAndWhenToProbe) {
    struct Case {
        const char* address;
        const char* shown;
        bool probe;
    } cases[] = {
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765/", true},
        {"http://user:pw@127.0.0.1:8765/?x=1#frag", "http://127.0.0.1:8765/", false},
        {"http://127.0.0.1:8765/#frag", "http://127.0.0.1:8765/", true},
        {"http://127.0.0.1:8765/other", "http://127.0.0.1:8765/other", false},
        {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
        {"https://127.0.0.1:443/", "https://127.0.0.1/", true},
        {"https://127.0.0.1:80/", "https://127.0.0.1:80/", true},
        {"http://localhost:8765/", "http://localhost:8765/", false},
        {"vantrel://app/index.html", "vantrel://app/index.html", false},
        {"about:blank", "about://blank", false},
    };
    for (const auto& c : cases) {
        auto url = webview::Url::parse(c.address);
        ASSERT_TRUE(url) << c.address;
        EXPECT_EQ(display_address(*url), c.shown) << c.address;
        EXPECT_EQ(probe_wanted(*url), c.probe) << c.address;
    }
}

TEST(PageProbe, AnswerCleaning) {
    struct Case {
        const char* json;
        const char* logged;
    } cases[] = {
        {R"("workbench rendered")", "workbench rendered"},
        {R"("unexpected page: Oops\nline two\n")", "unexpected page: Oops line two "},
        {R"("unexpected page: say \"hi\"\t")", R"(unexpected page: say \"hi\"\t)"},
        {R"("unexpected page: \"")", R"(unexpected page: \)"},
        {R"(""")", ""},
        {"null", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_probe_answer(c.json), c.logged) << c.json;
}
