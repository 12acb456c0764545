/*
 * Turns one JSON envelope line into a short, column-aligned line of words. JsonReader parses the
 * text into a Value tree, and envelope_content finds the single kind under "Treadmill". A
 * describer for that kind (DFU frame, gait result, or any other message) picks out fields and
 * renders them as Python's str(), repr() and json.dumps write them. append_message_line then lays
 * the message id, kind and text out in fixed columns. sensor_app_has parses the same way only to
 * test whether a SensorApp carries a given key.
 */
#include "message_line.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stridekit::tools {
namespace {

// A JSON value as Python's json.loads gives it: numbers keep their text
// (an int when it has neither a point nor an exponent, a float otherwise).
struct Value {
    enum class Type : std::uint8_t { Null, False, True, Number, String, Array, Object };
    Type type = Type::Null;
    std::string text;              // a number's text, a string's characters (UTF-8)
    std::vector<Value> items;      // an array's items, an object's values
    std::vector<std::string> keys; // an object's keys, one for each value

    // Linear search over keys: the first matching key wins, and a value that is not an object, or
    // lacks the key, gives nullptr.
    const Value* get(std::string_view key) const {
        if (type != Type::Object) return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &items[i];
        return nullptr;
    }
    bool is_string() const noexcept { return type == Type::String; }
};

// Recursive-descent parser over a view it does not own; at_ is the read position and moves
// forward, except where string() rewinds it after an unpaired surrogate.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // Succeeds only when one whole value parses and nothing but white space follows it, so "1 2"
    // fails; on failure `out` may hold a partly built tree.
    bool read(Value& out) {
        if (!value(out, 0)) return false;
        skip_space();
        return at_ == s_.size();
    }

private:
    // Bounds recursion: a value at depth 65 or more below the top one is refused instead of
    // growing the stack.
    static constexpr int kMaxDepth = 64;

    void skip_space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal and
    // fails without reading past it.
    bool literal(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Dispatch is on the first non-space character; anything that opens no other value is tried as
    // a number.
    bool value(Value& out, int depth) {
        if (depth > kMaxDepth) return false;
        skip_space();
        if (at_ >= s_.size()) return false;
        switch (s_[at_]) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': out.type = Value::Type::String; return string(out.text);
            case 'n': out.type = Value::Type::Null; return literal("null");
            case 't': out.type = Value::Type::True; return literal("true");
            case 'f': out.type = Value::Type::False; return literal("false");
            default: return number(out);
        }
    }

    // Takes the longest run of signs, digits, points and exponent letters as the number's text,
    // without checking its shape; an empty run, as for a stray letter, fails.
    bool number(Value& out) {
        const std::size_t start = at_;
        while (at_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos) ++at_;
        if (at_ == start) return false;
        out.type = Value::Type::Number;
        out.text = s_.substr(start, at_ - start);
        return true;
    }

    // Entered on the '['. After each item a ']' ends the array and a ',' asks for another; "[1,]"
    // fails because the ']' is then tried as a value.
    bool array(Value& out, int depth) {
        out.type = Value::Type::Array;
        ++at_;
        skip_space();
        if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
        for (;;) {
            if (!value(out.items.emplace_back(), depth + 1)) return false;
            skip_space();
            if (at_ >= s_.size()) return false;
            if (s_[at_++] == ']') return true;
            if (s_[at_ - 1] != ',') return false;
        }
    }

    // Keys and values are pushed in step, so keys[i] names items[i]; a key must be a quoted string
    // followed by ':'.
    bool object(Value& out, int depth) {
        out.type = Value::Type::Object;
        ++at_;
        skip_space();
        if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
        for (;;) {
            skip_space();
            if (at_ >= s_.size() || s_[at_] != '"' || !string(out.keys.emplace_back())) return false;
            skip_space();
            if (at_ >= s_.size() || s_[at_++] != ':') return false;
            if (!value(out.items.emplace_back(), depth + 1)) return false;
            skip_space();
            if (at_ >= s_.size()) return false;
            if (s_[at_++] == '}') return true;
            if (s_[at_ - 1] != ',') return false;
        }
    }

