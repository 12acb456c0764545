// stridekit-decode: decodes captures of the bytes devices sent (raw bytes,
// hex text or pcapng) and prints one line per delivered message (the stream
// envelope as JSON, or the message in words), problems on stderr as log
// lines, and a summary at the end. Bad input never stops it.
#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "link/family.hpp"
#include "link/pcapng.hpp"
#include "message/json.hpp"
#include "receive/gait_check.hpp"
#include "receive/msg_parser.hpp"
#include "batch_pipe.hpp"
#include "hex_reader.hpp"
#include "message_line.hpp"
#include "stderr_log_sink.hpp"

namespace stridekit::tools {
namespace {

constexpr std::string_view kVersion = STRIDEKIT_VERSION;  // from the build
constexpr std::string_view kTarget = log::target::kDecoder;
constexpr std::string_view kUsage =
    "usage: stridekit-decode [options] [FILE...]\n"
    "\n"
    "Decodes the bytes devices sent (each FILE in turn, or standard input when no\n"
    "FILE is given or FILE is \"-\") and prints one line per delivered message: its\n"
    "JSON, for example {\"Treadmill\":{\"SensorApp\":{\"msgId\":1,...}}}, or with\n"
    "--format text the message in words. A FILE is a raw capture (the bytes as\n"
    "received) or a pcapng capture, told apart by its first bytes; of a pcapng\n"
    "capture, the packets each device link received are decoded, one parser per\n"
    "link. Problems are logged to stderr; a summary follows at the end. Bad input\n"
    "never stops the decoder.\n"
    "\n"
    "options:\n"
    "  --format FORMAT    jsonl (one JSON line per message, the default) or text\n"
    "                     (one line per message in words, as examples/demo.py prints)\n"
    "  --types KIND,...   keep only these messages: the kinds SensorApp,\n"
    "                     AnalysisResult and DfuFrame, or the messages that carry a\n"
    "                     field of SensorApp (device_info, tm_data, imu_data, ...;\n"
    "                     ga_result is AnalysisResult)\n"
    "  --hex              the input is hex text: pairs of hex digits; white space,\n"
    "                     commas, brackets and 0x prefixes between bytes are ignored\n"
    "  --family NAME      device family, a MsgType name or value (default Treadmill);\n"
    "                     a pcapng link names its own in if_description\n"
    "  --log-level LEVEL  error, warning, info, debug or off (default warning)\n"
    "  --full-log         do not shorten long log lines (byte dumps)\n"
    "  -q, --quiet        print the messages only: no log lines, no summary\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Exit status: 0 whatever the bytes are, 1 when an input cannot be read or the\n"
    "output written, 2 for a bad command line.\n";

constexpr std::size_t kReadSize = std::size_t{1} << 20;
constexpr std::size_t kOutputFlush = std::size_t{1} << 20;
constexpr std::size_t kLogLineChars = 1000;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<link::MsgType> parse_family(std::string_view text) {
    for (link::MsgType type : link::kAllMsgTypes)
        if (equal_ignoring_case(text, link::msg_type_name(type))) return type;
    unsigned value = 0;
    if (text.empty() || text.size() > 3) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return link::msg_type_from_value(static_cast<std::uint8_t>(value));
}

// A log level, or no log lines at all.
struct LogChoice {
    bool off = false;
    log::Level level = log::Level::Warn;
};

std::optional<LogChoice> parse_level(std::string_view text) {
    using L = log::Level;
    if (equal_ignoring_case(text, "error")) return LogChoice{false, L::Error};
    if (equal_ignoring_case(text, "warning") || equal_ignoring_case(text, "warn")) return LogChoice{false, L::Warn};
    if (equal_ignoring_case(text, "info")) return LogChoice{false, L::Info};
    if (equal_ignoring_case(text, "debug")) return LogChoice{false, L::Debug};
    if (equal_ignoring_case(text, "off")) return LogChoice{true, L::Error};
    return std::nullopt;
}

enum class Format : std::uint8_t { Jsonl, Text };

// The messages --types keeps: whole kinds, and whole messages that carry
// one of some fields (by JSON name). Keeps everything when nothing is named.
struct Selection {
    bool everything = true;
    std::array<bool, 3> kinds{};  // by ReceivedMessage::Kind
    std::vector<std::string_view> fields;

