// The web-cache tasks on a real worker beside a recording stand-in of the
// firewall rebuild: the tests of every payload value with their codes, what
// is stored and sent, the equal-value short cut, a rebuild that fails or
// comes too late, the fetch of the site's web-cache settings, and the task
// locks.

#include <gtest/gtest.h>

#include <cstdint>

#include "library/helper/errors.hpp"
#include "module/objcache.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "tasks/cachejobs.hpp"
#include "tasks/taskbase.hpp"
#include "tests/tasks/cacheproxy/cacheproxy_fixture.hpp"

namespace cacheproxy_test {
namespace {

using library::helper::errors::ErrorText;

// The settings a node has with nothing stored. ChangesAreStoredThenRebuilt starts its expected
// file from these, and the equal-value test relies on the 256 of cache_memory, so a changed
// default has to be changed here as well.
const json kDefaults = {{"cache_mode", "always"},           {"cache_memory", 256},
                        {"max_object_size_in_memory", 512}, {"memory_replacement", "lru"},
                        {"cache_replacement", "lru"},       {"min_object_size", 0},
                        {"max_object_size", 4096}};

// Gives the text the settings file is expected to hold, indented by 4. The tests compare it with
// stored() as a string, so a change of the file's layout fails them just as a changed value does.
std::string layout(const json& value) {
    return platform::json_text::indented(value, 4, true);
}

class CacheJobs : public CacheProxyTest {};

TEST_F(CacheJobs, NineRegistrationsWithTheirLimits) {
    // Loading the module in the test's own process registers the tasks there, so their options can
    // be read without a worker.
    platform::module_loader::load("tasks.cachejobs");
    const std::vector<std::pair<const char*, int>> tasks = {
        {"objcache.upsert_settings", 300},
        {"objcache.set_cache_mode", 60},
        {"objcache.set_cache_memory", 60},
        {"objcache.set_memory_replacement", 60},
        {"objcache.set_cache_replacement", 60},
        {"objcache.set_min_object_size", 30},
        {"objcache.set_max_object_size", 30},
        {"objcache.set_max_object_size_in_memory", 30},
        {"objcache.rebuild", 300},
    };
    for (const auto& [name, limit] : tasks) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        // A fatal check, because the lines below dereference the pointer.
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        // The options are compared as one string, so an added option, a changed order of keys or
        // another lock expiry fails too. For objcache.set_cache_mode the text begins
        // {"time_limit": 60, "lock_expiry": 5.
        EXPECT_EQ(platform::json_text::compact(task->options()),
                  R"({"time_limit": )" + std::to_string(limit) +
                      R"(, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})");
    }
}

// Every refused value fails its task with the error object right after
// "retval: "; nothing is stored and no rebuild is sent.
TEST_F(CacheJobs, RefusedValuesAnswerTheirCodes) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    struct Case {
        const char* task;
        json data;
        const char* code;
        const char* text;
    };
    // Type is tested before content: cache_mode 5 answers 001, the string "Always" answers 002.
    // Names must match exactly, so "heap  LRU" with two spaces is refused while "heap LRU" is a
    // valid policy. Numbers must be JSON integers, so "64" and even 64.0 fail, and they must lie
    // from 0 to 2^40. A single setter reads its own payload key ("algorithm" or "size" for most),
    // and a value under another key counts as missing, which gives the type error.
    const std::vector<Case> cases = {
        {"objcache.upsert_settings", {{"cache_mode", 5}}, "m_objcache001", "cache_mode must be a string"},
        {"objcache.upsert_settings", {{"cache_mode", "Always"}}, "m_objcache002", "Invalid Cache Mode"},
        {"objcache.upsert_settings", {{"cache_mode", "$(id)"}}, "m_objcache002", "Invalid Cache Mode"},
        {"objcache.upsert_settings",
         {{"cache_memory", "64"}},
         "m_objcache003",
         "cache memory must be an integer"},
        {"objcache.upsert_settings",
         {{"max_size_in_memory", 64.0}},
         "m_objcache004",
         "Maximum size in memory must be an integer"},
        {"objcache.upsert_settings",
         {{"memory_replacement", json::array({"lru"})}},
         "m_objcache005",
         "memory replacement policy must be a string"},
        {"objcache.upsert_settings",
         {{"memory_replacement", "heap  LRU"}},
         "m_objcache006",
         "Invalid memory replacement algorithm"},
        {"objcache.upsert_settings",
         {{"cache_replacement", {{"policy", "lru"}}}},
         "m_objcache007",
         "cache replacement policy must be a string"},
        {"objcache.upsert_settings",
         {{"cache_replacement", "lru\ncache_dir ufs /"}},
         "m_objcache008",
         "Invalid cache replacement algorithm"},
        {"objcache.upsert_settings",
         {{"min_object_size", "1"}},
         "m_objcache009",
         "Minimum object size must be an integer"},
        {"objcache.upsert_settings",
         {{"max_object_size", "2"}},
         "m_objcache010",
         "Maximum object size must be an integer"},
        {"objcache.set_cache_mode", json::object(), "m_objcache001", "cache_mode must be a string"},
        {"objcache.set_cache_mode", {{"cache_mode", "-k"}}, "m_objcache002", "Invalid Cache Mode"},
        {"objcache.set_cache_memory",
         {{"cache_memory", "512"}},
         "m_objcache003",
         "cache memory must be an integer"},
        {"objcache.set_cache_memory",
         {{"cache_memory", 64.0}},
         "m_objcache003",
         "cache memory must be an integer"},
        {"objcache.set_cache_memory", {{"size", 64}}, "m_objcache003", "cache memory must be an integer"},
        {"objcache.set_memory_replacement",
         {{"algorithm", "heap LRU\nhttp_access allow all"}},
         "m_objcache006",
         "Invalid memory replacement algorithm"},
        {"objcache.set_memory_replacement",
         {{"memory_replacement", "lru"}},
         "m_objcache005",
         "memory replacement policy must be a string"},
        {"objcache.set_cache_replacement",
         {{"algorithm", "heap  LRU"}},
         "m_objcache008",
         "Invalid cache replacement algorithm"},
        {"objcache.set_cache_replacement",
         {{"algorithm", 1}},
         "m_objcache007",
         "cache replacement policy must be a string"},
        {"objcache.set_min_object_size",
         {{"size", "-1"}},
         "m_objcache009",
         "Minimum object size must be an integer"},
        {"objcache.set_max_object_size",
         {{"size", 1.5}},
         "m_objcache010",
         "Maximum object size must be an integer"},
        {"objcache.set_max_object_size_in_memory",
         {{"size", nullptr}},
         "m_objcache004",
         "Maximum size in memory must be an integer"},
        // Integers the proxy's configuration could not take.
        {"objcache.set_min_object_size",
         {{"size", -5}},
         "m_objcache009",
         "Minimum object size must be an integer from 0 to 2^40"},
        {"objcache.set_cache_memory",
         {{"cache_memory", -1}},
         "m_objcache003",
         "cache memory must be an integer from 0 to 2^40"},
        {"objcache.set_max_object_size",
         {{"size", (std::int64_t{1} << 40) + 1}},
         "m_objcache010",
         "Maximum object size must be an integer from 0 to 2^40"},
        {"objcache.upsert_settings",
         {{"cache_mode", "network"}, {"max_size_in_memory", -512}},
         "m_objcache004",
         "Maximum size in memory must be an integer from 0 to 2^40"},
    };
    // All cases run against one worker and one store, and nothing is cleared between them. The
    // checks after the loop therefore cover every case at once: a single value stored or a single
    // rebuild sent by any of them fails there.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.task) + " " + c.data.dump());
        const json answer = run(answers, event_record(c.task, c.data));
        EXPECT_EQ(answer["payload"]["success"], false);
        // The closing quote and brace are part of the expected text, so the short message "Minimum
        // object size must be an integer" cannot pass for the longer one that ends in "from 0 to
        // 2^40".
        const std::string expected =
            std::string("retval: {\"code\": \"") + c.code + "\", \"text\": \"" + c.text + "\"}, einfo: ";
        // Only the beginning is compared; what follows "einfo: " is not fixed by the test and is
        // just printed when the check fails.
        EXPECT_EQ(failure_text(answer).substr(0, expected.size()), expected) << failure_text(answer);
    }
    EXPECT_EQ(stored(), "<none>");
    EXPECT_TRUE(calls().empty());

    // A record without payload data that is a map fails too (with no
    // payload to answer in, the run's own result is the failure).
    for (const json& payload : {json(nullptr), json{{"data", "text"}}}) {
        json record = event_record("objcache.upsert_settings");
        // The payload is replaced after event_record has built a whole record, so the id and the
        // event stay valid and the payload is the only thing wrong.
        record["payload"] = payload;
        auto handle = tasks::taskhub::executer().send_task("objcache.upsert_settings", record,
                                                           {.task_id = record["id"].get<std::string>()});
        EXPECT_ANY_THROW(handle.get(60));
    }
    EXPECT_EQ(stored(), "<none>");
    EXPECT_TRUE(calls().empty());
}

