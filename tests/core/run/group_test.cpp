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

using testing::eventually;
using testing::TempDir;
using namespace std::chrono_literals;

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

// The finished stream: one result per request, each after every merged event of its run,
// whether the group ends normally or is cancelled; a rejected launch (a missing program)
// finishes too, with no event at all.
TEST(Group, FinishedStreamFollowsEachRunsEventsAndSurvivesCancel) {
    TempDir dir;
    const std::string quick = dir.script(
        "quick.sh", "#!/bin/sh\ncat >/dev/null\n"
                    "for i in 1 2 3; do printf '%s\\n' '{\"type\":\"turn.started\"}'; done\n");
    const std::string hanging = dir.script(
        "hang.sh", "#!/bin/sh\ncat >/dev/null\nprintf '%s\\n' '{\"type\":\"turn.started\"}'\nexec sleep 60\n");
    struct Case {
        const char* name;
        std::string executable;
        bool cancel;
    };
    const Case cases[] = {
        {"runs that end", quick, false},
        {"runs that are cancelled", hanging, true},
        {"launches that fail", (dir.path() / "missing").string(), false},
    };
    for (const Case& c : cases) {
        auto group = run_many(options_for(c.executable),
                              {prompt("a"), prompt("b"), prompt("c"), prompt("d")}, 2, std::nullopt);
        std::vector<std::pair<uint32_t, bool>> log;  // (index, is the finish)
        std::set<uint32_t> finished;
        bool cancelled = false;
        bool events_ended = false;
        bool finished_ended = false;
        const auto limit = std::chrono::steady_clock::now() + 60s;  // a hang catcher
        while (!(events_ended && finished_ended) && std::chrono::steady_clock::now() < limit) {
            // Finishes first, then events: an event of a run already finished would show
            // up after its finish in the log.
            std::vector<GroupResult> done;
            finished_ended = group->try_next_finished(done, 16);
            std::vector<GroupEvent> events;
            events_ended = group->next_events_until(events, 16, std::chrono::steady_clock::now() + 10ms);
            for (const auto& event : events) log.emplace_back(event.index, false);
            for (const auto& result : done) {
                log.emplace_back(result.index, true);
                EXPECT_TRUE(finished.insert(result.index).second) << c.name;
            }
            if (c.cancel && !cancelled && !log.empty()) {
                group->cancel();
                cancelled = true;
            }
        }
        EXPECT_TRUE(events_ended && finished_ended) << c.name;
        EXPECT_EQ(finished, (std::set<uint32_t>{0, 1, 2, 3})) << c.name;
        std::set<uint32_t> seen_finish;
        for (const auto& [index, is_finish] : log) {
            if (is_finish) seen_finish.insert(index);
            else EXPECT_FALSE(seen_finish.count(index)) << c.name << ": event after finish of " << index;
        }
        EXPECT_NE(group->wait_until(std::chrono::steady_clock::now()), nullptr) << c.name;
    }
    EXPECT_EQ(testing::zombie_children(), 0u);
}

TEST(Group, DeadlineWaitAndWatch) {
    TempDir dir;
    const std::string hanging = dir.script("hang.sh", "#!/bin/sh\ncat >/dev/null\nexec sleep 60\n");
    auto group = run_many(options_for(hanging), {prompt("a")}, 1, std::nullopt);
    std::error_code error;
    auto notifier = ReadinessNotifier::create(error);
    ASSERT_NE(notifier, nullptr);
    group->watch(std::make_shared<ReadinessWatch>(notifier, 8));
    EXPECT_EQ(group->wait_until(std::chrono::steady_clock::now() - 1s), nullptr);
    group->cancel();
    const auto far = std::chrono::steady_clock::now() + 60s;
    std::shared_ptr<const GroupResults> results;
    while (!results && std::chrono::steady_clock::now() < far) results = group->wait_until(far);
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(notifier->wait_readable(0));
    EXPECT_EQ(notifier->take_ready(), (std::vector<uint64_t>{8}));
}