    bool keeps_kind(message::ReceivedMessage::Kind kind) const noexcept {
        return everything || kinds[static_cast<std::size_t>(kind)];
    }
    bool looks_at_fields(message::ReceivedMessage::Kind kind) const noexcept {
        return !fields.empty() && kind == message::ReceivedMessage::Kind::SensorApp;
    }
};

// The content fields of a whole message, each by its schema name and its
// JSON name, from the message's own table.
std::vector<std::pair<std::string_view, std::string_view>> sensor_app_fields() {
    std::vector<std::pair<std::string_view, std::string_view>> names;
    std::apply([&](const auto&... field) { (names.emplace_back(field.name, field.json_name), ...); },
               message::SensorApp::fields());
    std::erase_if(names, [](const auto& n) { return n.first == "msg_id"; });
    return names;
}

std::optional<Selection> parse_types(std::string_view text) {
    using Kind = message::ReceivedMessage::Kind;
    static const auto fields = sensor_app_fields();
    Selection selection;
    selection.everything = false;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view name = text.substr(at, comma - at);
        at = comma + 1;
        if (equal_ignoring_case(name, "SensorApp")) {
            selection.kinds[static_cast<std::size_t>(Kind::SensorApp)] = true;
        } else if (equal_ignoring_case(name, "AnalysisResult") || name == "ga_result" || name == "gaResult") {
            selection.kinds[static_cast<std::size_t>(Kind::AnalysisResult)] = true;
        } else if (equal_ignoring_case(name, "DfuFrame")) {
            selection.kinds[static_cast<std::size_t>(Kind::DfuFrame)] = true;
        } else {
            const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) {
                return name == f.first || name == f.second;
            });
            if (field == fields.end()) return std::nullopt;
            selection.fields.push_back(field->second);
        }
    }
    return selection;
}

struct Options {
    std::vector<std::string> paths;  // none: standard input; "-" is standard input too
    bool hex = false;
    link::MsgType family = link::MsgType::Treadmill;
    LogChoice log;
    bool full_log = false;
    bool summary = true;
    Format format = Format::Jsonl;
    Selection selection;
};

// One line and a pointer to the help; the exit status of a bad command line.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "stridekit-decode: %s (see --help)\n", message.c_str());
    std::exit(2);
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

Options parse_options(int argc, char** argv) {
    Options opts;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value_of = [&](std::string_view name) -> std::string_view {
            // --name=value or --name value
            if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
            if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        auto is = [&](std::string_view name) {
            return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
        };
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            opts.paths.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("stridekit-decode %s\n", kVersion.data());
            std::exit(0);
        } else if (arg == "--hex") {
            opts.hex = true;
        } else if (arg == "-q" || arg == "--quiet") {
            opts.log.off = true;
            opts.summary = false;
        } else if (arg == "--full-log") {
            opts.full_log = true;
        } else if (is("--family")) {
            const auto text = value_of("--family");
            const auto family = parse_family(text);
            if (!family) usage_error("unknown device family " + quoted(text));
            opts.family = *family;
        } else if (is("--log-level")) {
            const auto text = value_of("--log-level");
            const auto level = parse_level(text);
            if (!level) usage_error("unknown log level " + quoted(text));
            opts.log = *level;
        } else if (is("--format")) {
            const auto text = value_of("--format");
            if (text == "jsonl") opts.format = Format::Jsonl;
            else if (text == "text") opts.format = Format::Text;
            else usage_error("unknown format " + quoted(text) + ", not jsonl or text");
        } else if (is("--types")) {
            const auto text = value_of("--types");
            const auto selection = parse_types(text);
            if (!selection) usage_error("unknown message kind or field in --types " + quoted(text));
            opts.selection = *selection;
        } else {
            usage_error("unknown option " + quoted(arg));
        }
    }
    if (opts.paths.empty()) opts.paths.emplace_back("-");
    return opts;
}

// Buffered standard output; the JSON lines leave in large writes.
class Output {
public:
    Output() { text_.reserve(kOutputFlush + 4096); }
    std::string& text() noexcept { return text_; }
    void maybe_flush() {
        if (text_.size() >= kOutputFlush) flush();
    }
    void flush() {
        if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size()) failed_ = true;
        text_.clear();
        if (std::fflush(stdout) != 0) failed_ = true;
    }
    bool failed() const noexcept { return failed_; }

