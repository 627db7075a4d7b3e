#include "platform/env.hpp"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

TEST(ChildEnvironment, RemovesThenSetsInOrderAndLaterPairWins) {
    EnvPairs inherited{{"PATH", "/usr/bin"}, {"PYTHONPATH", "/evil"}, {"HOME", "/h"}, {"NODE_OPTIONS", "--x"}};
    EnvPairs set{{"VANTREL_AGENT_NAME", "desktop"}, {"PATH", "/rt:/usr/bin"}, {"X", "1"}, {"X", "2"},
                 {"PYTHONPATH", "/explicit"}};
    EnvPairs out = build_environment(inherited, {"PYTHONPATH", "NODE_OPTIONS"}, set, false);
    EXPECT_EQ(out, (EnvPairs{{"PATH", "/rt:/usr/bin"},
                             {"HOME", "/h"},
                             {"VANTREL_AGENT_NAME", "desktop"},
                             {"X", "2"},
                             {"PYTHONPATH", "/explicit"}}));
}

TEST(ChildEnvironment, WindowsNamesIgnoreCase) {
    EnvPairs inherited{{"Path", "C:\\bin"}, {"PythonPath", "x"}, {"virtual_env", "v"}};
    EnvPairs out = build_environment(inherited, {"PYTHONPATH", "VIRTUAL_ENV"}, {{"PATH", "C:\\rt;C:\\bin"}}, true);
    EXPECT_EQ(out, (EnvPairs{{"Path", "C:\\rt;C:\\bin"}}));
    // POSIX names are case-sensitive: nothing matches.
    out = build_environment(inherited, {"PYTHONPATH", "VIRTUAL_ENV"}, {{"PATH", "/rt"}}, false);
    EXPECT_EQ(out.size(), 4u);
}

}  // namespace
}  // namespace vantrel::platform
