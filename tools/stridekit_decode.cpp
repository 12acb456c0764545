// stridekit-decode: decodes a capture of the bytes a device sent and prints
// one JSON line per delivered message (the stream envelope), problems on
// stderr as log lines, and a summary at the end. Bad input never stops it.
#include <algorithm>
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

#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "link/family.hpp"
#include "message/json.hpp"
#include "receive/gait_check.hpp"
#include "receive/msg_parser.hpp"
#include "batch_pipe.hpp"
#include "hex_reader.hpp"
#include "stderr_log_sink.hpp"

namespace stridekit::tools {
namespace {

constexpr std::string_view kVersion = STRIDEKIT_VERSION;  // from the build
constexpr std::string_view kTarget = log::target::kDecoder;
constexpr std::string_view kUsage =
    "usage: stridekit-decode [options] [FILE]\n"
    "\n"
    "Decodes the bytes a device sent (FILE, or standard input when FILE is missing\n"
    "or \"-\") and prints one JSON line per delivered message, for example\n"
    "{\"Treadmill\":{\"SensorApp\":{\"msgId\":1,...}}}. Problems are logged to stderr;\n"
    "a summary follows at the end. Bad input never stops the decoder.\n"
    "\n"
    "options:\n"
    "  --hex              the input is hex text: pairs of hex digits; white space,\n"
    "                     commas, brackets and 0x prefixes between bytes are ignored\n"
    "  --family NAME      device family, a MsgType name or value (default Treadmill)\n"
    "  --log-level LEVEL  error, warning, info, debug or off (default warning)\n"
    "  --full-log         do not shorten long log lines (byte dumps)\n"
    "  -q, --quiet        print the JSON lines only: no log lines, no summary\n"
    "  -h, --help         show this help and exit\n"
    "  --version          show the version and exit\n";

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

struct Options {
    std::string path;  // empty or "-": standard input
    bool hex = false;
    link::MsgType family = link::MsgType::Treadmill;
    LogChoice log;
    bool full_log = false;
    bool summary = true;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "stridekit-decode: %s\n%s", message.c_str(), kUsage.data());
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options opts;
    bool have_path = false;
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
            if (have_path) usage_error("only one input file can be given");
            opts.path = arg;
            have_path = true;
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
            if (!family) usage_error("unknown device family: " + std::string(text));
            opts.family = *family;
        } else if (is("--log-level")) {
            const auto text = value_of("--log-level");
            const auto level = parse_level(text);
            if (!level) usage_error("unknown log level: " + std::string(text));
            opts.log = *level;
        } else {
            usage_error("unknown option: " + std::string(arg));
        }
    }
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

// Renders messages as JSON lines into the output.
class LineWriter {
public:
    explicit LineWriter(Output& out) : out_(out) {}

    void write(const message::ReceivedMessage& message) {
        std::string& text = out_.text();
        if (auto rendered = message::render_stream_envelope(message, text); !rendered) {
            ++not_rendered_;
            log::emit<log::Level::Error>(kTarget, [&](std::string& line) {
                line += "Failed to render message as JSON: ";
                line += rendered.error().message;
                line += ", message: ";
                message::append_debug(line, message);
            });
            return;
        }
        text += '\n';
        out_.maybe_flush();
    }