    bool hex4(std::uint32_t& out) {
        if (s_.size() - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // Encodes a code point in one to four UTF-8 bytes chosen by range; e.g. 0xE9 is below 0x800,
    // so 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Copies characters up to the closing quote, undoing escapes; raw bytes, non-ASCII ones
    // included, pass through as they are.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= s_.size()) return false;
            const char c = s_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            switch (s_[at_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(at_, 2) == "\\u") {
                        const std::size_t back = at_;
                        at_ += 2;
                        std::uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            at_ = back;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// ---- values as Python writes them ----------------------------------------------

bool is_float_text(std::string_view number) {
    // As with json.loads, a point or an exponent makes the number a float, so "1e2" is written
    // 100.0 while "100" stays 100.
    return number.find_first_of(".eE") != std::string_view::npos;
}

// repr() of the float a JSON number reads as: the shortest digits that read
// back to the same double, fixed for exponents -4 to 15, else d.ddde+XX.
void append_py_float(std::string& out, std::string_view number) {
    double value = 0;
    // Text that from_chars cannot read leaves the value at 0.
    std::from_chars(number.data(), number.data() + number.size(), value);
    char buf[40];
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-6.73e+01"
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    const auto exp_text = sci.substr(e + 1);
    // from_chars takes no leading '+', so it is stepped over.
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    // Worked example: 67.30 gives "6.73e+01", digits "673" and exponent 1, so k = 2 and the point
    // goes after two digits: 67.3. For 1e2 the digits are "1" and k = 3, so zeros pad it to 100.0.
    const int k = exponent + 1;  // where the point goes: 0.digits x 10^k
    // k runs from -3 to 16 here, the decimal exponents -4 to 15: 0.0001 (k = -3) is written
    // 0.0001, while 0.00001 and 1e16 fall through to 1e-05 and 1e+16.
    if (k > -4 && k <= 16) {
        if (k <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-k), '0');
            out += digits;
        } else if (k >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(k - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(k));
            out += '.';
            out.append(digits, static_cast<std::size_t>(k));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char tail[16];
    // At least two exponent digits with an explicit sign, as in 1e+16 and 1e-05.
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    out += tail;
}

// Integers are copied as their text, however many digits they have.
void append_py_number(std::string& out, std::string_view number) {
    if (is_float_text(number))
        append_py_float(out, number);
    else
        out += number;
}

// A list or a dict as both Python and json.dumps write them: ", " between
// items and ": " after a key, each key and item written by the caller's own.
template <class Key, class Item>
void append_items(std::string& out, const Value& v, Key&& key, Item&& item) {
    const bool object = v.type == Value::Type::Object;
    out += object ? '{' : '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        if (object) {
            key(v.keys[i]);
            out += ": ";
        }
        item(v.items[i]);
    }
    out += object ? '}' : ']';
}

// repr() of a string: quoted as Python quotes it (no field of the schema
// puts one in a list; non-ASCII characters are kept as they are).
void append_py_repr_string(std::string& out, std::string_view text) {
    // Double quotes are chosen only when the text holds a single quote and no double quote, so
    // it's becomes "it's". The chosen quote and backslashes are escaped, other control characters
    // become \xNN, and bytes from 0x80 up are copied.
    const bool double_quotes = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    const char quote = double_quotes ? '"' : '\'';
    out += quote;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += quote;
}

void append_py_repr(std::string& out, const Value& v);

// str() of a value.
void append_py_str(std::string& out, const Value& v) {
    // A string stands bare at the top, but inside a list or dict its keys and items go through
    // repr(), so ["a"] is written ['a']; null and booleans take Python's words.
    switch (v.type) {
        case Value::Type::Null: out += "None"; return;
        case Value::Type::False: out += "False"; return;
        case Value::Type::True: out += "True"; return;
        case Value::Type::Number: append_py_number(out, v.text); return;
        case Value::Type::String: out += v.text; return;
        case Value::Type::Array:
        case Value::Type::Object:
            append_items(
                out, v, [&](std::string_view key) { append_py_repr_string(out, key); },
                [&](const Value& item) { append_py_repr(out, item); });
            return;
    }
}

// repr() of a value: a string quoted, anything else as str() writes it.
void append_py_repr(std::string& out, const Value& v) {
    if (v.is_string()) return append_py_repr_string(out, v.text);
    append_py_str(out, v);
}

// Code points of UTF-8 text.
std::size_t width(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, takes
    // one column.
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Text wider than `columns` is written whole, with no padding and no cut; the same holds for
// append_padded_right.
void append_padded_left(std::string& out, std::string_view text, std::size_t columns) {
    out += text;
    if (const std::size_t w = width(text); w < columns) out.append(columns - w, ' ');
}

void append_padded_right(std::string& out, std::string_view text, std::size_t columns) {
    if (const std::size_t w = width(text); w < columns) out.append(columns - w, ' ');
    out += text;
}

// json.dumps(value): ", " and ": " between items, non-ASCII characters as
// \uXXXX escapes, floats as repr() writes them.
void append_json_dumps(std::string& out, const Value& v);

void append_json_dumps_string(std::string& out, std::string_view s) {
    auto escape = [&](std::uint32_t unit) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", unit);
        out += buf;
    };
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || c == 0x7F) escape(c);
                    else out += static_cast<char>(c);
            }
            continue;
        }
        // A UTF-8 sequence (the decoder only hands on valid UTF-8).
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        std::uint32_t cp = c & (0x3F >> extra);
        // The bound on s.size() stops a cut-off sequence at the end of the text; i then jumps past
        // it and the loop ends.
        for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
    }
    out += '"';
}

