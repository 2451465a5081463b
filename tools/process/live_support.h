// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// What the live commands (monitor, send, simulate, tap) share: a raw capture file that loses
// nothing, a link to a pseudo-terminal, and the end of a run. Their options are in options.h.
#ifndef RYLUTILS_TOOLS_LIVE_SUPPORT_H
#define RYLUTILS_TOOLS_LIVE_SUPPORT_H

#include "process/options.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>
#include <utility>

QT_BEGIN_NAMESPACE
class QCommandLineParser;
QT_END_NAMESPACE

namespace RylUtilsTools {

class Output;

/**
 * A raw capture: every byte handed to write() goes to the file at once, with write(2) and no
 * buffer in this process, so whatever way the program ends, what was written is in the file.
 */
class CaptureFile
{
public:
    CaptureFile() = default;
    ~CaptureFile();
    Q_DISABLE_COPY(CaptureFile)

    /** Takes the descriptor @p fd of the file @p path, opened by OutputFiles; closed with the capture. */
    void open(int fd, const QString &path);
    [[nodiscard]] bool isOpen() const noexcept { return m_fd >= 0; }
    /** Appends @p bytes. Returns false with @p error set when the file refuses them. */
    bool write(const QByteArray &bytes, QString *error);
    void close();

private:
    int m_fd = -1;
    QString m_path;
};

/**
 * A symbolic link to a pseudo-terminal's device end, for a program to open in place of a device
 * (simulate --link, tap --pty); removed again on destruction, or remove(), if it still points
 * there. Only a link that an earlier run left behind is replaced: one that points at a
 * pseudo-terminal (/dev/pts/N), whether that still exists or not. Any other file, and a link
 * anywhere else (a user's own, a udev by-id link), is refused.
 */
class PtyLink
{
public:
    /** A link made for @p option ("--link") of the command @p command ("simulate"), named in messages. */
    PtyLink(QString option, QString command)
        : m_option(std::move(option))
        , m_command(std::move(command))
    {
    }
    ~PtyLink() { remove(); }
    Q_DISABLE_COPY(PtyLink)

    /** Makes the link @p path to @p target. Returns false with @p error set when it cannot. */
    bool create(const QString &path, const QString &target, QString *error);
    /** Removes the link if it still points at the target. */
    void remove();

private:
    QString m_option;
    QString m_command;
    QByteArray m_path;
    QByteArray m_target;
};

/**
 * The end of a live command's run, after its summary (begun with Output::beginSummary()): says
 * how many lines of output were dropped while standard output was not read, waits for the rest to
 * be written (saying so after a second; a summary that standard output does not take goes to
 * standard error), and returns the exit status: EXIT_LOST when the line was @p lost, EXIT_USAGE
 * when @p writeFailed (a capture, the recording) or standard output failed (Output::writeFailed()),
 * EXIT_DECODE_FAILED when @p decodeFailed, else EXIT_OK.
 */
int finishLiveRun(Output &out, bool lost, bool writeFailed, bool decodeFailed);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_LIVE_SUPPORT_H
