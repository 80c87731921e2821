// Selection safety on small real projects with a Git history, through the engine. The Python
// side (projects/history.py) builds each history with the git CLI and runs pytest at every
// commit under the tracing stand-in; this driver then replays the history as jobs would:
// at each commit the Python session analyses the checkout, the selector loads the previous
// job's stored graph through the stand-in daemon and selects, only the selected tests' traces
// enter the live graph, the skipped ones' coverage is copied from the baseline, and the graph
// is saved with a job row as the next commit's baseline.
//
// The gate: a test left out reuses its previous result, so it must neither have flipped nor
// observed anything different (the project lines it ran, their text, the files it opened).
#include <gtest/gtest.h>

#include "history_driver.h"

namespace vorn::run::testing {
namespace {

class SelectionHistory : public ::testing::TestWithParam<const char*> {};

TEST_P(SelectionHistory, EveryAffectedTestIsSelected) {
  History h(GetParam());
  ASSERT_TRUE(h.built()) << h.python_output();
  HistoryDriver driver(h);
  const std::vector<CommitOutcome> outcomes = driver.run_straight();
  ASSERT_EQ(outcomes.size(), h.commits().size());
  for (const CommitOutcome& o : outcomes) {
    for (const std::string& miss : o.misses) ADD_FAILURE() << miss;
    std::printf("%s\n", o.summary().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Projects, SelectionHistory, ::testing::Values("shapes", "plugins", "webapp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorn::run::testing
