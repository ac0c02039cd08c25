#!lua name=vesk_json
-- JSON documents for servers without the JSON module.
--
-- A document is a list of two items: a marker and the document's compact JSON
-- text. A list keeps plain GET, HGET and the like answering WRONGTYPE, as they
-- do against module documents, and the marker tells documents from the task
-- queue's lists. The client validates and normalises every JSON text before
-- it gets here (compact layout, member order kept), so this code only finds,
-- replaces, adds and removes top-level members inside that text; it never
-- decodes a document, which would lose the order of its members.
--
-- Arguments: KEYS[1] the document's key; ARGV[1] the member's name as JSON
-- text ("" for the whole document); ARGV[2] the path as the caller wrote it
-- (for error texts); ARGV[3] the new value's JSON text (json_set only).

local MARKER = 'vesk.json-document.v1'
local WRONGTYPE = 'WRONGTYPE Operation against a key holding the wrong kind of value'

-- The document's text; nil when the key does not exist; false when the key
-- holds something other than a document.
local function load(key)
    local items = redis.pcall('LRANGE', key, 0, 1)
    if items.err then return false end
    if #items == 0 then return nil end
    if items[1] ~= MARKER or items[2] == nil then return false end
    return items[2]
end

local function no_such_path(path)
    local member = string.gsub(path, '^%.', '')
    return redis.error_reply("ERR Path '$." .. member .. "' does not exist")
end

-- Index of the quote that closes the string opening at i.
local function string_end(s, i)
    local p = i + 1
    while true do
        local q = string.find(s, '["\\]', p)
        if string.byte(s, q) == 34 then return q end
        p = q + 2
    end
end

-- Index of the last character of the value starting at i.
local function value_end(s, i)
    local c = string.byte(s, i)
    if c == 34 then return string_end(s, i) end
    if c == 123 or c == 91 then
        local depth = 0
        local p = i
        while true do
            local q = string.find(s, '[%[%]{}"]', p)
            local b = string.byte(s, q)
            if b == 34 then
                p = string_end(s, q) + 1
            else
                if b == 123 or b == 91 then depth = depth + 1 else depth = depth - 1 end
                if depth == 0 then return q end
                p = q + 1
            end
        end
    end
    local q = string.find(s, '[,}%]]', i)
    if q then return q - 1 end
    return #s
end

-- Where the top-level member `name` (JSON text of its name) sits in the
-- object `doc`: start of its name, start and end of its value; nil if absent.
local function find_member(doc, name)
    if string.byte(doc, 2) == 125 then return nil end
    local p = 2
    while true do
        local name_end = string_end(doc, p)
        local value_start = name_end + 2
        local last = value_end(doc, value_start)
        if name_end - p + 1 == #name and string.sub(doc, p, name_end) == name then
            return p, value_start, last
        end
        if string.byte(doc, last + 1) == 125 then return nil end
        p = last + 2
    end
end

local function is_object(doc)
    return string.byte(doc, 1) == 123
end

local function with_member(doc, name, value)
    local _, value_start, last = find_member(doc, name)
    if value_start then
        return string.sub(doc, 1, value_start - 1) .. value .. string.sub(doc, last + 1)
    end
    if doc == '{}' then return '{' .. name .. ':' .. value .. '}' end
    return string.sub(doc, 1, -2) .. ',' .. name .. ':' .. value .. '}'
end

local function without_member(doc, first, last)
    if string.byte(doc, first - 1) == 44 then
        return string.sub(doc, 1, first - 2) .. string.sub(doc, last + 1)
    end
    if string.byte(doc, last + 1) == 44 then
        return string.sub(doc, 1, first - 1) .. string.sub(doc, last + 2)
    end
    return '{}'
end

local function json_set(keys, args)
    local key, name, path, value = keys[1], args[1], args[2], args[3]
    local doc = load(key)
    if doc == false then return redis.error_reply(WRONGTYPE) end
    if name == '' then
        if doc == nil then
            redis.call('RPUSH', key, MARKER, value)
        else
            redis.call('LSET', key, 1, value)
        end
        return redis.status_reply('OK')
    end
    if doc == nil then return redis.error_reply('ERR new objects must be created at the root') end
    if not is_object(doc) then return no_such_path(path) end
    redis.call('LSET', key, 1, with_member(doc, name, value))
    return redis.status_reply('OK')
end

local function json_get(keys, args)
    local name, path = args[1], args[2]
    local doc = load(keys[1])
    if doc == false then return redis.error_reply(WRONGTYPE) end
    if doc == nil then return false end
    if name == '' then return doc end
    if not is_object(doc) then return no_such_path(path) end
    local _, value_start, last = find_member(doc, name)
    if not value_start then return no_such_path(path) end
    return string.sub(doc, value_start, last)
end

local function json_del(keys, args)
    local key, name = keys[1], args[1]
    local doc = load(key)
    if doc == false then return redis.error_reply(WRONGTYPE) end
    if doc == nil then return 0 end
    if name == '' then return redis.call('DEL', key) end
    if not is_object(doc) then return 0 end
    local first, _, last = find_member(doc, name)
    if not first then return 0 end
    redis.call('LSET', key, 1, without_member(doc, first, last))
    return 1
end

redis.register_function('vesk_json_set', json_set)
redis.register_function{function_name = 'vesk_json_get', callback = json_get, flags = {'no-writes'}}
redis.register_function('vesk_json_del', json_del)