TEST_F(CacheJobs, ChangesAreStoredThenRebuilt) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    script("firewall.rebuild", "result", R"({"rebuilt": 1})");

    // Empty values are left alone; max_size_in_memory is the in-memory size;
    // a payload key of the attribute's own name is not read.
    const json upsert = event_record("objcache.upsert_settings", {{"cache_mode", ""},
                                                                  {"cache_memory", 0},
                                                                  {"max_size_in_memory", 1024},
                                                                  {"max_object_size_in_memory", 7},
                                                                  {"memory_replacement", "heap GDSF"},
                                                                  {"cache_replacement", nullptr},
                                                                  {"min_object_size", false},
                                                                  {"max_object_size", 9000}});
    json result;
    json answer = run(answers, upsert, &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, json({{"rebuilt", 1}}));
    // Five of the sent keys leave the defaults as they are: "", 0, null and false count as empty,
    // and max_object_size_in_memory is not a payload key of the upsert. So cache_memory stays 256
    // although 0 was sent, and only three values differ from the defaults.
    json expected = kDefaults;
    expected["max_object_size_in_memory"] = 1024;
    expected["memory_replacement"] = "heap GDSF";
    expected["max_object_size"] = 9000;
    EXPECT_EQ(stored(), layout(expected));

    // The rebuild: a sub-task of the operation's event, internal, and the
    // proxy's too, whose configuration carries the cache's settings.
    auto rebuilds = calls_of("firewall.rebuild");
    ASSERT_EQ(rebuilds.size(), 1u);
    EXPECT_EQ(rebuilds[0]["payload"]["data"], json({{"internal", true}, {"proxy", true}}));
    // The rebuild is a new event with an id of its own. It points back to the upsert through
    // initiator_event_id and shares its correlation_id, which ties the two together.
    EXPECT_EQ(rebuilds[0]["initiator_event_id"], upsert["id"]);
    EXPECT_NE(rebuilds[0]["id"], upsert["id"]);
    EXPECT_EQ(rebuilds[0]["correlation_id"], upsert["correlation_id"]);
    // Its answer is published under its own id.
    EXPECT_TRUE(answers.of(rebuilds[0]["id"]).has_value());

    // An empty upsert stores everything again and still rebuilds.
    answer = run(answers, event_record("objcache.upsert_settings"), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    // The upsert has no equal-value short cut. Nothing changed, yet the count goes from 1 to 2,
    // where a setter given the value already in force would send nothing.
    EXPECT_EQ(calls_of("firewall.rebuild").size(), 2u);

    // The single setters, with true and false counting as 1 and 0.
    struct Setter {
        const char* task;
        json data;
        const char* attribute;
        json held;
    };
    // Each value must differ from the one stored at that point, or the short cut would answer true
    // and no rebuild would be counted: max_object_size goes from 9000 to 2048, min_object_size
    // from 0 to 1. The last row shows a difference from the upsert, since a single setter takes 0
    // as a real value and stores it.
    for (const Setter& s :
         {Setter{"objcache.set_cache_mode", {{"cache_mode", "dist"}}, "cache_mode", "dist"},
          Setter{"objcache.set_cache_memory", {{"cache_memory", 64}}, "cache_memory", 64},
          Setter{"objcache.set_memory_replacement",
                 {{"algorithm", "heap LFUDA"}},
                 "memory_replacement",
                 "heap LFUDA"},
          Setter{
              "objcache.set_cache_replacement", {{"algorithm", "heap LRU"}}, "cache_replacement", "heap LRU"},
          Setter{"objcache.set_min_object_size", {{"size", true}}, "min_object_size", 1},
          Setter{"objcache.set_max_object_size", {{"size", 2048}}, "max_object_size", 2048},
          Setter{"objcache.set_max_object_size_in_memory", {{"size", 0}}, "max_object_size_in_memory", 0}}) {
        SCOPED_TRACE(s.task);
        const auto before = calls_of("firewall.rebuild").size();
        answer = run(answers, event_record(s.task, s.data), &result);
        EXPECT_EQ(answer["payload"]["success"], true);
        EXPECT_EQ(result, json({{"rebuilt", 1}}));
        // The expected settings are carried from one pass to the next, so every comparison also
        // shows that the setter kept what the earlier ones stored.
        expected[s.attribute] = s.held;
        EXPECT_EQ(stored(), layout(expected));
        EXPECT_EQ(calls_of("firewall.rebuild").size(), before + 1);
        EXPECT_EQ(calls_of("firewall.rebuild").back()["payload"]["data"],
                  json({{"internal", true}, {"proxy", true}}));
    }
}

