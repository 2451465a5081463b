// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The files a command writes (--capture, --record, tap's --capture PREFIX), checked and opened
// together before any existing file is touched, so that a run that is refused leaves every file
// as it was, and so that no output is an input or another output.
#ifndef RYLUTILS_TOOLS_OUTPUT_FILES_H
#define RYLUTILS_TOOLS_OUTPUT_FILES_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

QT_BEGIN_NAMESPACE
class QCommandLineParser;
QT_END_NAMESPACE

namespace RylUtilsTools {

/**
 * The output files of one run. Every output is opened for writing without truncating it, and
 * compared (device and inode, links followed) with the inputs, with standard output when that is
 * a regular file, and with the other outputs; only commit() empties them. Until then, and when
 * open() refuses the run, an existing file keeps every byte, and a file that open() created is
 * removed again on destruction. Writing into the file itself, not into a temporary one renamed at
 * the end, keeps a live capture readable under its name while it is written, and leaves what was
 * written there whichever way the program ends.
 *
 * Character devices that discard what they are given (/dev/null, /dev/full) may stand for
 * several outputs.
 */
class OutputFiles
{
public:
    OutputFiles() = default;
    ~OutputFiles();
    Q_DISABLE_COPY(OutputFiles)

    /** A file that the run reads (a capture, a device; "-" is standard input), named @p what in messages. */
    void addInput(const QString &path, const QString &what);
    /**
     * An output of the option @p option ("--record") at @p path; @p kind ("the capture", "the
     * recording") names it in "cannot write the capture FILE: ...". Returns its index for take().
     */
    int addOutput(const QString &option, const QString &path, const QString &kind);
    /**
     * The output of the option --@p name ("record") of @p parser, when it is given (also with an
     * empty name, which open() refuses); its index for take(), or -1 when it is not given.
     */
    int addOutput(const QCommandLineParser &parser, const QString &name, const QString &kind);

    /**
     * Opens every output without truncating it and checks that none is the same file as an input,
     * standard output or another output. False with @p error set (nothing written, files created
     * here removed) when one cannot be opened or two are the same.
     */
    [[nodiscard]] bool open(QString *error);
    /** Empties every output: from here on they hold this run's bytes. Call once nothing can refuse the run. */
    void commit();
    /** The descriptor of output @p index, owned by the caller from now on. */
    [[nodiscard]] int take(int index);

private:
    struct Entry
    {
        QString path;
        QString what; // "--record out.pcapng", "the capture in.bin"
        QString kind; // outputs: "the recording"
        int fd = -1;
        bool output = false;
        bool created = false;
    };
    void discard();

    QList<Entry> m_entries;
    bool m_committed = false;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_OUTPUT_FILES_H