private:
    std::string text_;
    bool failed_ = false;
};

// Writes the messages the selection keeps into the output, as JSON lines
// or as lines in words.
class LineWriter {
public:
    LineWriter(Output& out, Format format, const Selection& selection)
        : out_(out), format_(format), selection_(selection) {}

    void write(const message::ReceivedMessage& message) {
        if (selection_.everything && format_ == Format::Jsonl) return write_json(message);
        if (!selection_.keeps_kind(message.kind()) && !selection_.looks_at_fields(message.kind())) return;
        // JSON lines go straight into the output; the line in words is
        // made from the JSON.
        std::string& text = format_ == Format::Jsonl ? out_.text() : json_;
        const std::size_t start = text.size();
        if (auto rendered = message::render_stream_envelope(message, text); !rendered)
            return not_rendered(message, rendered.error());
        if (!selection_.keeps_kind(message.kind()) && !carries_a_field(std::string_view(text).substr(start))) {
            text.resize(start);
            return;
        }
        if (format_ == Format::Jsonl) {
            text += '\n';
        } else {
            append_message_line(json_, out_.text());
            json_.clear();
        }
        out_.maybe_flush();
    }

    // Delivered, but the JSON rendering failed.
    std::uint64_t not_rendered() const noexcept { return not_rendered_; }

private:
    // Every message as a JSON line: the usual case, kept short.
    void write_json(const message::ReceivedMessage& message) {
        std::string& text = out_.text();
        if (auto rendered = message::render_stream_envelope(message, text); !rendered) return not_rendered(message, rendered.error());
        text += '\n';
        out_.maybe_flush();
    }

    [[gnu::cold, gnu::noinline]] void not_rendered(const message::ReceivedMessage& message,
                                                   const message::JsonError& error) {
        ++not_rendered_;
        log::emit<log::Level::Error>(kTarget, [&](std::string& line) {
            line += "Failed to render message as JSON: ";
            line += error.message;
            line += ", message: ";
            message::append_debug(line, message);
        });
    }

    bool carries_a_field(std::string_view envelope) const {
        return std::any_of(selection_.fields.begin(), selection_.fields.end(),
                           [&](std::string_view name) { return sensor_app_has(envelope, name); });
    }

    Output& out_;
    Format format_;
    const Selection& selection_;
    std::string json_;  // the JSON a line in words is made from
    std::uint64_t not_rendered_ = 0;
};

// Decoding on the reading thread, rendering and writing on a second one. The
// reader fills batches with the messages and with the log lines written
// between them; the writer writes both in that order, so the output and the
// log are exactly those of a single thread.
class Pipeline {
public:
    explicit Pipeline(LineWriter& writer)
        : writer_(writer), reader_(std::this_thread::get_id()), batch_(pipe_.take_empty()),
          thread_([this] { run_writer(); }) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() { finish(); }

    bool on_reader_thread() const noexcept { return std::this_thread::get_id() == reader_; }

    void add(message::ReceivedMessage&& message) {
        batch_.messages.push_back(std::move(message));
        if (batch_.messages.size() >= kBatchMessages) send();
    }

    void add_log_line(std::string_view line) {
        batch_.log_lines.emplace_back(batch_.messages.size(), line);
        batch_.log_bytes += line.size();
        if (batch_.log_bytes >= kBatchLogBytes) send();
    }

    // Hands over what the current batch holds.
    void send() {
        if (batch_.messages.empty() && batch_.log_lines.empty()) return;
        pipe_.send(std::move(batch_));
        batch_ = pipe_.take_empty();
        // Emptied here, not by the writer: memory goes back to the thread
        // that took it, which is much cheaper than freeing across threads.
        batch_.messages.clear();
        batch_.log_lines.clear();
        batch_.log_bytes = 0;
    }

    // Sends the rest and waits until everything is written.
    void finish() {
        if (!thread_.joinable()) return;
        send();
        pipe_.close();
        thread_.join();
    }

private:
    static constexpr std::size_t kBatchMessages = 1024;
    static constexpr std::size_t kBatchLogBytes = std::size_t{1} << 20;
    static constexpr std::size_t kBatchesInUse = 4;