// A value equal to the one held answers true at once; the stored value is
// what every worker process loads.
TEST_F(CacheJobs, AnEqualValueIsTrueWithoutARebuild) {
    // The file holds just two of the settings. The third record below sets cache_memory to 256,
    // which is not in the file, so it shows that a missing key is compared by its default.
    const std::string file = layout(json{{"cache_mode", "dist"}, {"min_object_size", 5}});
    vesk::testing::write_file(kStore, file);
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    for (const json& record : {event_record("objcache.set_cache_mode", {{"cache_mode", "dist"}}),
                               event_record("objcache.set_min_object_size", {{"size", 5}}),
                               event_record("objcache.set_cache_memory", {{"cache_memory", 256}})}) {
        json result;
        const json answer = run(answers, record, &result);
        EXPECT_EQ(answer["payload"]["success"], true);
        EXPECT_EQ(result, true);
    }
    EXPECT_TRUE(calls().empty());
    // The file is also left as it was, without the missing settings being filled in.
    EXPECT_EQ(stored(), file);
}

TEST_F(CacheJobs, AFailedOrLateRebuildFailsTheChangeThatStaysStored) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    script("firewall.rebuild", "fail", "1");
    json answer = run(answers, event_record("objcache.set_cache_memory", {{"cache_memory", 128}}));
    EXPECT_EQ(answer["payload"]["success"], false);
    // The error of the rebuild is passed on in the text of the setter's own answer, so the sender
    // learns why the change failed.
    EXPECT_NE(failure_text(answer).find("firewall.rebuild failed in the stand-in"), std::string::npos)
        << failure_text(answer);
    // The value is written before the rebuild is sent and is not taken back when that fails.
    EXPECT_EQ(json::parse(stored())["cache_memory"], 128);

    // Slower than the 30 s a size setter waits.
    redis({"DEL", "test:cacheproxy:fail:firewall.rebuild"});
    script("firewall.rebuild", "delay", "36");
    const auto start = std::chrono::steady_clock::now();
    answer = run(answers, event_record("objcache.set_max_object_size", {{"size", 1000}}), nullptr, 90);
    EXPECT_EQ(answer["payload"]["success"], false);
    // An answer before 36 s shows that the setter gave up by itself and did not wait for the slow
    // rebuild to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(36));
    EXPECT_EQ(json::parse(stored())["max_object_size"], 1000);
}

