#pragma once
/// The library's levelled log. Records name a target ("vorrel::library",
/// "vorrel::routines", "vorrel::size", "vorrel::utils"); the level filter is
/// checked before a record is formatted. No destination is installed and the
/// level stays off unless a program sets both.

#include <functional>
#include <string>
#include <string_view>

namespace tarvick::vorrel::log {

enum class Level { Off = 0, Error, Warning, Info, Debug, Trace };

/// Receives every record that passes the filter.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

/// Installs `sink` (or none) and the most verbose level that passes.
void set_destination(Sink sink, Level max_level);

/// Whether a record of `level` would be written.
bool enabled(Level level);

/// Writes one record; `message` is formatted only when the level passes.
void write(Level level, std::string_view target, const std::function<std::string()>& message);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace tarvick::vorrel::log
