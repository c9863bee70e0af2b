// Groups: bounded concurrency, merged stream, results in request order, cancel.
#include "core/run/group.h"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors/fault_injection.h"
#include "support/stand_in.h"

namespace velquin {
namespace {

using testing::TempDir;

std::shared_ptr<const RunnerOptions> options_for(const std::string& executable) {
    auto options = std::make_shared<RunnerOptions>();
    options->executable = executable;
    return options;
}

RunRequest prompt(const std::string& text) {
    RunRequest request;
    request.prompt = text;
    return request;
}

// The stand-in logs "start <prompt>" and "end <prompt>" around a short pause, so the log
// shows which runs overlapped.
std::string logging_agent(const TempDir& dir, const std::string& log) {
    return dir.script("agent.sh",
                      "#!/bin/sh\nname=$(cat)\necho \"start $name\" >> " + log +
                          "\nprintf '%s\\n' '{\"type\":\"thread.started\",\"thread_id\":\"'$name'\"}'\n"
                          "sleep 0.05\necho \"end $name\" >> " +
                          log + "\n");
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Group, EmptyGroupEndsAtOnce) {
    auto group = run_many(options_for("true"), {}, 4, std::nullopt);
    EXPECT_FALSE(group->next_event_blocking().has_value());
    EXPECT_TRUE(group->wait_blocking()->empty());
}

TEST(Group, OneAtATimeStartsStrictlyInOrder) {
    TempDir dir;
    const std::string log = (dir.path() / "log").string();
    for (uint32_t max_concurrent : {0u, 1u}) {
        std::filesystem::remove(log);
        auto group = run_many(options_for(logging_agent(dir, log)),
                              {prompt("a"), prompt("b"), prompt("c")}, max_concurrent, std::nullopt);
        auto results = group->wait_blocking();
        EXPECT_EQ(read_lines(log), (std::vector<std::string>{"start a", "end a", "start b", "end b",
                                                             "start c", "end c"}));
        ASSERT_EQ(results->size(), 3u);
    }
}

TEST(Group, MergedStreamAndResultsInRequestOrder) {
    TempDir dir;
    // The first request runs longest, so results finish out of order.
    auto script = dir.script("agent.sh",
                             "#!/bin/sh\nname=$(cat)\n[ \"$name\" = slow ] && sleep 0.3\n"
                             "printf '%s\\n' '{\"type\":\"thread.started\",\"thread_id\":\"'$name'\"}'\n"
                             "[ \"$name\" = fails ] && exit 2\nexit 0\n");
    auto group = run_many(options_for(script), {prompt("slow"), prompt("fast"), prompt("fails"), RunRequest{}},
                          4, 1);
    std::vector<GroupEvent> events;
    while (auto event = group->next_event_blocking()) events.push_back(*event);
    auto results = group->wait_blocking();
    ASSERT_EQ(results->size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE((*results)[i].has_value());
        EXPECT_EQ((*results)[i]->index, i);
    }
    EXPECT_FALSE((*results)[0]->error.has_value());
    EXPECT_EQ((*results)[0]->report->outcome.thread_id, "slow");
    EXPECT_EQ((*results)[2]->error->message(), "agent exited with code 2");
    // The request that could not launch has its launch error and no run.
    EXPECT_EQ((*results)[3]->run_id, "");
    EXPECT_EQ((*results)[3]->report, nullptr);
    EXPECT_EQ((*results)[3]->error->kind(), ErrorKind::PromptRequired);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.run_id, (*results)[event.index]->run_id);
    }
}

TEST(Group, CancelStopsRunningAndPendingRuns) {
    TempDir dir;
    auto script = dir.script("agent.sh",
                             "#!/bin/sh\ncat >/dev/null\n"
                             "printf '%s\\n' '{\"type\":\"turn.started\"}'\nexec sleep 60\n");
    auto group = run_many(options_for(script), {prompt("1"), prompt("2"), prompt("3"), prompt("4")}, 2,
                          std::nullopt);
    auto first = group->next_event_blocking();  // a run is under way
    ASSERT_TRUE(first.has_value());
    group->cancel();
    while (group->next_event_blocking()) {
    }
    auto results = group->wait_blocking();
    ASSERT_EQ(results->size(), 4u);
    int never_started = 0;
    for (const auto& result : *results) {
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->error.has_value());
        EXPECT_EQ(result->error->message(), "agent run cancelled");
        if (result->run_id.empty()) {
            EXPECT_EQ(result->report, nullptr);
            ++never_started;
        } else {
            EXPECT_NE(result->report, nullptr);
        }
    }
    EXPECT_GE(never_started, 1);
    EXPECT_EQ(testing::zombie_children(), 0u);
}

// A member whose task throws still gets a result (the internal error), its run is
// stopped, and the rest of the batch goes on.
TEST(Group, AFaultInOneMemberFailsOnlyThatMember) {
    TempDir dir;
    auto script = dir.script("agent.sh",
                             "#!/bin/sh\ncat >/dev/null\n"
                             "printf '%s\\n' '{\"type\":\"turn.started\"}'\n");
    arm_fault("group member");
    auto group = run_many(options_for(script), {prompt("1"), prompt("2"), prompt("3")}, 1, std::nullopt);
    while (group->next_event_blocking()) {
    }
    auto results = group->wait_blocking();
    disarm_faults();
    ASSERT_EQ(results->size(), 3u);
    int failed = 0;
    for (const auto& result : *results) {
        ASSERT_TRUE(result.has_value());
        if (!result->error) continue;
        ++failed;
        EXPECT_EQ(result->error->message(), "agent process error: internal error: injected fault at group member");
    }
    EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace velquin
