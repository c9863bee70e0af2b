/*
 * Checks the JSON-RPC line encoder and decoder. Requests and notifications come out as compact
 * JSON with id, method and params in that order. A decoded line yields only the id, method, result
 * and error members, and a malformed line is refused with a non-empty error text.
 */
#include "core/conversation/rpc_message.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(RpcEncoding, WritesCompactMembersInSortedOrder) {
    EXPECT_EQ(encode_rpc_request(1, "initialize", R"({"clientInfo":{"name":"velquin","version":"0.1.0"}})"),
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"velquin","version":"0.1.0"}}})");
    // With params nullopt the member is left out entirely rather than written as null.
    EXPECT_EQ(encode_rpc_request(2, "account/rateLimits/read", std::nullopt),
              R"({"id":2,"method":"account/rateLimits/read"})");
    // The largest 64-bit id must be written in full, and the quote inside the method must come out
    // escaped.
    EXPECT_EQ(encode_rpc_request(18446744073709551615ull, "a\"b", "{}"),
              R"({"id":18446744073709551615,"method":"a\"b","params":{}})");
    EXPECT_EQ(encode_rpc_notification("initialized", "{}"), R"({"method":"initialized","params":{}})");
}

TEST(RpcDecoding, ReadsTheFourMembers) {
    // Unknown members such as jsonrpc and extra are skipped. The result keeps its raw text with
    // its inner spaces, but without the spaces around it.
    auto message = decode_rpc_message(
        R"({"jsonrpc":"2.0","id":7,"result": {"a" : [1, 2]} ,"extra":{"x":null}})");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->id, 7u);
    EXPECT_FALSE(message->method);
    EXPECT_EQ(message->result, R"({"a" : [1, 2]})");  // exactly as written
    EXPECT_FALSE(message->has_error);

    // A member whose value is null counts as absent, for all four members.
    auto nulls = decode_rpc_message(R"({"id":null,"method":null,"result":null,"error":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->id || nulls->method || nulls->result || nulls->has_error);

    // An error object sets has_error even when a result is also present, and its message string
    // becomes error_message.
    auto failed = decode_rpc_message(R"({"id":3,"error":{"code":-1,"message":"nope"},"result":1})");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_TRUE(failed->has_error);
    EXPECT_EQ(failed->error_message, "nope");

    // A null message still marks the line as failed but leaves error_message empty.
    auto bare_error = decode_rpc_message(R"({"id":3,"error":{"message":null}})");
    ASSERT_TRUE(bare_error) << bare_error.error();
    EXPECT_TRUE(bare_error->has_error);
    EXPECT_FALSE(bare_error->error_message);

    // An empty method is kept as present, unlike a null one.
    auto notification = decode_rpc_message(R"({"method":"","params":{}})");
    ASSERT_TRUE(notification) << notification.error();
    EXPECT_EQ(notification->method, "");
}

TEST(RpcDecoding, RejectsMalformedLines) {
    // Each line breaks one rule: the id must be a non-negative integer within 64 bits, method must
    // be a string, error must be an object with a string message, no key may repeat and nothing
    // may follow the object.
    const char* lines[] = {
        "",                                 // an empty line
        "not json",
        "[1]",                              // not an object
        R"({"id":"2"})",                    // id as text, even all digits
        R"({"id":-1})",
        R"({"id":1.0})",
        R"({"id":18446744073709551616})",   // beyond 64 bits
        R"({"method":5})",
        R"({"error":"bad"})",
        R"({"error":{"message":5}})",
        R"({"id":1,"id":1})",
        R"({"id":1} {"id":2})",
    };
    for (const char* line : lines) {
        auto decoded = decode_rpc_message(line);
        ASSERT_FALSE(decoded) << line;
        EXPECT_FALSE(decoded.error().empty()) << line;
    }
}

}  // namespace
}  // namespace velquin
