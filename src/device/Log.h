#pragma once

#include <QString>

namespace device {

// The most characters of a message that one log line shows.
inline constexpr qsizetype largestLogLine = 16384;

// Appends one line, "yyyy-MM-dd HH:mm:ss.zzz message", to the process log, the message cut to
// largestLogLine characters. The time is taken now, on the calling thread, as a number; it is
// put in local time, and the file written, later by one background thread, in call order. Never
// fails and never blocks on the file.
void log(const QString &message);

// Waits until every line logged so far has been written.
void flushLog();

// $XDG_STATE_HOME (else ~/.local/state) + "/Tovarindo/Tovarindo.log", fixed on first use.
QString logFilePath();

} // namespace device
