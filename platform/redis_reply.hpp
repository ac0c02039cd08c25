#pragma once
// The value of a hiredis reply, shared by the blocking and the asynchronous
// pools: nil is null, integers stay numbers, arrays become lists and every
// other kind (strings, status and error texts) becomes its text.

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "platform/redis.hpp"

namespace platform::redis::detail {

json reply_to_json(const redisReply* reply);

// The words that sign in with `login`.
std::vector<std::string> auth_words(const Login& login);

}  // namespace platform::redis::detail
