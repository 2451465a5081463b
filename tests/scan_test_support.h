// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the tests that run the rylutils tool's scan and codec commands (the test defines
// RYLUTILS_TOOL and RYLUTILS_SAMPLES_DIR): the tool run to its end, the bundled samples, a scan's
// lines and summary apart, and a scan running while the test feeds it.
#ifndef RYLUTILS_TESTS_SCAN_TEST_SUPPORT_H
#define RYLUTILS_TESTS_SCAN_TEST_SUPPORT_H

#include "tool_test_support.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace ScanTestSupport {

using ToolTestSupport::readFile;
using ToolTestSupport::Run;
using ToolTestSupport::run;
// A pseudo-terminal pair, closed on destruction.
using Pty = ToolTestSupport::PtyPair;

inline Run rylutils(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    return run(ToolTestSupport::tool(), arguments, input);
}

inline QString samplePath(const char *name)
{
    return QStringLiteral(RYLUTILS_SAMPLES_DIR "/") + QLatin1String(name);
}

inline QStringList args(const char *text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The lines of a text scan before its summary, and the summary with its indented lines.
struct ScanText
{
    QList<QByteArray> lines;
    QByteArray summary;
};

inline ScanText splitScan(const QByteArray &out)
{
    ScanText text;
    const qsizetype summary = out.startsWith("summary") ? 0 : out.indexOf("\nsummary") + 1;
    text.lines = out.left(summary).split('\n');
    text.lines.removeAll(QByteArray());
    text.summary = out.mid(summary);
    return text;
}

inline qint64 offsetOf(const QByteArray &line)
{
    return line.trimmed().split(' ').first().toLongLong();
}

// A rylutils process whose standard output the test watches while it runs.
class LiveRun
{
public:
    explicit LiveRun(const QStringList &arguments)
    {
        m_process.setProgram(QStringLiteral(RYLUTILS_TOOL)), m_process.setArguments(arguments);
    }
    QProcess &process() { return m_process; }
    bool start()
    {
        m_process.start();
        return m_process.waitForStarted();
    }
    // Everything written to standard output so far.
    const QByteArray &out()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    void write(const QByteArray &bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(10000);
    }
    bool finish()
    {
        // Also true when the process has ended already, while the test's event loop ran.
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000))
            return false;
        out();
        return true;
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

} // namespace ScanTestSupport

#endif // RYLUTILS_TESTS_SCAN_TEST_SUPPORT_H