    struct Batch {
        std::vector<message::ReceivedMessage> messages;
        // Each line with the number of messages written before it.
        std::vector<std::pair<std::size_t, std::string>> log_lines;
        std::size_t log_bytes = 0;
    };

    void run_writer() {
        while (auto batch = pipe_.receive()) {
            auto line = batch->log_lines.begin();
            for (std::size_t i = 0; i < batch->messages.size(); ++i) {
                for (; line != batch->log_lines.end() && line->first == i; ++line) write_stderr(line->second);
                writer_.write(batch->messages[i]);
            }
            for (; line != batch->log_lines.end(); ++line) write_stderr(line->second);
            pipe_.give_back(std::move(*batch));
        }
    }

    LineWriter& writer_;
    std::thread::id reader_;
    BatchPipe<Batch> pipe_{kBatchesInUse};
    Batch batch_;       // being filled by the reader
    std::thread thread_;  // last: starts once everything above is ready
};

// Feeds the parsers of one input (one for raw bytes, one per device link of
// a pcapng capture) and hands every message they produce to the writer, at
// once or through the pipeline.
class Decoder final : public receive::Outlet {
public:
    Decoder(Output& out, LineWriter& writer, Pipeline* pipeline)
        : out_(out), writer_(writer), pipeline_(pipeline) {}
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    receive::MsgParser& add_parser(std::string device_id, link::MsgType family) {
        auto& parser = *parsers_.emplace_back(std::make_unique<receive::MsgParser>(std::move(device_id), family));
        parser.add_outlet(receive::gait_result_check());
        parser.add_outlet(*this);
        return parser;
    }
    std::size_t parser_count() const noexcept { return parsers_.size(); }

    void push(receive::MsgParser& parser, std::span<const std::uint8_t> bytes) {
        bytes_read_ += bytes.size();
        parser.push(bytes);
        if (pipeline_) {
            pipeline_->send();  // what a read brings is not held back for the next one
        } else {
            out_.maybe_flush();
        }
    }

    // End of input: bytes still waiting for the rest of a frame are dropped.
    std::uint64_t leftover() const noexcept {
        std::uint64_t n = 0;
        for (const auto& parser : parsers_) n += parser->buffered();
        return n;
    }
    receive::MsgParserStats stats() const noexcept {
        receive::MsgParserStats total;
        for (const auto& parser : parsers_) {
            const auto& s = parser->stats();
            total.frames_delivered += s.frames_delivered;
            total.crc_failures += s.crc_failures;
            total.decrypt_failures += s.decrypt_failures;
            total.decode_failures += s.decode_failures;
            total.frames_rejected += s.frames_rejected;
            total.bytes_dropped += s.bytes_dropped;
        }
        return total;
    }
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

private:
    // Rendered later, from the envelope (by the writer's thread when there
    // is one): only the gait result needs decoding here.
    bool wants_message() const override { return false; }

    void deliver(receive::Delivery& delivery) override {
        if (pipeline_)
            pipeline_->add(delivery.take_envelope());
        else
            writer_.write(delivery.envelope());
    }

    std::vector<std::unique_ptr<receive::MsgParser>> parsers_;
    Output& out_;
    LineWriter& writer_;
    Pipeline* pipeline_;
    std::uint64_t bytes_read_ = 0;
};

// What an input gave, for its summary line.
struct Summary {
    receive::MsgParserStats stats;
    std::uint64_t not_rendered = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t leftover = 0;
    bool hex = false;
    std::uint64_t hex_skipped = 0;

    Summary& operator+=(const Summary& o) {
        stats.frames_delivered += o.stats.frames_delivered;
        stats.crc_failures += o.stats.crc_failures;
        stats.decrypt_failures += o.stats.decrypt_failures;
        stats.decode_failures += o.stats.decode_failures;
        stats.frames_rejected += o.stats.frames_rejected;
        stats.bytes_dropped += o.stats.bytes_dropped;
        not_rendered += o.not_rendered;
        bytes_read += o.bytes_read;
        leftover += o.leftover;
        hex = hex || o.hex;
        hex_skipped += o.hex_skipped;
        return *this;
    }
};

