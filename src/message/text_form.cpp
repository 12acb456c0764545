// The diagnostic text form of decoded messages, as log lines show them: every
// field of the message's table in number order, nested messages as Some(...)
// or None, enumerations by variant name (the number when undefined):
// Name { count: 3, inner: Some(Inner { text: "A", ... }), kind: VariantName, absent: None }
#include <cmath>

#include "message/json_writer.hpp"
#include "message/enums.hpp"
#include "message/sensor_app.hpp"
#include "util/text.hpp"

namespace stridekit::message {

namespace {

// The message form, declared first so the writers of nested messages find it.
template <schema::Described Msg>
void put(std::string& out, const Msg& m);

// Shortest round-trip digits with at least one decimal place (1.0, 0.0001);
// exponent notation at 1e16 and above and for non-zero values below 1e-4.
void put_float(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const json::FloatDigits d = json::shortest_digits(v);
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.n));
    const int n = d.n, k = d.k;
    if (d.negative) out += '-';
    if (k - 1 >= 16 || (v != 0.0f && k - 1 < -4)) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        text::append_int(out, k - 1);
    } else if (k >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else if (k > 0) {
        out += digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(k));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    }
}

// In double quotes; the quotation mark, the reverse solidus and control
// characters (C0, DEL and C1) escaped, everything else copied.
void put_string(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";  // codes here are below 0xA0
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t code = c;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(s[i + 1]);  // U+0080 to U+009F
        } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
            continue;
        }
        out.append(s, run, i - run);
        out += '\\';
        switch (code) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case 0: out += '0'; break;
            default:
                out.append("u{", 2);
                if (code >= 0x10) out += kHex[code >> 4];
                out += kHex[code & 0xF];
                out += '}';
        }
        if (code >= 0x80) ++i;
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

// ---- one value, by kind -------------------------------------------------------------

void put(std::string& out, schema::kind::Uint32, std::uint32_t v) { text::append_int(out, v); }
void put(std::string& out, schema::kind::Int32, std::int32_t v) { text::append_int(out, v); }

// The variant name when the value is defined, the plain number otherwise.
template <class E>
void put(std::string& out, schema::kind::Enumeration<E>, std::int32_t v) {
    if (const auto name = enum_info<E>().variant_name(v))
        out += *name;
    else
        text::append_int(out, v);
}

void put(std::string& out, schema::kind::Bool, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, schema::kind::Float, float v) { put_float(out, v); }
void put(std::string& out, schema::kind::String, const std::string& v) { put_string(out, v); }
void put(std::string& out, schema::kind::ByteArray, const Bytes& v) { text::append_dec_list(out, v); }

void put(std::string& out, schema::kind::RepeatedFloat, const std::vector<float>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        put_float(out, v[i]);
    }
    out += ']';
}

void put(std::string& out, schema::kind::RepeatedBytes, const std::vector<Bytes>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        text::append_dec_list(out, v[i]);
    }
    out += ']';
}

template <class Msg>
void put(std::string& out, schema::kind::Message<Msg>, const std::optional<Msg>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

// One field, after its separator: name: value.
template <class FieldT, class Msg>
void put_field(std::string& out, std::string_view separator, const FieldT& f, const Msg& m) {
    out += separator;
    out += f.name;
    out += ": ";
    put(out, schema::kind_of(f), m.*f.member);
}

// Name { a: 1, b: 2 }, every field in number order.
template <schema::Described Msg>
void put(std::string& out, const Msg& m) {
    out += Msg::kName;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (put_field(out, I == 0 ? " { " : ", ", std::get<I>(schema::table<Msg>), m), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(schema::table<Msg>)>>>{});
    out += " }";
}

}  // namespace

void append_debug(std::string& out, const SensorApp& msg) { put(out, msg); }
void append_debug(std::string& out, const GaitAnalysisResult& msg) { put(out, msg); }

}  // namespace stridekit::message
