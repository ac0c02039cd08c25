/*
 * Sends messages to the system log in pieces: each level method passes through send, which has
 * wrap cut the text and hands the pieces to one logger. Wrapping runs on code points: the text is
 * decoded, its blanks are evened out, it is split into chunks, and the chunks are packed greedily
 * and encoded again. The level comes from the settings file, and a setting that can't be used
 * falls back to info with a complaint logged through the same path. That is why the handler has to
 * be in place before the level is read.
 */
#include "library/helper/syslogsink.hpp"

#include <syslog.h>

#include <cwctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"

namespace library::helper::syslogsink {
namespace {

namespace logging = platform::logging;
using json = nlohmann::ordered_json;

constexpr const char* kUndefined = "Using default log settings because of undefined log setting: ";
constexpr const char* kUnreadable = "Using default log settings because failed to read log settings: ";

// UTF-8 to code points and back; a byte that is no valid UTF-8 travels as
// U+DC80 + byte and comes back unchanged.
std::u32string decode(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // continuation byte in lead position matches none of the patterns and gets 0.
        const int length = byte < 0x80         ? 1
                           : (byte >> 5) == 6  ? 2
                           : (byte >> 4) == 14 ? 3
                           : (byte >> 3) == 30 ? 4
                                               : 0;
        // The size test comes before the continuation bytes are read, so a sequence cut off by the
        // end of the text is invalid and nothing past the end is touched.
        bool valid = length > 0 && i + length <= text.size();
        char32_t code = length == 1   ? byte
                        : length == 2 ? byte & 0x1F
                        : length == 3 ? byte & 0x0F
                                      : byte & 0x07;
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: for C3 A9 the code starts as 0x03 and becomes
            // 0x03 << 6 | 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        if (valid) {
            out.push_back(code);
            i += length;
        } else {
            out.push_back(0xDC80 + byte);
            // Only the lead byte is consumed, so the bytes after it are tried again as leads: in
            // E2 41 the 41 still decodes as "A".
            ++i;
        }
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC80);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ASCII blanks only; a no-break space (U+00A0) is not one of them and so holds its word together.
bool is_blank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Letters as word-wrapping sees them: word characters that are no digits.
bool is_letter(char32_t c) {
    if (c == '_') return true;
    if (c < 0x80) return std::isalpha(static_cast<int>(c)) != 0;
    return !(c >= 0xDC80 && c <= 0xDCFF);
}

// Makes every blank a plain space, so the later steps need to handle one kind only. The column
// counts code points since the last line end, which is what the tab stops are measured from.
std::u32string expand_and_blank(const std::u32string& text) {
    std::u32string out;
    std::size_t column = 0;
    for (const char32_t c : text) {
        if (c == '\t') {
            // At least one space results: column 3 gives 5, column 8 gives 8.
            const std::size_t spaces = 8 - column % 8;
            out.append(spaces, U' ');
            column += spaces;
        } else if (c == '\n' || c == '\r') {
            out.push_back(U' ');
            column = 0;
        } else {
            out.push_back(is_blank(c) ? U' ' : c);
            ++column;
        }
    }
    return out;
}

// Whether a hyphenated word may break right after the hyphen at `i`.
bool breaks_after_hyphen(const std::u32string& word, std::size_t i) {
    // An index past the end answers false, so the look-ahead needs no bounds checks; the
    // look-behind is guarded by the tests on i, which is unsigned.
    auto letter_at = [&](std::size_t k) { return k < word.size() && is_letter(word[k]); };
    // Two letters must stand before the hyphen, or letter, hyphen, letter. "well-known" passes at
    // i = 4, while "e-mail" fails at i = 1 and stays whole.
    const bool before = (i >= 2 && letter_at(i - 1) && letter_at(i - 2)) ||
                        (i >= 3 && letter_at(i - 1) && word[i - 2] == '-' && letter_at(i - 3));
    // The same rule mirrored for the text after the hyphen; digits are no letters, so "2024-01" is
    // not split.
    const bool after = letter_at(i + 1) &&
                       (letter_at(i + 2) || (i + 3 < word.size() && word[i + 2] == '-' && letter_at(i + 3)));
    return before && after;
}

// Splits the text into alternating blank runs and words, with nothing lost: joined again, the
// chunks give the text. "well-known fact" becomes "well-", "known", " " and "fact".
std::vector<std::u32string> chunks_of(const std::u32string& text) {
    std::vector<std::u32string> chunks;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        if (is_blank(text[i])) {
            while (end < text.size() && is_blank(text[end])) ++end;
            chunks.push_back(text.substr(i, end - i));
        } else {
            while (end < text.size() && !is_blank(text[end])) ++end;
            const std::u32string word = text.substr(i, end - i);
            std::size_t start = 0;
            for (std::size_t k = 0; k < word.size(); ++k)
                if (word[k] == '-' && breaks_after_hyphen(word, k)) {
                    chunks.push_back(word.substr(start, k + 1 - start));
                    start = k + 1;
                }
            // The rest is never empty, because a break requires a letter after its hyphen.
            chunks.push_back(word.substr(start));
        }
        i = end;
    }
    return chunks;
}

bool all_blank(const std::u32string& chunk) {
    for (const char32_t c : chunk)
        if (!is_blank(c)) return false;
    return true;
}

// Spells the rejected value for the complaint line: strings appear without quotes, and a missing
// log_level, passed in as null, reads "None".
std::string text_of_setting(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::null: return "None";
        case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case json::value_t::number_float: return platform::json_text::format_double(value.get<double>());
        default: return value.dump();
    }
}