// "summary: [NAME: ]frames delivered: 286, CRC failures: 2, ..."
void print_summary(const Summary& s, std::string_view name) {
    std::string line = "summary: ";
    if (!name.empty()) {
        line += name;
        line += ": ";
    }
    line += "frames delivered: " + std::to_string(s.stats.frames_delivered) +
            ", CRC failures: " + std::to_string(s.stats.crc_failures) +
            ", decryption failures: " + std::to_string(s.stats.decrypt_failures) +
            ", decoding failures: " + std::to_string(s.stats.decode_failures) +
            ", other frames rejected: " + std::to_string(s.stats.frames_rejected) +
            ", messages not rendered: " + std::to_string(s.not_rendered) +
            ", bytes read: " + std::to_string(s.bytes_read) +
            ", bytes dropped: " + std::to_string(s.stats.bytes_dropped + s.leftover);
    if (s.hex) line += ", non-hex characters skipped: " + std::to_string(s.hex_skipped);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// An input: a file or standard input.
class Input {
public:
    // Opens `path` ("-": standard input); errno on failure. A directory
    // cannot be read as a capture (EISDIR).
    static std::optional<Input> open(const std::string& path, int& error) {
        if (path == "-") return Input(STDIN_FILENO, false, "standard input");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return std::nullopt;
        }
        Input input(fd, true, path);
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            error = EISDIR;
            return std::nullopt;
        }
        return input;
    }
    Input(Input&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_), name_(std::move(other.name_)) {}
    Input& operator=(Input&&) = delete;
    ~Input() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }

    const std::string& name() const noexcept { return name_; }

    // Input that arrives over time (a pipe, a terminal, a device) is read as
    // it comes, and each message is written as soon as its last byte is in;
    // a regular file is read in large blocks.
    bool live() const noexcept {
        struct stat st {};
        return fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
    }

    // Reads into `buffer`: what is there when live (waiting only while
    // nothing is), else until it is full or the file ends. 0 at the end of
    // the input, -1 on an error (errno set).
    long read(std::vector<char>& buffer, bool live) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return filled > 0 ? static_cast<long>(filled) : -1;
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
            if (live) break;
        }
        return static_cast<long>(filled);
    }

private:
    Input(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
    int fd_;
    bool owned_;
    std::string name_;
};

// Reads the blocks of a pcapng capture as they arrive and feeds the packets
// each device link received to a parser of its own.
class PcapngInput {
public:
    PcapngInput(Decoder& decoder, const Options& opts, const std::string& name)
        : decoder_(decoder), opts_(opts), name_(name) {}

    // False once the capture cannot be followed any further.
    bool feed(std::span<const std::uint8_t> bytes) {
        if (stopped_) return false;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        std::size_t used = 0;
        for (;;) {
            const link::PcapngBlock block = reader_.next(std::span<const std::uint8_t>(pending_).subspan(used));
            if (block.kind == link::PcapngBlock::Kind::NeedMore) break;
            if (block.kind == link::PcapngBlock::Kind::Corrupt) {
                const std::uint64_t at = offset_ + used;
                log::emit<log::Level::Error>(kTarget, [&](std::string& text) {
                    text += name_ + ": the capture cannot be read from byte " + std::to_string(at) + " on (";
                    text += link::describe(block.problem);
                    text += "): the rest is not decoded";
                });
                stopped_ = true;
                pending_.clear();
                return false;
            }
            take(block, offset_ + used);
            used += block.length;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        offset_ += used;
        return true;
    }

    // End of input: a block cut short is reported, not decoded.
    void finish() {
        if (stopped_ || pending_.empty()) return;
        log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
            text += name_ + ": the capture ends inside a block (" + std::to_string(pending_.size()) +
                    " bytes from byte " + std::to_string(offset_) + " on): they are not decoded";
        });
    }