// Numbers come out as append_py_number writes them, while strings and keys go through
// append_json_dumps_string at every level of nesting.
void append_json_dumps(std::string& out, const Value& v) {
    switch (v.type) {
        case Value::Type::Null: out += "null"; return;
        case Value::Type::False: out += "false"; return;
        case Value::Type::True: out += "true"; return;
        case Value::Type::Number: append_py_number(out, v.text); return;
        case Value::Type::String: append_json_dumps_string(out, v.text); return;
        case Value::Type::Array:
        case Value::Type::Object:
            append_items(
                out, v, [&](std::string_view key) { append_json_dumps_string(out, key); },
                [&](const Value& item) { append_json_dumps(out, item); });
            return;
    }
}

// ---- the demo's words -------------------------------------------------------------

const Value kEmpty{};  // what an absent object reads as: nothing inside

// str(obj.get(key, fallback))
std::string str_or(const Value& obj, std::string_view key, std::string_view fallback) {
    // A present key gives its str() even when the value is null ("None"); only an absent key gives
    // the fallback.
    std::string s;
    if (const Value* v = obj.get(key))
        append_py_str(s, *v);
    else
        s = fallback;
    return s;
}

// kEmpty is a Null with no keys or items, so lookups in it fall back and loops over its items run
// zero times.
const Value& object_or_empty(const Value& obj, std::string_view key) {
    const Value* v = obj.get(key);
    return v ? *v : kEmpty;
}

// A name looked up in a table of words, or `fallback` when it is not there.
template <std::size_t N>
std::string word_for(const Value* v, const std::pair<std::string_view, std::string_view> (&words)[N],
                     std::string fallback) {
    // Only a string value is looked up; an unknown name, a non-string or a missing value gives the
    // fallback.
    if (v && v->is_string())
        for (const auto& [name, word] : words)
            if (v->text == name) return std::string(word);
    return fallback;
}

constexpr std::pair<std::string_view, std::string_view> kFeet[] = {{"LEFT_FOOT", "left foot"},
                                                                  {"RIGHT_FOOT", "right foot"}};
