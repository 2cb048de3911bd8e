#pragma once

#include <QString>

namespace ui {

// Pictures of the window as PNG files in the folder of the "SnapshotFolder" setting, on a timer
// of "SnapshotEvery" seconds and on demand. Off while the folder setting is absent.

// Starts the timer once for the life of the process, however often it is called; intervals
// below 0.5 s are taken as 0.5 s.
void scheduleSnapshots();

// Writes one picture of the application's visible main window, with an open dialog (the transfer
// sheet, an alert) painted at its place. Logs "Saved NAME" when the file was written. Returns the
// path written, or an empty text.
QString saveWindowSnapshot();

} // namespace ui
