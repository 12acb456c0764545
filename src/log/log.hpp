// Logging facade of the core. Records go to one process-wide sink (the Python
// bridge in the module, a capturing sink in tests, stderr in the command-line
// decoder). Nothing is formatted unless the record's level is enabled, and
// records more detailed than `kCompiledMax` compile to nothing.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace stridekit::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr Level kCompiledMax = Level::Debug;

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) = 0;
    virtual void write(Level level, std::string_view target, std::string_view text,
                       const std::source_location& where) = 0;
};

// Installs the process-wide sink (not owned; it must outlive every record).
// nullptr discards every record.
void set_sink(Sink* sink) noexcept;
// The most detailed level that reaches the sink at run time.
void set_max_level(Level level) noexcept;

// Neither is noexcept: a sink may run code (Python's logging) that ends the
// calling thread by unwinding it.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view text,
           const std::source_location& where);

// emit<Level::Warn>(target, [&](std::string& out) { out += ...; });
template <Level L, class Format>
inline void emit(std::string_view target, Format&& format,
                 const std::source_location& where = std::source_location::current()) {
    if constexpr (L <= kCompiledMax) {
        if (enabled(L, target)) {
            std::string text;
            format(text);
            write(L, target, text, where);
        }
    }
}

}  // namespace stridekit::log
