// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils scan FILE.pcapng --interval: scan of a recording with the load of each of its streams
// over the recorded times.
#ifndef RYLUTILS_TOOLS_RECORDING_LOAD_H
#define RYLUTILS_TOOLS_RECORDING_LOAD_H

#include "report.h"

#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace RylUtilsTools {

/**
 * scan of a recording on @p device, as scanRecording() does it, with the load of each stream (a
 * line's direction) in intervals of @p intervalMs on the recorded times: an "interval" line per
 * stream and interval, and in the summary each stream's minimum, mean and maximum load and its
 * busiest identifiers. The intervals of all streams start at the first packet's time; a line's
 * speed is its interface's description ("9600 8N1"); without one that reads as serial settings
 * the intervals have no load figure. Packets without a recorded time are left out of the
 * intervals. Returns the exit status.
 */
int scanRecordingLoad(QIODevice &device, const QString &name, ReportOptions options, bool escGiven, qint64 intervalMs);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_RECORDING_LOAD_H