constexpr std::pair<std::string_view, std::string_view> kAbnormal[] = {
    {"NO_LOAD", "no load"}, {"HANDRAIL_SUPPORTED", "handrail supported"}, {"UNILATERAL_DRAGGING", "unilateral dragging"}};
constexpr std::pair<std::string_view, std::string_view> kBelt[] = {
    {"ST_STOP", "stopped"}, {"ST_RUN", "running"}, {"ST_DECAY", "slowing down"}};

struct Described {
    std::string kind;
    std::string text;
};

// The step part is written only when "pattern" is present, and the abnormal part only when
// "abnormalGait" is. Joined by "; " and padded to 52 columns, they are followed by the time, so
// with neither the text is 52 spaces and then the time.
Described describe_gait(const Value& ga) {
    const std::string when = "t=" + str_or(ga, "timestamp", "0") + " ms, sport " + str_or(ga, "sportId", "0") + ", " +
                             str_or(ga, "sportRuntime", "0") + " s";
    std::string parts;
    if (const Value* pattern = ga.get("pattern")) {
        std::string step = word_for(ga.get("foot"), kFeet, "foot ?") + ", ";
        // ASCII upper-case letters of the pattern are lowered and other bytes kept; a pattern that
        // is not a string has empty text and adds nothing.
        for (const char c : pattern->text) step += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        step += ", " + str_or(ga, "gaitDuration", "0") + " ms, load " + str_or(ga, "stepLoad", "0");
        parts = std::move(step);
    }
    const Value* abnormal = ga.get("abnormalGait");
    if (abnormal) {
        std::string plain;
        append_py_str(plain, *abnormal);
        if (!parts.empty()) parts += "; ";
        parts += "ABNORMAL GAIT: " + word_for(abnormal, kAbnormal, plain);
    }
    std::string text;
    append_padded_left(text, parts, 52);
    text += ' ';
    text += when;
    // Any abnormalGait key makes the kind "abnormal gait", even when a step is described too.
    return {abnormal ? "abnormal gait" : "step", std::move(text)};
}

// A string's length in code points, or an array's or object's item count; an absent key, a number
// or a literal gives 0.
std::string length_of(const Value& obj, std::string_view key) {
    const Value* v = obj.get(key);
    if (!v) return "0";
    return std::to_string(v->is_string() ? width(v->text) : v->items.size());
}

// The first content field of a whole message, in words.
Described describe_app(const Value& app) {
    // Keys are tried in this fixed order, and the first one present decides the description; a
    // message with none of them is written whole, as json.dumps would write it.
    if (const Value* info = app.get("deviceInfo"))
        return {"device info",
                "serial " + str_or(*info, "serialNumber", "?") + ", firmware " + str_or(*info, "firmwareRevision", "?")};
    if (app.get("deviceEvt")) return {"device event", str_or(app, "deviceEvt", "")};
    if (const Value* tm = app.get("tmData")) {
        const std::string state = word_for(tm->get("st"), kBelt, str_or(*tm, "st", "?"));
        return {"belt", state + ", speed " + str_or(*tm, "realSpeed", "0") + " (target " + str_or(*tm, "targetSpeed", "0") +
                            "), gradient " + str_or(*tm, "gradient", "0")};
    }
    if (const Value* imu = app.get("imuData")) {
        const Value* acc = imu->get("accRawData");
        const std::size_t acc_chars = acc && acc->is_string() ? width(acc->text) : 0;
        // The byte count is three quarters of the accRawData text's length in code points, e.g. 16
        // characters give 12.
        return {"IMU data", "seq " + str_or(*imu, "seqNum", "0") + ", " + std::to_string(acc_chars * 3 / 4) +
                                " acc bytes, euler " + str_or(*imu, "eularRawData", "[]")};
    }
    if (const Value* resp = app.get("imuResp")) {
        // A missing config reads as empty, so imuMode and imuSr then show "?".
        const Value& config = object_or_empty(*resp, "config");
        return {"IMU config", str_or(config, "imuMode", "?") + " at " + str_or(config, "imuSr", "?") +
                                  ", coefficients acc " + str_or(*resp, "accCoefficient", "0") + ", gyro " +
                                  str_or(*resp, "gyroCoefficient", "0")};
    }
    if (const Value* flex = app.get("flexResp"))
        return {"flex config", str_or(object_or_empty(*flex, "config"), "sampleRate", "?")};
    if (const Value* flex = app.get("flexData"))
        return {"flex data", "seq " + str_or(*flex, "seqNum", "0") + ", " + length_of(*flex, "channelAdcValue") + " channels"};
    if (const Value* amps = app.get("ampsData"))
        return {"amplifiers", "seq " + str_or(*amps, "seqNum", "0") + ", " + length_of(*amps, "ampsValue") + " values"};
    if (const Value* ota = app.get("otaResp"))
        return {"firmware update", str_or(*ota, "state", "NONE") + ", offset " + str_or(*ota, "offset", "0")};
    std::string dumped;
    append_json_dumps(dumped, app);
    return {"message", std::move(dumped)};
}