    // Delivered, but the JSON rendering failed.
    std::uint64_t not_rendered() const noexcept { return not_rendered_; }

private:
    Output& out_;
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

// Feeds the parser and hands every message it produces to the writer, at
// once or through the pipeline.
class Decoder final : public receive::Outlet {
public:
    Decoder(link::MsgType family, Output& out, LineWriter& writer, Pipeline* pipeline)
        : parser_("decode", family), out_(out), writer_(writer), pipeline_(pipeline) {
        parser_.add_outlet(receive::gait_result_check());
        parser_.add_outlet(*this);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void push(std::span<const std::uint8_t> bytes) {
        bytes_read_ += bytes.size();
        parser_.push(bytes);
        if (pipeline_) {
            pipeline_->send();  // what a read brings is not held back for the next one
        } else {
            out_.maybe_flush();
        }
    }

    // End of input: bytes still waiting for the rest of a frame are dropped.
    std::uint64_t leftover() const noexcept { return parser_.buffered(); }
    const receive::MsgParserStats& stats() const noexcept { return parser_.stats(); }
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

    receive::MsgParser parser_;
    Output& out_;
    LineWriter& writer_;
    Pipeline* pipeline_;
    std::uint64_t bytes_read_ = 0;
};

void print_summary(const Decoder& decoder, const LineWriter& writer, const HexReader* hex) {
    const auto& s = decoder.stats();
    std::string line = "summary: frames delivered: " + std::to_string(s.frames_delivered) +
                       ", CRC failures: " + std::to_string(s.crc_failures) +
                       ", decryption failures: " + std::to_string(s.decrypt_failures) +
                       ", decoding failures: " + std::to_string(s.decode_failures) +
                       ", other frames rejected: " + std::to_string(s.frames_rejected) +
                       ", messages not rendered: " + std::to_string(writer.not_rendered()) +
                       ", bytes read: " + std::to_string(decoder.bytes_read()) +
                       ", bytes dropped: " + std::to_string(s.bytes_dropped + decoder.leftover());
    if (hex) line += ", non-hex characters skipped: " + std::to_string(hex->skipped());
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Input that arrives over time (a pipe, a terminal, a device) is read as it
// comes, and each message is written as soon as its last byte is in; a
// regular file is read in large blocks.
bool is_live(std::FILE* in) {
    struct stat st {};
    return fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode);
}

// Reads what is there, up to `buffer`'s size, waiting only while nothing is:
// 0 at the end of the input, -1 on an error (errno set).
long read_some(std::FILE* in, bool live, std::vector<char>& buffer) {
    if (!live) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0 && std::ferror(in)) return -1;
        return static_cast<long>(n);
    }
    for (;;) {
        const ssize_t n = ::read(fileno(in), buffer.data(), buffer.size());
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

int run(const Options& opts) {
    std::FILE* in = stdin;
    if (!opts.path.empty() && opts.path != "-") {
        in = std::fopen(opts.path.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "stridekit-decode: cannot open %s: %s\n", opts.path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    Output out;
    LineWriter writer(out);
    // On a terminal, keep the JSON lines and the log lines in order, on one
    // thread, and so for live input, whose messages go out one by one; for a
    // file, rendering and writing run beside the decoding.
    const bool live = is_live(in);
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

    Decoder decoder(opts.family, out, writer, pipeline ? &*pipeline : nullptr);
    HexReader hex;
    std::vector<char> chunk(kReadSize);
    std::vector<std::uint8_t> bytes;
    bool read_error = false;
    int read_errno = 0;
    for (;;) {
        const long n = read_some(in, live, chunk);
        if (n < 0) {
            read_error = true;
            read_errno = errno;
            break;
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        if (opts.hex) {
            bytes.clear();
            hex.feed(std::span<const char>(chunk.data(), size), bytes);
            // Text without a whole byte (white space, half a pair) is no data.
            if (!bytes.empty()) decoder.push(bytes);
        } else {
            decoder.push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), size));
        }
        if (interleave) out.flush();
    }
    if (opts.hex) {
        bytes.clear();
        hex.finish(bytes);
        if (!bytes.empty()) decoder.push(bytes);
    }
    if (pipeline) {
        pipeline->finish();
        pipeline.reset();  // log lines now go straight to stderr
    }
    if (read_error) std::fprintf(stderr, "stridekit-decode: read error: %s\n", std::strerror(read_errno));
    if (in != stdin) std::fclose(in);

    if (decoder.leftover() > 0) {
        log::emit<log::Level::Warn>(kTarget, [&](std::string& text) {
            text += "Input ended with ";
            text += std::to_string(decoder.leftover());
            text += " bytes that do not complete a frame";
        });
    }
    out.flush();
    log::set_sink(nullptr);
    if (opts.summary) print_summary(decoder, writer, opts.hex ? &hex : nullptr);
    if (out.failed()) {
        std::fprintf(stderr, "stridekit-decode: cannot write the output\n");
        return 1;
    }
    return read_error ? 1 : 0;
}

}  // namespace
}  // namespace stridekit::tools

int main(int argc, char** argv) { return stridekit::tools::run(stridekit::tools::parse_options(argc, argv)); }
