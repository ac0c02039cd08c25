#include "platform/taskq/broker.hpp"

#include <algorithm>
#include <chrono>

#include "platform/json_text.hpp"
#include "platform/taskq/message.hpp"

namespace platform::taskq {

namespace {

// KEYS: unacked, unacked_index, then the queues in the order they are served.
// ARGV: how many to take, the time of taking, then the delivery tags to
// acknowledge. Acknowledges, then pops and records each message in the table
// in kombu's layout, with one command per key for the whole take. The body
// is base64 text, so the transport's own members are the only places the
// quoted names occur; a message in another layout is read as JSON. What has
// no delivery tag is not an envelope: it is returned unrecorded, for the
// worker to report and drop.
//
// The "#!lua" line makes the server refuse the whole script up front when it
// is out of memory; without it the script would fail at its first write,
// after the pops, and lose what it popped.
constexpr const char* kTakeScript = R"lua(#!lua
-- The text after the first `head .. tail` in raw, up to the next quote. The
-- search goes by `tail`, which begins with a character that is rare in a
-- message (the quote that begins `head` is everywhere), and looks back for
-- `head` at each place found.
local function member(raw, head, tail)
  local skip = #head
  local init = skip + 1
  while true do
    local first, last = string.find(raw, tail, init, true)
    if not first then return nil end
    if string.sub(raw, first - skip, first - 1) == head then
      return string.match(raw, '^([^"\\]*)"', last + 1)
    end
    init = first + 1
  end
end
-- Each command takes many members at once; in chunks, to stay far below
-- the number of values unpack may put on the stack.
local function each_chunk(list, per, fn)
  for first = 1, #list, per do fn(unpack(list, first, math.min(first + per - 1, #list))) end
end
if #ARGV >= 3 then
  local acks = {}
  for i = 3, #ARGV do acks[#acks + 1] = ARGV[i] end
  each_chunk(acks, 500, function(...) redis.call('ZREM', KEYS[2], ...) end)
  each_chunk(acks, 500, function(...) redis.call('HDEL', KEYS[1], ...) end)
end
local out, index, entries = {}, {}, {}
local want = tonumber(ARGV[1])
for q = 3, #KEYS do
  if #out >= want then break end
  local raws = redis.call('RPOP', KEYS[q], want - #out)
  if raws then
    for _, raw in ipairs(raws) do
      local tag = member(raw, '"delivery', '_tag": "')
      local ex = member(raw, '"e', 'xchange": "')
      local rk = member(raw, '"routing', '_key": "')
      if not (tag and ex and rk) then
        local ok, env = pcall(cjson.decode, raw)
        if ok and type(env) == 'table' and type(env.properties) == 'table' then
          tag = env.properties.delivery_tag
          local info = env.properties.delivery_info
          if type(info) ~= 'table' then info = {} end
          -- as JSON string contents, quotes and backslashes escaped
          ex = string.sub(cjson.encode(type(info.exchange) == 'string' and info.exchange or ''), 2, -2)
          rk = string.sub(cjson.encode(type(info.routing_key) == 'string' and info.routing_key or ''), 2, -2)
        end
      end
      if type(tag) == 'string' then
        -- A tag read from text that is not JSON: recorded all the same (a
        -- missing name must not end the script after its pops).
        ex, rk = ex or '', rk or ''
        index[#index + 1] = ARGV[2]
        index[#index + 1] = tag
        entries[#entries + 1] = tag
        entries[#entries + 1] = '[' .. raw .. ', "' .. ex .. '", "' .. rk .. '"]'
      end
      out[#out + 1] = raw
    end
  end
end
each_chunk(index, 1000, function(...) redis.call('ZADD', KEYS[2], ...) end)
each_chunk(entries, 1000, function(...) redis.call('HSET', KEYS[1], ...) end)
return out
)lua";

// KEYS: unacked, unacked_index, then the queues to push on. ARGV: the
// delivery tag, the message. Pushes and removes the record in one step, or
// (refused up front, as above) does nothing at all.
constexpr const char* kMoveBackScript = R"lua(#!lua
for i = 3, #KEYS do redis.call('RPUSH', KEYS[i], ARGV[2]) end
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('HDEL', KEYS[1], ARGV[1])
return 1
)lua";

std::vector<std::string> move_back(const std::string& tag, const std::string& message,
                                   const std::vector<std::string>& queues) {
    std::vector<std::string> words = {"EVAL", kMoveBackScript, std::to_string(2 + queues.size()), kUnacked,
                                      kUnackedIndex};
    words.insert(words.end(), queues.begin(), queues.end());
    words.push_back(tag);
    words.push_back(message);
    return words;
}

// The time of taking in whole seconds (what a restore by age needs): the
// server keeps a small sorted set as a packed list, and compares an integer
// score there without parsing each member's score text on every insert.
std::string now_score() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
}

bool is_noscript(const redis::ResponseError& e) {
    return std::string_view(e.what()).substr(0, 8) == "NOSCRIPT";
}

std::vector<std::string> texts(const json& reply) {
    std::vector<std::string> out;
    if (!reply.is_array()) return out;
    out.reserve(reply.size());
    for (const auto& item : reply) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

BrokerLink::BrokerLink(redis::Pool& pool, std::vector<std::string> queues)
    : pool_(pool), queues_(std::move(queues)) {}

void BrokerLink::bind_queues() {
    std::vector<std::vector<std::string>> commands;
    for (const auto& queue : queues_)
        commands.push_back({"SADD", "_kombu.binding." + queue, queue + "\x06\x16\x06\x16" + queue});
    pool_.pipeline(commands);
}

std::vector<std::string> BrokerLink::script_words(int count, const std::vector<std::string>& acks) const {
    std::vector<std::string> words = {"EVALSHA", script_sha_, std::to_string(2 + queues_.size()), kUnacked,
                                      kUnackedIndex};
    words.insert(words.end(), queues_.begin(), queues_.end());
    words.push_back(std::to_string(std::max(0, count)));
    words.push_back(now_score());
    words.insert(words.end(), acks.begin(), acks.end());
    return words;
}

// The script runs by its digest (loaded once, and again when the server lost
// it); the take is the last command of `commands`.
std::vector<std::string> BrokerLink::run_take(std::vector<std::vector<std::string>> commands) {
    if (script_sha_.empty()) {
        script_sha_ = pool_.command({"SCRIPT", "LOAD", kTakeScript}).get<std::string>();
        commands.back()[1] = script_sha_;
    }
    try {
        return texts(pool_.pipeline(commands).back());
    } catch (const redis::ResponseError& e) {
        if (!is_noscript(e)) throw;
    }
    // Whatever came before the take has run; only the take is sent again.
    script_sha_.clear();
    std::vector<std::string> words = commands.back();
    words[0] = "EVAL";
    words[1] = kTakeScript;
    return texts(pool_.command(words));
}

std::vector<std::string> BrokerLink::take(int count, const std::vector<std::string>& acks) {
    return run_take({script_words(count, acks)});
}

std::vector<std::string> BrokerLink::wait_and_take(double timeout, int count,
                                                   const std::vector<std::string>& acks) {
    // Moving the last element to the same end of the same list changes
    // nothing: the wait leaves the message where it is, for the take.
    const std::string& queue = queues_[next_waited_++ % queues_.size()];
    const std::string seconds = json_text::format_double(std::max(0.01, timeout));
    return run_take({{"BLMOVE", queue, queue, "RIGHT", "RIGHT", seconds}, script_words(count, acks)});
}

void BrokerLink::acknowledge(const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    std::vector<std::string> zrem = {"ZREM", kUnackedIndex};
    std::vector<std::string> hdel = {"HDEL", kUnacked};
    zrem.insert(zrem.end(), tags.begin(), tags.end());
    hdel.insert(hdel.end(), tags.begin(), tags.end());
    pool_.pipeline({zrem, hdel});
}

void BrokerLink::put_back(const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    std::vector<std::vector<std::string>> reads;
    for (const auto& tag : tags) reads.push_back({"HGET", kUnacked, tag});
    const auto entries = pool_.pipeline(reads);
    // Restore only these: the table's other entries belong to running jobs.
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (!entries[i].is_string()) continue;
        try {
            const json parsed = json::parse(entries[i].get<std::string>());
            commands.push_back(
                move_back(tags[i], json_text::compact(parsed.at(0)), {parsed.at(2).get<std::string>()}));
        } catch (const std::exception&) {
            // Left in the table: the next start restores or drops it.
        }
    }
    pool_.pipeline(commands);
}

int restore_unacked(redis::Pool& broker) {
    const json entries = broker.command({"HGETALL", kUnacked});
    int restored = 0;
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        const std::string tag = entries[i].get<std::string>();
        std::vector<std::vector<std::string>> commands;
        try {
            json entry = json::parse(entries[i + 1].get<std::string>());
            json& payload = entry.at(0);
            const std::string exchange = entry.at(1).get<std::string>();
            const std::string routing_key = entry.at(2).get<std::string>();
            if (payload.contains("headers") && payload["headers"].is_object())
                payload["headers"]["redelivered"] = true;
            if (payload.contains("properties") && payload["properties"].is_object() &&
                payload["properties"].contains("delivery_info") &&
                payload["properties"]["delivery_info"].is_object())
                payload["properties"]["delivery_info"]["redelivered"] = true;
            std::vector<std::string> queues;
            if (!exchange.empty()) {
                const json members = broker.command({"SMEMBERS", "_kombu.binding." + exchange});
                const std::string sep = "\x06\x16";
                for (const auto& member : members) {
                    const std::string text = member.get<std::string>();
                    const auto first = text.find(sep);
                    if (first == std::string::npos || text.substr(0, first) != routing_key) continue;
                    const auto last = text.rfind(sep);
                    queues.push_back(text.substr(last + sep.size()));
                }
            }
            if (queues.empty()) queues.push_back(routing_key.empty() ? kDefaultQueue : routing_key);
            commands.push_back(move_back(tag, json_text::compact(payload), queues));
            ++restored;
        } catch (const json::exception&) {
            // An entry that cannot be read is dropped rather than kept for ever.
            commands = {{"ZREM", kUnackedIndex, tag}, {"HDEL", kUnacked, tag}};
        }
        broker.pipeline(commands);
    }
    return restored;
}

}  // namespace platform::taskq