private:
    // A device link of the current section: its parser is made when its
    // first received packet comes.
    struct Link {
        bool decoded = false;
        std::string device_id;
        link::MsgType family = link::MsgType::Treadmill;
        receive::MsgParser* parser = nullptr;
    };

    // More links than this in one capture are not decoded: each parser
    // holds a receive buffer of its own.
    static constexpr std::size_t kMaxParsers = 1024;

    void take(const link::PcapngBlock& block, std::uint64_t at) {
        using Kind = link::PcapngBlock::Kind;
        switch (block.kind) {
            case Kind::Section: links_.clear(); break;
            case Kind::Interface: add_link(reader_.interfaces().back(), block.interface); break;
            case Kind::Packet: take_packet(block); break;
            case Kind::BadBlock:
                if (block.type == link::pcapng::kInterfaceDescriptionBlock) links_.emplace_back();
                log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
                    text += name_ + ": block at byte " + std::to_string(at) + " skipped: ";
                    text += link::describe(block.problem);
                });
                break;
            default: break;  // other blocks carry nothing to decode
        }
    }

    void add_link(const link::PcapngInterface& interface, std::uint32_t id) {
        Link& l = links_.emplace_back();
        l.device_id = interface.name.empty() ? "interface " + std::to_string(id) : interface.name;
        l.family = parse_family(interface.description).value_or(opts_.family);
        l.decoded = interface.link_type == link::pcapng::kLinkTypeUser0;
        if (!l.decoded) {
            log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
                text += name_ + ": interface " + std::to_string(id) + " (" + l.device_id + ") has link type " +
                        std::to_string(interface.link_type) + ", not a device link (147): its packets are skipped";
            });
        }
    }

    void take_packet(const link::PcapngBlock& block) {
        // What the host sent is not decoded.
        if (block.direction != link::PacketDirection::Inbound && block.direction != link::PacketDirection::Unknown)
            return;
        Link& l = links_[block.interface];
        if (!l.decoded) return;
        if (!l.parser) {
            if (decoder_.parser_count() >= kMaxParsers) {
                l.decoded = false;
                log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
                    text += name_ + ": more than " + std::to_string(kMaxParsers) + " device links; " + l.device_id +
                            " is not decoded";
                });
                return;
            }
            l.parser = &decoder_.add_parser(l.device_id, l.family);
        }
        decoder_.push(*l.parser, block.data);
    }

    Decoder& decoder_;
    const Options& opts_;
    const std::string& name_;
    link::PcapngReader reader_;
    std::vector<std::uint8_t> pending_;  // the blocks not complete yet
    std::uint64_t offset_ = 0;           // where pending_ starts in the file
    std::vector<Link> links_;            // by interface id
    bool stopped_ = false;
};