// Shows cmd_type, length and at most the first eight data items as two hex digits each, then "
// ..." when there are more.
Described describe_dfu(const Value& dfu) {
    static constexpr char kHex[] = "0123456789abcdef";
    const Value& data = object_or_empty(dfu, "data");
    std::string text = str_or(dfu, "cmd_type", "") + ", " + str_or(dfu, "length", "") + " bytes: ";
    for (std::size_t i = 0; i < data.items.size() && i < 8; ++i) {
        // atoi reads each item's number text (0 for anything else), and only the low byte is kept,
        // e.g. 300 shows as 2c.
        const unsigned byte = static_cast<unsigned>(std::atoi(data.items[i].text.c_str())) & 0xFF;
        if (i) text += ' ';
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    if (data.items.size() > 8) text += " ...";
    return {"DFU frame", std::move(text)};
}

// The kind and content of an envelope, or nullptr.
const Value* envelope_content(const Value& envelope, std::string_view& kind) {
    // The envelope must hold "Treadmill" as an object with exactly one member; that member's key
    // is the kind, and its value must itself be an object.
    const Value* family = envelope.get("Treadmill");
    if (!family || family->type != Value::Type::Object || family->items.size() != 1) return nullptr;
    kind = family->keys[0];
    return family->items[0].type == Value::Type::Object ? &family->items[0] : nullptr;
}

}  // namespace

// Parses and checks the envelope before touching `out`, so a false return leaves `out` as it was.
// The line is two spaces, msgId right-aligned in 4 columns, two spaces, the kind left-aligned in
// 16, a space, the text and a newline.
bool append_message_line(std::string_view envelope_json, std::string& out) {
    Value envelope;
    if (!JsonReader(envelope_json).read(envelope)) return false;
    std::string_view kind;
    const Value* content = envelope_content(envelope, kind);
    if (!content) return false;
    std::string msg_id;
    Described d;
    // DFU frames carry no msgId, so their id column is blank; AnalysisResult content is a gait
    // result, and every other kind is described as a whole message.
    if (kind == "DfuFrame") {
        d = describe_dfu(*content);
    } else {
        msg_id = str_or(*content, "msgId", "");
        d = kind == "AnalysisResult" ? describe_gait(*content) : describe_app(*content);
    }
    out += "  ";
    append_padded_right(out, msg_id, 4);
    out += "  ";
    append_padded_left(out, d.kind, 16);
    out += ' ';
    out += d.text;
    out += '\n';
    return true;
}

// False when the text does not parse, the envelope has the wrong shape or the kind is not
// SensorApp; a key present with a null value still counts.
bool sensor_app_has(std::string_view envelope_json, std::string_view json_name) {
    Value envelope;
    if (!JsonReader(envelope_json).read(envelope)) return false;
    std::string_view kind;
    const Value* content = envelope_content(envelope, kind);
    return content && kind == "SensorApp" && content->get(json_name) != nullptr;
}

}  // namespace stridekit::tools
