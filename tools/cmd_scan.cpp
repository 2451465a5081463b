// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils scan: cuts a raw capture into telegrams, decodes them and reports every segment.
#include "cli.h"
#include "commands.h"
#include "report.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace RylUtilsTools {

namespace {

// 65536 bytes.
constexpr qsizetype READ_SIZE = 1 << 16; // bytes read from the capture at a time

// Progress on standard error, only when it is a terminal and the scan takes a while.
class Progress
{
public:
    explicit Progress(qint64 total)
        : m_total(total)
        , m_enabled(::isatty(STDERR_FILENO) == 1)
    {
        m_timer.start();
    }
    ~Progress()
    {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(qint64 done)
    {
        if (!m_enabled || m_timer.elapsed() < m_next)
            return;
        m_next = m_timer.elapsed() + 200;
        if (m_next < 1000)
            return; // a short scan shows nothing
        QByteArray line = "\rscanned " + QByteArray::number(double(done) / (1 << 20), 'f', 1) + " MiB";
        if (m_total > 0)
            line += " of " + QByteArray::number(double(m_total) / (1 << 20), 'f', 1) + " MiB ("
                + QByteArray::number(done * 100 / m_total) + "%)";
        std::fputs(line.constData(), stderr);
        m_shown = true;
    }

private:
    QElapsedTimer m_timer;
    qint64 m_next = 0;
    qint64 m_total;
    bool m_enabled;
    bool m_shown = false;
};

} // namespace

int scan(const QStringList &arguments)
{
    Command command(QStringLiteral("scan"), QStringLiteral("[FILE|-] [--esc] [--json] [--max-frame BYTES]"),
        QStringLiteral("Cuts a raw capture of a serial line into telegrams, decodes each one and "
                       "prints one line per telegram and per discarded range, with its byte offset, "
                       "then a summary. Reads standard input when FILE is - or missing. The filters --id and "
                       "--errors-only choose the lines shown; the summary always counts everything."));
    addReportOptions(command);
    command.parser.addPositionalArgument(
        QStringLiteral("FILE"), QStringLiteral("The capture, or - for standard input."), QStringLiteral("[FILE|-]"));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList files = command.parser.positionalArguments();
    if (files.size() > 1)
        return usageError(command.name, QStringLiteral("scan reads one capture, not %1").arg(files.size()));

    const std::optional<ReportOptions> options = reportOptions(command);
    if (!options)
        return EXIT_USAGE;

    QFile input;
    const QString path = files.isEmpty() ? QStringLiteral("-") : files.first();
    const bool opened = path == QLatin1String("-") ? input.open(stdin, QIODevice::ReadOnly)
                                                   : (input.setFileName(path), input.open(QIODevice::ReadOnly));
    if (!opened) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, input.errorString()));
        return EXIT_USAGE;
    }
    const int fd = input.handle();
    const qint64 total = path == QLatin1String("-") || input.isSequential() ? 0 : input.size();

    Output out;
    Reporter reporter(out, *options);
    RylUtils::TelegramSplitter splitter(options->maximumFrameSize);
    Progress progress(total);
    QByteArray buffer(READ_SIZE, Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int readError = errno;
            reporter.segments(splitter.finish());
            reporter.summary(splitter.position());
            printError(
                QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(readError))));
            return EXIT_USAGE;
        }
        if (got == 0)
            break;
        reporter.segments(splitter.feed(QByteArrayView(buffer.constData(), got)));
        done += got;
        progress.update(done);
    }
    reporter.segments(splitter.finish());
    reporter.summary(splitter.position());
    return reporter.anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