// Decodes one input; its summary, or nothing when it cannot be read at all.
std::optional<Summary> decode_input(const Options& opts, const std::string& path, bool& failed, bool& write_failed) {
    int open_error = 0;
    auto input = Input::open(path, open_error);
    if (!input) {
        std::fprintf(stderr, "stridekit-decode: %s: %s\n", path.c_str(), std::strerror(open_error));
        failed = true;
        return std::nullopt;
    }
    const std::string& name = input->name();

    Output out;
    LineWriter writer(out, opts.format, opts.selection);
    // On a terminal, keep the lines and the log lines in order, on one
    // thread, and so for live input, whose messages go out one by one; for a
    // file, rendering and writing run beside the decoding.
    const bool live = input->live();
    const bool interleave = live || (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO));
    std::optional<Pipeline> pipeline;
    if (!interleave) pipeline.emplace(writer);
    std::optional<StderrLogSink> sink;
    if (!opts.log.off) {
        StderrLogSink::Deliver deliver = [](std::string_view line) { write_stderr(line); };
        if (interleave) {
            deliver = [&out](std::string_view line) {
                out.flush();
                write_stderr(line);
            };
        } else {
            // Lines from the reading thread wait in the pipeline for the
            // messages before them; the writer's own go out at once.
            deliver = [&pipeline](std::string_view line) {
                if (pipeline && pipeline->on_reader_thread())
                    pipeline->add_log_line(line);
                else
                    write_stderr(line);
            };
        }
        sink.emplace(opts.log.level, opts.full_log ? 0 : kLogLineChars, std::move(deliver));
        log::set_max_level(opts.log.level);
        log::set_sink(&*sink);
    }

    Decoder decoder(out, writer, pipeline ? &*pipeline : nullptr);
    receive::MsgParser* raw = nullptr;  // the parser of raw bytes and hex text
    std::optional<PcapngInput> pcapng;
    auto push_raw = [&](std::span<const std::uint8_t> bytes) {
        if (!raw) raw = &decoder.add_parser(name, opts.family);
        decoder.push(*raw, bytes);
    };
    if (opts.hex) raw = &decoder.add_parser(name, opts.family);

    HexReader hex;
    std::vector<char> chunk(kReadSize);
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> head;  // the first bytes, until it is known whether they begin a pcapng capture
    bool decided = opts.hex;
    bool read_error = false;
    int read_errno = 0;
    std::uint64_t bytes_in = 0;
    auto take_binary = [&](std::span<const std::uint8_t> data) {
        if (pcapng) {
            pcapng->feed(data);
        } else {
            push_raw(data);
        }
    };
    for (;;) {
        const long n = input->read(chunk, live);
        if (n < 0) {
            read_error = true;
            read_errno = errno;
            break;
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        bytes_in += size;
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(chunk.data()), size);
        if (opts.hex) {
            bytes.clear();
            hex.feed(std::span<const char>(chunk.data(), size), bytes);
            // Text without a whole byte (white space, half a pair) is no data.
            if (!bytes.empty()) decoder.push(*raw, bytes);
        } else if (!decided && head.empty() && data.size() >= 4) {
            decided = true;
            if (link::is_pcapng(data)) pcapng.emplace(decoder, opts, name);
            take_binary(data);
        } else if (!decided) {
            // Live input may bring fewer than four bytes at first.
            head.insert(head.end(), data.begin(), data.end());
            if (head.size() >= 4) {
                decided = true;
                if (link::is_pcapng(head)) pcapng.emplace(decoder, opts, name);
                take_binary(head);
                head.clear();
            }
        } else {
            take_binary(data);
        }
        if (interleave) out.flush();
    }
    if (!decided && !head.empty()) push_raw(head);  // fewer than four bytes: raw
    if (opts.hex) {
        bytes.clear();
        hex.finish(bytes);
        if (!bytes.empty()) decoder.push(*raw, bytes);
    }
    if (pcapng) pcapng->finish();
    if (decoder.leftover() > 0) {
        log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
            text += "Input ended with ";
            text += std::to_string(decoder.leftover());
            text += " bytes that do not complete a frame";
        });
    }
    if (opts.hex && !read_error) {
        if (hex.digits() == 0) {
            log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
                text += name + ": no hex digits in the input; leave out --hex to read a binary capture";
            });
        } else if (hex.skipped() > hex.digits()) {
            log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
                text += name + ": mostly not hex text (" + std::to_string(hex.skipped()) +
                        " characters neither hex digits nor separators, " + std::to_string(hex.digits()) +
                        " hex digits); leave out --hex to read a binary capture";
            });
        }
    }
    if (pipeline) {
        pipeline->finish();
        pipeline.reset();  // log lines now go straight to stderr
    }
    out.flush();
    log::set_sink(nullptr);
    if (out.failed()) write_failed = true;
    if (read_error) {
        std::fprintf(stderr, "stridekit-decode: %s: %s\n", name.c_str(), std::strerror(read_errno));
        failed = true;
        if (bytes_in == 0) return std::nullopt;  // nothing was read: no summary of zeros
    }
    Summary summary;
    summary.stats = decoder.stats();
    summary.not_rendered = writer.not_rendered();
    summary.bytes_read = decoder.bytes_read();
    summary.leftover = decoder.leftover();
    summary.hex = opts.hex;
    summary.hex_skipped = hex.skipped();
    return summary;
}

int run(const Options& opts) {
    bool failed = false;
    bool write_failed = false;
    const bool several = opts.paths.size() > 1;
    std::optional<Summary> total;
    for (const std::string& path : opts.paths) {
        const auto summary = decode_input(opts, path, failed, write_failed);
        if (write_failed) break;
        if (!summary) continue;
        if (opts.summary && several) print_summary(*summary, path == "-" ? "standard input" : path);
        if (!total) total.emplace();
        *total += *summary;
    }
    if (opts.summary && total && !write_failed) print_summary(*total, "");
    if (write_failed) {
        std::fprintf(stderr, "stridekit-decode: cannot write the output\n");
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace stridekit::tools

int main(int argc, char** argv) { return stridekit::tools::run(stridekit::tools::parse_options(argc, argv)); }