// The level name the settings ask for, or the complaint why they cannot be used.
std::pair<std::string, std::string> level_from_settings() {
    // An empty second member means the setting was usable. Whatever goes wrong below is turned
    // into "info" plus a reason, so an absent or broken file does not stop a Log from being built.
    const std::string path(settings::Paths::Configurations::log_settings);
    try {
        std::ifstream in(path);
        if (!in) throw std::system_error(errno, std::generic_category(), path);
        std::stringstream text;
        text << in.rdbuf();
        const json settings = json::parse(text.str());
        if (!settings.is_object()) throw std::runtime_error("the settings are no JSON object");
        // The key is looked for first because operator[] on a const json object requires it to
        // exist.
        const json value = settings.contains("log_level") ? settings["log_level"] : json();
        if (value.is_array() || value.is_object())
            throw std::runtime_error("unhashable log_level: " + value.dump());
        // The match is exact, so "INFO" is not found and ends in the complaint below, with level
        // info.
        if (value.is_string() && LEVEL_TO_LOGGING_LEVEL.count(value.get<std::string>()))
            return {value.get<std::string>(), ""};
        return {"info", kUndefined + text_of_setting(value)};
    } catch (const std::exception& error) {
        return {"info", kUnreadable + std::string(error.what())};
    }
}

}  // namespace

const std::map<std::string, int> LEVEL_TO_SYSLOG_LEVEL = {
    {"DEBUG", LOG_DEBUG}, {"INFO", LOG_INFO},     {"WARNING", LOG_WARNING},
    {"ERROR", LOG_ERR},   {"CRITICAL", LOG_CRIT},
};

// Must keep "info": level_from_settings falls back to that name and arrange_level looks it up with
// at().
const std::map<std::string, logging::Level> LEVEL_TO_LOGGING_LEVEL = {
    {"debug", logging::Level::debug},       {"info", logging::Level::info},
    {"warning", logging::Level::warning},   {"error", logging::Level::error},
    {"critical", logging::Level::critical},
};

// Leaves the logger without a handler, so whoever calls this has to add one and set the level
// afterwards. Clearing first keeps handlers the logger already had from sending a line a second
// time.
void arrange_logger(logging::Logger& logger) {
    logger.set_level(logging::Level::notset);
    logger.set_propagate(false);
    logger.clear_handlers();
}

SyslogHandler::SyslogHandler(std::string identifier)
    : logging::SyslogHandler(std::move(identifier), LOG_LOCAL0) {}

// The parameter is moved into identifier_, so get_logger has to read the member. This relies on
// the class declaring identifier_ before logger_.
Log::Log(std::string identifier)
    : identifier_(std::move(identifier)), logger_(&logging::get_logger(identifier_)) {
    arrange_logger(*logger_);
    // Its lines go to the system log whatever a later file set-up configures.
    logger_->set_self_managed(true);
    logger_->set_disabled(false);
    logger_->add_handler(std::make_shared<SyslogHandler>(identifier_));
    // Comes last, since it may log an error line, which needs the handler added above.
    arrange_level();
}

void Log::arrange_level() {
    const auto [name, complaint] = level_from_settings();
    // at() finds the name in every case: it is either a key just checked or "info".
    logger_->set_level(LEVEL_TO_LOGGING_LEVEL.at(name));
    if (!complaint.empty()) error(complaint);
}

// An empty or all-blank message yields no pieces and therefore logs nothing.
void Log::send(logging::Level level, const std::string& message) {
    for (const auto& piece : wrap(message)) logger_->log(level, piece);
}

void Log::debug(const std::string& message) {
    send(logging::Level::debug, message);
}
void Log::info(const std::string& message) {
    send(logging::Level::info, message);
}
void Log::warning(const std::string& message) {
    send(logging::Level::warning, message);
}
void Log::error(const std::string& message) {
    send(logging::Level::error, message);
}
void Log::critical(const std::string& message) {
    send(logging::Level::critical, message);
}

// Width counts code points, not bytes, so a multi-byte character is never cut in half, and a piece
// of 990 characters can take more than 990 bytes.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
    auto chunks = chunks_of(expand_and_blank(decode(text)));
    std::vector<std::string> pieces;
    std::size_t next = 0;
    while (next < chunks.size()) {
        if (!pieces.empty() && all_blank(chunks[next])) ++next;
        std::vector<std::u32string> line;
        std::size_t length = 0;
        // With width 10, "hello world" has chunks of 5, 1 and 5: the first two make 6, the third
        // would make 11, so "world" waits for the next piece.
        while (next < chunks.size() && length + chunks[next].size() <= width) {
            length += chunks[next].size();
            line.push_back(std::move(chunks[next++]));
        }
        if (next < chunks.size() && chunks[next].size() > width) {
            // A word longer than a whole piece: cut it, after a hyphen if one fits.
            std::u32string& word = chunks[next];
            const std::size_t room = std::max<std::size_t>(width - length, 1);
            std::size_t cut = room;
            // Only the part that fits is searched, and a non-hyphen must precede the hyphen, so
            // leading dashes are not split off. With room 6, "2024-0123456789" has its hyphen at 4
            // and is cut to "2024-".
            const auto hyphen = word.rfind(U'-', room - 1);
            if (hyphen != std::u32string::npos && hyphen > 0 && word.find_first_not_of(U'-') < hyphen)
                cut = hyphen + 1;
            line.push_back(word.substr(0, cut));
            // The remainder stays at the same index and opens the next piece.
            word.erase(0, cut);
        }
        // One removal is enough, since a blank run is a single chunk.
        if (!line.empty() && all_blank(line.back())) line.pop_back();
        std::u32string piece;
        for (const auto& chunk : line) piece += chunk;
        if (!piece.empty()) pieces.push_back(encode(piece));
    }
    return pieces;
}

}  // namespace library::helper::syslogsink