// With a bound on unread events, the members of a group whose merged stream is not read
// are held back on their writes, and whatever the caller does next ends the pause:
// reading on gets every event, waiting for the results (all at once, or as each member
// finishes after lifting the bound) or a cancel ends the runs, releasing the group lets
// the agents finish.
// Without the bound the members' events piled up in the merged stream.
TEST(Group, ABoundOnUnreadEventsHoldsTheMembersBackUntilTheCallerActs) {
    TempDir dir;
    constexpr int kLines = 20000;  // about 4 MiB per member, far past the bound and a pipe
    const std::string line = R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":")" +
                             std::string(150, 'x') + R"("}})";
    auto script = dir.script("agent.sh", "#!/bin/sh\nname=$(cat)\n"
                                         "printf '%s\\n' '{\"type\":\"thread.started\",\"thread_id\":\"'$name'\"}'\n"
                                         "yes '" + line + "' | head -n " + std::to_string(kLines) + "\ntouch " +
                                         (dir.path() / "done-").string() + "$name\n");
    auto options = std::make_shared<RunnerOptions>(*options_for(script));
    options->max_buffered_bytes = 256 * 1024;
    const std::vector<std::string> names = {"a", "b", "c"};
    auto any_done = [&] {
        for (const auto& name : names) {
            if (std::filesystem::exists(dir.path() / ("done-" + name))) return true;
        }
        return false;
    };
    auto all_done = [&] {
        for (const auto& name : names) {
            if (!std::filesystem::exists(dir.path() / ("done-" + name))) return false;
        }
        return true;
    };
    auto expect_all_read = [&](const GroupResults& results) {
        ASSERT_EQ(results.size(), names.size());
        for (const auto& result : results) {
            ASSERT_TRUE(result.has_value());
            EXPECT_FALSE(result->error.has_value()) << result->error->message();
            EXPECT_EQ(result->report->outcome.events.size(), kLines + 1u);
        }
    };
    enum class Next { Read, Wait, Finished, Cancel, Release };
    for (Next next : {Next::Read, Next::Wait, Next::Finished, Next::Cancel, Next::Release}) {
        for (const auto& name : names) std::filesystem::remove(dir.path() / ("done-" + name));
        std::vector<RunRequest> requests;
        for (const auto& name : names) requests.push_back(prompt(name));
        GroupPtr group = run_many(options, std::move(requests), 3, std::nullopt);
        // Held back: a second after the first event no member has finished printing.
        ASSERT_TRUE(group->next_event_blocking().has_value());
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(any_done()) << static_cast<int>(next);
        switch (next) {
            case Next::Read: {
                size_t events = 1;
                while (group->next_event_blocking()) ++events;
                EXPECT_EQ(events, names.size() * (kLines + 1u));
                expect_all_read(*group->wait_blocking());
                break;
            }
            case Next::Wait:
                expect_all_read(*group->wait_blocking());
                break;
            case Next::Finished: {
                // A caller that takes results as they come, and no events, says so.
                group->lift_bound();
                std::vector<GroupResult> finished;
                const auto limit = std::chrono::steady_clock::now() + 60s;  // a hang catcher
                while (!group->next_finished_until(finished, 16, limit) && std::chrono::steady_clock::now() < limit) {
                }
                ASSERT_EQ(finished.size(), names.size());
                for (const auto& result : finished) EXPECT_FALSE(result.error.has_value());
                break;
            }
            case Next::Cancel: {
                group->cancel();
                auto results = group->wait_blocking();
                for (const auto& result : *results) {
                    ASSERT_TRUE(result.has_value());
                    ASSERT_TRUE(result->error.has_value());
                    EXPECT_EQ(result->error->kind(), ErrorKind::Cancelled);
                }
                break;
            }
            case Next::Release:
                group.reset();
                EXPECT_TRUE(eventually(all_done));
                break;
        }
    }
}

}  // namespace
}  // namespace velquin
