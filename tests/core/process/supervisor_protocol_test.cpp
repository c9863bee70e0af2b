// The start request a run sends the supervisor server must come back exactly as sent,
// whatever its texts hold, and a message that is not a whole request must be refused.
#include "core/process/supervisor_protocol.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// Builds a request whose fields all differ from their defaults. The argv holds an empty text, a
// text with a space, a lone "--" and embedded quotes, so the encoding must keep argument
// boundaries and not split on spaces or quotes.
ServerRequest sample(std::vector<std::string> environment, std::optional<std::string> dir) {
    ServerRequest request;
    request.command.grace = std::chrono::milliseconds(1500);
    request.command.stop_signal = SIGINT;
    request.command.stop_leftovers = true;
    request.command.candidates = {"/usr/bin/agent", "/bin/agent"};
    request.command.agent_argv = {"agent", "--", "", "two words", "-c", "x=\"y\""};
    request.environment = std::move(environment);
    request.working_dir = std::move(dir);
    // Attributes start from current_attributes() and then override umask, nice, one resource limit
    // whose maximum is RLIM_INFINITY, and a CPU set reaching CPU 63.
    request.attributes = current_attributes();
    request.attributes.umask = 077;
    request.attributes.nice = -3;
    request.attributes.limits[RLIMIT_NOFILE] = {123, RLIM_INFINITY};
    request.attributes.cpus = {0, 5, 63};
    return request;
}

TEST(ServerRequest, ComesBackAsSent) {
    // The three cases vary the environment (none, an empty value, a value with a newline) and
    // working_dir (absent, a path with a space, an empty string). A decoded request must therefore
    // keep absent and empty apart.
    const ServerRequest cases[] = {
        sample({}, std::nullopt),
        sample({"A=1", "EMPTY=", "LINES=a\nb"}, "/tmp/work dir"),
        sample({"X=--"}, ""),
    };
    for (const auto& request : cases) {
        const auto decoded = decode_server_request(encode_server_request(request));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->command.grace, request.command.grace);
        EXPECT_EQ(decoded->command.stop_signal, request.command.stop_signal);
        EXPECT_EQ(decoded->command.stop_leftovers, request.command.stop_leftovers);
        EXPECT_EQ(decoded->command.candidates, request.command.candidates);
        EXPECT_EQ(decoded->command.agent_argv, request.command.agent_argv);
        EXPECT_EQ(decoded->environment, request.environment);
        EXPECT_EQ(decoded->working_dir, request.working_dir);
        // Attributes are compared through their attribute_texts, not field by field.
        EXPECT_EQ(attribute_texts(decoded->attributes), attribute_texts(request.attributes));
    }
}

TEST(ServerRequest, APartOrAnExcessIsRefused) {
    const std::string whole = encode_server_request(sample({"A=1"}, "/tmp"));
    EXPECT_FALSE(decode_server_request(""));
    // A request cut one byte short or in half must fail as a whole, not decode partially.
    EXPECT_FALSE(decode_server_request(whole.substr(0, whole.size() - 1)));
    EXPECT_FALSE(decode_server_request(whole.substr(0, whole.size() / 2)));
    EXPECT_FALSE(decode_server_request(whole + "extra"));
    // Prepending a 20-digit number and a NUL byte to an otherwise valid encoding must also be
    // refused.
    EXPECT_FALSE(decode_server_request(std::string("99999999999999999999\0", 21) + whole));
}

}  // namespace
}  // namespace velquin