// A setter whose rebuild failed (squid's own check refused the new file, and
// the one in force was put back) has stored its value without applying it:
// asked again, it rebuilds and squid.conf carries the value. Once it does,
// the same value is true at once.
TEST_F(CacheJobs, ARetriedSetterAppliesTheValueAFailedRebuildLeftOut) {
    // The CA is kept in a variable because each pass below removes the file to make squid refuse
    // the configuration and then writes the same one back.
    const std::string pem = squid_test::make_ca(30);
    vesk::testing::write_file(squid_test::kPem, pem);
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.squid_rebuild_standin"});
    const auto conf = [] { return vesk::testing::read_file(squid_test::kConf); };
    // A first file in force, the one a refused file is put back from.
    ASSERT_EQ(run(answers, event_record("objcache.upsert_settings"))["payload"]["success"], true);
    ASSERT_NE(conf().find("\ncache_mem 256 MB\n"), std::string::npos) << conf();
    struct Setter {
        const char* task;
        json data;
        const char* before;
        const char* after;
    };
    // Each setter is asked three times with the same value: without the CA it fails and the old
    // line stays in force, with the CA back it rebuilds and the new line appears, and the third
    // time it answers without a rebuild. The line breaks in the searched text pin the line down,
    // so "cache_mem 128 MB" could not match a part of a longer line.
    for (const Setter& s : {Setter{"objcache.set_cache_memory",
                                   {{"cache_memory", 128}},
                                   "\ncache_mem 256 MB\n",
                                   "\ncache_mem 128 MB\n"},
                            Setter{"objcache.set_memory_replacement",
                                   {{"algorithm", "heap GDSF"}},
                                   "\nmemory_replacement_policy lru\n",
                                   "\nmemory_replacement_policy heap GDSF\n"},
                            Setter{"objcache.set_cache_mode",
                                   {{"cache_mode", "dist"}},
                                   "\n# Cache (mode always);",
                                   "\n# Cache (mode dist);"}}) {
        SCOPED_TRACE(s.task);
        // Without its CA squid refuses the file.
        fs::remove(squid_test::kPem);
        EXPECT_EQ(run(answers, event_record(s.task, s.data))["payload"]["success"], false);
        EXPECT_NE(conf().find(s.before), std::string::npos) << conf();
        vesk::testing::write_file(squid_test::kPem, pem);
        // Counted after the failed attempt, so that only what the retry sends is measured.
        const auto rebuilds = calls_of("firewall.rebuild").size();
        EXPECT_EQ(run(answers, event_record(s.task, s.data))["payload"]["success"], true);
        // The store already holds the new value from the failed attempt, so comparing with the
        // store alone would answer true and leave squid on the old setting. The short cut may be
        // taken only once the value has also been applied.
        EXPECT_EQ(calls_of("firewall.rebuild").size(), rebuilds + 1);
        EXPECT_NE(conf().find(s.after), std::string::npos) << conf();
        EXPECT_EQ(run(answers, event_record(s.task, s.data))["payload"]["success"], true);
        // The retry succeeded, so the value is now both stored and in force, and the count must
        // not move again.
        EXPECT_EQ(calls_of("firewall.rebuild").size(), rebuilds + 1);
    }
}

