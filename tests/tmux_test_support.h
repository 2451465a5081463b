// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's full-screen command under tmux, for the tests: a private tmux server with one pane
// that runs a shell script, its screen read back with capture-pane (-e: with its attributes).
#ifndef RYLUTILS_TESTS_TMUX_TEST_SUPPORT_H
#define RYLUTILS_TESTS_TMUX_TEST_SUPPORT_H

#include "tool_test_support.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

#include <functional>
#include <optional>

#include <unistd.h>

namespace ToolTestSupport {

// One character of a pane as capture-pane -e shows it.
struct Cell
{
    QChar ch;
    bool reverse = false;
};

// A private tmux server with one 120x40 pane running a shell script; killed on destruction.
class Tmux
{
public:
    Tmux()
        : m_tmux(QStandardPaths::findExecutable(QStringLiteral("tmux")))
        , m_socket(QStringLiteral("rylutils-top-test-%1-%2").arg(::getpid()).arg(++s_servers))
    {
    }
    // Ends a program that still runs in the pane with q, as a user does, and waits for its exit
    // status before the server goes: a sanitizer reports what it found as the program ends,
    // with its own exit status, which sanitizerExits() counts.
    ~Tmux()
    {
        if (!m_started)
            return;
        if (!QFile::exists(m_statusPath))
            keys(QStringLiteral("q"));
        QFile status(m_statusPath);
        if (waitUntil([this] { return QFile::exists(m_statusPath); }) && status.open(QIODevice::ReadOnly)
            && status.readAll().trimmed().toInt() == sanitizerExitCode()) {
            ++s_sanitizerExits;
            qWarning().noquote() << "the tool ended with the sanitizer's exit status; the pane shows:\n" << screen();
        }
        tmux({QStringLiteral("kill-server")});
    }

    // The exit status that ThreadSanitizer ends a program with when it reported something
    // (TSAN_OPTIONS exitcode, 66 by default).
    static int sanitizerExitCode()
    {
        const QByteArray options = qgetenv("TSAN_OPTIONS");
        const qsizetype at = options.indexOf("exitcode=");
        return at < 0 ? 66 : options.mid(at + 9).split(':').first().toInt();
    }
    // How many programs run in a pane so far ended with sanitizerExitCode().
    static int sanitizerExits() { return s_sanitizerExits; }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    [[nodiscard]] bool available() const { return !m_tmux.isEmpty(); }

    // Runs @p script with /bin/sh in the pane. A script that ends its program with
    // "echo $? > status" (in its own directory) lets the end of the run see the program's exit
    // status (see the destructor).
    bool start(const QString &script)
    {
        m_started = true;
        m_statusPath = QFileInfo(script).path() + QStringLiteral("/status");
        return tmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("120"),
                        QStringLiteral("-y"), QStringLiteral("40"), QStringLiteral("/bin/sh ") + script})
            .has_value();
    }

    // Resizes the pane's window, as a user resizing the terminal does.
    bool resize(int columns, int lines)
    {
        return tmux({QStringLiteral("resize-window"), QStringLiteral("-x"), QString::number(columns),
                        QStringLiteral("-y"), QString::number(lines)})
            .has_value();
    }

    // Types @p keys (tmux key names: "q", "Space", "C-c").
    void keys(const QString &keys) { tmux({QStringLiteral("send-keys"), keys}); }

    QString screen()
    {
        return QString::fromUtf8(tmux({QStringLiteral("capture-pane"), QStringLiteral("-p")}).value_or(QByteArray()));
    }

    // The pane's lines with the reverse-video attribute of each character.
    QList<QList<Cell>> cells()
    {
        const QString text = QString::fromUtf8(
            tmux({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-e")}).value_or(QByteArray()));
        QList<QList<Cell>> lines(1);
        bool reverse = false;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\n')) {
                lines.append(QList<Cell>());
                continue;
            }
            if (c == QChar(0x1b) && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('[')) {
                qsizetype end = i + 2;
                while (end < text.size() && !text.at(end).isLetter())
                    ++end;
                if (end < text.size() && text.at(end) == QLatin1Char('m')) {
                    const QStringList parameters = text.mid(i + 2, end - i - 2).split(QLatin1Char(';'));
                    for (qsizetype p = 0; p < parameters.size(); ++p) {
                        const int value = parameters.at(p).isEmpty() ? 0 : parameters.at(p).toInt();
                        if (value == 38 || value == 48 || value == 58) // colours: 5;N or 2;R;G;B follow
                            p += parameters.value(p + 1) == QLatin1String("2") ? 4 : 2;
                        else if (value == 0)
                            reverse = false;
                        else if (value == 7)
                            reverse = true;
                        else if (value == 27)
                            reverse = false;
                    }
                }
                i = end;
                continue;
            }
            lines.last().append(Cell {c, reverse});
        }
        return lines;
    }

    // Waits until the screen satisfies @p condition; returns the last screen seen.
    bool waitForScreen(const std::function<bool(const QString &)> &condition, QString *seen = nullptr)
    {
        const QDeadlineTimer deadline(TIMEOUT_MS);
        QString text;
        for (;;) {
            text = screen();
            if (condition(text)) {
                if (seen)
                    *seen = text;
                return true;
            }
            if (deadline.hasExpired())
                break;
            QTest::qWait(50);
        }
        qWarning().noquote() << "the screen was:\n" << text;
        if (seen)
            *seen = text;
        return false;
    }
    bool waitFor(const QString &text)
    {
        return waitForScreen([&text](const QString &screen) { return screen.contains(text); });
    }

private:
    std::optional<QByteArray> tmux(QStringList arguments)
    {
        arguments.prepend(m_socket);
        arguments.prepend(QStringLiteral("-L"));
        arguments.prepend(QStringLiteral("/dev/null"));
        arguments.prepend(QStringLiteral("-f"));
        QProcess process;
        process.start(m_tmux, arguments);
        if (!process.waitForFinished(TIMEOUT_MS) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qWarning().noquote() << "tmux" << arguments.join(QLatin1Char(' '))
                                 << "failed:" << process.readAllStandardError();
            return std::nullopt;
        }
        return process.readAllStandardOutput();
    }

    QString m_tmux;
    QString m_socket;
    QString m_statusPath;
    bool m_started = false;
    static inline int s_servers = 0;
    static inline int s_sanitizerExits = 0;
};

} // namespace ToolTestSupport

#endif // RYLUTILS_TESTS_TMUX_TEST_SUPPORT_H
