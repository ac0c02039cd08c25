// The redirector's node-token reader against the sandbox's Redis server.

#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>

#include "platform/redis.hpp"
#include "reader_support.hpp"
#include "service/scanredirect.hpp"

namespace {

using service::scanredirect::RedisReader;
using json = service::scanredirect::json;
using namespace scanredirect_test;

// Checks RedisReader against a live Redis server that supports the JSON commands. This blocking
// pool on database 1 plants or removes the Cloud document, while the reader under test works
// through callbacks on the fixture's io_context. A test calls enter(), reads, then calls leave(),
// and has to run the loop itself until each callback has come.
platform::redis::Pool& config_db() {
    static platform::redis::Pool pool(platform::redis::Endpoint{"localhost", 6379, 1});
    return pool;
}

// The server outlives the tests, so the Cloud key is deleted both before and after each one. The
// io_context is a fixture member and so outlives the readers, which are local to the tests.
class TokenReader : public ::testing::Test {
protected:
    void SetUp() override {
        lines = capture();
        config_db().command({"DEL", "Cloud"});
    }
    void TearDown() override { config_db().command({"DEL", "Cloud"}); }

    // All reads are started before the loop runs, so they overlap. A failed read adds an empty
    // optional, so the count still reaches the number asked for.
    std::vector<std::optional<json>> read(RedisReader& reader, int times) {
        std::vector<std::optional<json>> tokens;
        for (int i = 0; i < times; ++i)
            reader.get_node_token([&](std::optional<json> token) { tokens.push_back(std::move(token)); });
        // The pool's open connections keep the loop busy: run it until done.
        while (tokens.size() < static_cast<std::size_t>(times)) io.run_one();
        return tokens;
    }
    // The callback writes to a local flag, so this must not return before it has run.
    void leave(RedisReader& reader) {
        bool left = false;
        reader.leave(io, nullptr, [&](std::exception_ptr) { left = true; });
        while (!left) io.run_one();
    }

    boost::asio::io_context io;
    std::shared_ptr<Lines> lines;
};

TEST_F(TokenReader, ReadsTheTextTokenWithoutQuotesFromDatabaseOneWhateverItsOwnDatabase) {
    // The token itself contains quotes. The JSON string's outer quotes and its escapes must go
    // while the inner quotes stay, giving tok-"1".
    config_db().command({"JSON.SET", "Cloud", ".", R"({"token": "tok-\"1\"", "other": 2})"});
    for (const int db : {1, 5}) {
        SCOPED_TRACE(db);
        RedisReader reader(db);
        reader.enter(io);
        // Concurrent reads: more than one connection, all moved to database 1.
        const auto tokens = read(reader, 25);
        ASSERT_EQ(tokens.size(), 25u);
        for (const auto& token : tokens) {
            ASSERT_TRUE(token.has_value());
            EXPECT_EQ(*token, json("tok-\"1\""));
        }
        // A successful read logs nothing.
        EXPECT_TRUE(lines->taken().empty());
        leave(reader);
        EXPECT_EQ(reader.pool, nullptr);
    }
}

TEST_F(TokenReader, APoolOnAnotherDatabaseStaysThereAfterReads) {
    config_db().command({"JSON.SET", "Cloud", ".", R"({"token": "t"})"});
    RedisReader reader(5);
    reader.enter(io);
    ASSERT_EQ(read(reader, 3).size(), 3u);
    // A command sent through the pool after the reads still lands in database 5.
    platform::redis::Pool db5(platform::redis::Endpoint{"localhost", 6379, 5});
    db5.command({"DEL", "scanredirect-probe"});
    bool done = false;
    // Reads switch connections to database 1. This goes straight through the reader's pool, so a
    // connection not switched back would write the probe there.
    reader.pool->command({"SET", "scanredirect-probe", "x"}, [&](std::exception_ptr, json) { done = true; });
    while (!done) io.run_one();
    ASSERT_TRUE(done);
    EXPECT_EQ(db5.command({"GET", "scanredirect-probe"}), json("x"));
    EXPECT_EQ(config_db().command({"EXISTS", "scanredirect-probe"}), json(0));
    // The fixture clears only the Cloud key in database 1, so the probe has to be removed here.
    db5.command({"DEL", "scanredirect-probe"});
    leave(reader);
}

TEST_F(TokenReader, FailuresLogAndGiveNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> document;
        bool entered;
    };
    for (const Case& c :
         {Case{"no Cloud key", std::nullopt, true}, Case{"no token member", R"({"other": 1})", true},
          Case{"never entered", R"({"token": "t"})", false}}) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the count below to that case's own lines.
        lines = capture();
        config_db().command({"DEL", "Cloud"});
        if (c.document) config_db().command({"JSON.SET", "Cloud", ".", *c.document});
        RedisReader reader(1);
        if (c.entered) reader.enter(io);
        const auto tokens = read(reader, 1);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_FALSE(tokens[0].has_value());
        // The text must match the logged message letter for letter, spelling included.
        EXPECT_EQ(lines->count("Exception reteiving node_token: "), 1u);
        if (!c.entered) {
            EXPECT_EQ(reader.pool, nullptr);
        }
        // Every connection is back in the pool.
        if (reader.pool) {
            // A connection kept after a failed read would leave idle() below size().
            EXPECT_EQ(reader.pool->idle(), reader.pool->size());
        }
        leave(reader);
    }
}

TEST_F(TokenReader, AnErrorInsideTheScopeReachesTheCallerAfterThePoolClosed) {
    RedisReader reader(1);
    reader.enter(io);
    std::exception_ptr passed;
    bool closed_first = false;
    const auto raised = std::make_exception_ptr(std::runtime_error("inside"));
    reader.leave(io, raised, [&](std::exception_ptr error) {
        passed = error;
        // Noted inside the callback, because a null pool seen later would not show which came
        // first.
        closed_first = reader.pool == nullptr;
    });
    while (!passed) io.run_one();
    // Exception pointers are equal only when they refer to the same exception object, so the error
    // is passed on, not rebuilt.
    EXPECT_EQ(passed, raised);
    EXPECT_TRUE(closed_first);
    // Leaving an unopened reader returns at once.
    bool left = false;
    reader.leave(io, nullptr, [&](std::exception_ptr) { left = true; });
    // The loop is not run in between, so the callback must have been called within leave() itself.
    EXPECT_TRUE(left);
}

}  // namespace