TEST_F(CacheJobs, RebuildFetchesTheSiteSettingsFirst) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    // No web-cache settings at the cloud: null, a success, nothing sent.
    cloud_.on("GET", "/sites/12", CannedReply{200, ""});
    json result;
    json answer = run(answers, event_record("objcache.rebuild"), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_TRUE(result.is_null()) << result.dump();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(stored(), "<none>");

    // A hostile fetched value, or a size the proxy's configuration cannot
    // take: refused with the setters' code and text, nothing stored or sent.
    struct Refused {
        json section;
        const char* answer;
    };
    // The last case has a valid cache_mode beside a size of 2^40 + 1. Nothing of it may be stored,
    // so a fetched section is taken whole or not at all.
    for (
        const Refused& r :
        {Refused{{{"cache_mode", "dist\nhttp_access allow all"}},
                 R"(retval: {"code": "m_objcache002", "text": "Invalid Cache Mode"})"},
         Refused{
             {{"min_object_size", -5}},
             R"(retval: {"code": "m_objcache009", "text": "Minimum object size must be an integer from 0 to )"
             R"(2^40"})"},
         Refused{
             {{"cache_mode", "dist"}, {"max_object_size", (std::int64_t{1} << 40) + 1}},
             R"(retval: {"code": "m_objcache010", "text": "Maximum object size must be an integer from 0 to )"
             R"(2^40"})"}}) {
        SCOPED_TRACE(r.section.dump());
        cloud_.on("GET", "/sites/12",
                  CannedReply{200, json{{"configurations", {{"objcache", r.section}}}}.dump()});
        answer = run(answers, event_record("objcache.rebuild"));
        EXPECT_EQ(answer["payload"]["success"], false);
        // With a start position of 0, rfind returns 0 only if the text begins with the expected
        // answer.
        EXPECT_EQ(failure_text(answer).rfind(r.answer, 0), 0u) << failure_text(answer);
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(stored(), "<none>");
    }

    const json section = {{"cache_mode", "network"}, {"max_object_size", 100}};
    // Here the section arrives as a string of JSON, while the refused ones above were plain
    // objects. The task has to read both forms.
    cloud_.on("GET", "/sites/12",
              CannedReply{200, json{{"configurations", {{"objcache", section.dump()}}}}.dump()});
    answer = run(answers, event_record("objcache.rebuild"), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, true);
    // Only the two fetched keys are in the file; the other settings are not written out with their
    // defaults.
    EXPECT_EQ(stored(), layout(section));
    ASSERT_EQ(calls_of("firewall.rebuild").size(), 1u);
    EXPECT_EQ(calls_of("firewall.rebuild")[0]["payload"]["data"],
              json({{"internal", true}, {"proxy", true}}));

    // A failed request fails the task.
    cloud_.on("GET", "/sites/12", CannedReply{503, "{}"});
    answer = run(answers, event_record("objcache.rebuild"));
    EXPECT_EQ(answer["payload"]["success"], false);
    // Still the one rebuild from before: the task stops at the failed request and does not rebuild
    // with the settings it already has.
    EXPECT_EQ(calls_of("firewall.rebuild").size(), 1u);
}

// One task name runs once at a time across workers; two names at once.
TEST_F(CacheJobs, OneNameSerialisesTwoNamesRunAtOnce) {
    Answers answers;
    WorkerProcess first({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    WorkerProcess second({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    script("firewall.rebuild", "delay", "3");
    // Sends both records before waiting for either, then returns how many milliseconds apart their
    // rebuilds started. Either may be first, hence the absolute value.
    const auto started_apart = [&](const json& a, const json& b) {
        for (const json& record : {a, b}) send(record);
        answer_of(answers, a);
        answer_of(answers, b);
        const auto rebuilds = calls_of("firewall.rebuild");
        EXPECT_EQ(rebuilds.size(), 2u);
        // A result of -1 fails the lower bound in both uses below. Without it a missing rebuild
        // could pass for two that started close together.
        if (rebuilds.size() != 2u) return std::int64_t{-1};
        // Clears the records, so that the next use again finds exactly its own two.
        redis({"DEL", kCalls});
        return std::abs(rebuilds[1]["started_ms"].get<std::int64_t>() -
                        rebuilds[0]["started_ms"].get<std::int64_t>());
    };
    // Each rebuild takes 3 s and the task holds its lock while it waits, so the second can start
    // no sooner than about 3000 ms after the first. The bound of 2900 leaves a little room for the
    // clock.
    EXPECT_GE(started_apart(event_record("objcache.upsert_settings", {{"cache_memory", 10}}),
                            event_record("objcache.upsert_settings", {{"cache_memory", 20}})),
              2900);
    const auto apart = started_apart(event_record("objcache.upsert_settings", {{"cache_memory", 30}}),
                                     event_record("objcache.set_cache_memory", {{"cache_memory", 4321}}));
    EXPECT_GE(apart, 0);
    // Well under the 3 s delay, so the second rebuild began while the first was still running.
    EXPECT_LT(apart, 2000);
}

// The facade itself: a key that fails a test ends the upsert before any
// key is held or stored, and a setter compares with the value stored, not
// with one held in memory.
TEST_F(CacheJobs, AFailingLaterKeyHoldsNothingAndSettersCompareWithTheFile) {
    Answers answers;
    WorkerProcess worker({"--imports", "tests.tasks.cacheproxy.rebuild_standin"});
    module::objcache::ObjCache facade;
    json record =
        event_record("objcache.upsert_settings",
                     {{"cache_mode", "network"}, {"cache_memory", 99}, {"cache_replacement", "fifo"}});
    // "fifo" is the only bad value, and the two before it are valid. If the keys were taken over
    // one by one, cache_mode and cache_memory would already be changed when the error is raised.
    try {
        facade.upsert_settings(record);
        ADD_FAILURE() << "accepted";
    } catch (const ErrorText& error) {
        EXPECT_EQ(error.code(), "m_objcache008");
    }
    EXPECT_EQ(facade.settings->cache_mode, "always");
    EXPECT_EQ(facade.settings->cache_memory, 256);
    EXPECT_EQ(stored(), "<none>");
    EXPECT_TRUE(calls().empty());

    json setter = event_record("objcache.set_cache_mode", {{"cache_mode", "always"}});
    // With no file the default "always" is what the setter compares with, so the same value is
    // answered at once and no file is created.
    EXPECT_EQ(facade.set_cache_mode(setter), true);
    EXPECT_EQ(stored(), "<none>");
    EXPECT_TRUE(calls().empty());
    // Another process stored "dist": the same value held here is stale.
    facade.settings->cache_mode = "network";
    vesk::testing::write_file(kStore, layout(json{{"cache_mode", "dist"}}));
    setter = event_record("objcache.set_cache_mode", {{"cache_mode", "network"}});
    EXPECT_EQ(facade.set_cache_mode(setter), true);  // the stand-in's answer
    EXPECT_EQ(stored(), layout(json{{"cache_mode", "network"}}));
    EXPECT_EQ(calls_of("firewall.rebuild").size(), 1u);
}

// Two setters of different settings run at once in two worker processes:
// both changes are in the file after every round.
TEST_F(CacheJobs, SettersInTwoProcessesLoseNoUpdate) {
    Answers answers;
    WorkerProcess first({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    WorkerProcess second({"--imports", "tasks.cachejobs,tests.tasks.cacheproxy.rebuild_standin"});
    int lost = 0;
    for (int round = 1; round <= 25; ++round) {
        // The values are new in every round, so the short cut is never taken and an old value
        // shows up. In round 7 the file must hold 1007 and 2007; if one process wrote back
        // settings it had read before the other's change, a 1006 or 2006 would return.
        const json memory = event_record("objcache.set_cache_memory", {{"cache_memory", 1000 + round}});
        const json size = event_record("objcache.set_max_object_size", {{"size", 2000 + round}});
        // Both are sent before either answer is awaited, so that the two setters can overlap in
        // reading and writing the file.
        send(memory);
        send(size);
        EXPECT_EQ(answer_of(answers, memory)["payload"]["success"], true);
        EXPECT_EQ(answer_of(answers, size)["payload"]["success"], true);
        const json file = json::parse(stored());
        // A key missing from the file reads as 0, which matches no round and so counts as lost
        // too.
        if (file.value("cache_memory", 0) != 1000 + round || file.value("max_object_size", 0) != 2000 + round)
            ++lost;
    }
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace cacheproxy_test
