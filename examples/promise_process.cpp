// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
//
// A Promise around a QProcess: runs a program, resolves with its standard output when it exits
// with status 0, and rejects when it cannot start, fails, crashes or runs past the time-out.
//
//   promise_process [--timeout MS] PROGRAM [ARGUMENTS...]     # default: uname -sr
//
// Exit status: 0 when the promise resolved, 1 when it was rejected, 2 for bad usage.

#include <RylUtilsCore/promise.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs PROGRAM under a RylUtils::Promise."));
    parser.addHelpOption();
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
        QStringLiteral("Reject after MS milliseconds (default 5000)."), QStringLiteral("MS"), QStringLiteral("5000"));
    parser.addOption(timeoutOption);
    parser.addPositionalArgument(QStringLiteral("PROGRAM"), QStringLiteral("The program and its arguments."));
    // Everything from PROGRAM on belongs to the program, options included.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.process(app);

    bool ok = false;
    const int timeout = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeout < 0) {
        QTextStream(stderr) << "promise_process: --timeout takes a number of milliseconds\n";
        return 2;
    }
    QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        arguments = QStringList {QStringLiteral("uname"), QStringLiteral("-sr")};
    const QString program = arguments.takeFirst();

    // The process is a child of the application, so that it outlives the promise function.
    auto *process = new QProcess(&app);

    // The function runs from the event loop once app.exec() has started. It keeps copies of the
    // two callbacks in the process's slots, which report later.
    auto *promise = new RylUtils::Promise(
        [process, program, arguments](
            const RylUtils::RawResultFunction &resolve, const RylUtils::RawResultFunction &reject) {
            QObject::connect(process, &QProcess::finished, process,
                [process, resolve, reject](int exitCode, QProcess::ExitStatus status) {
                    if (status == QProcess::CrashExit)
                        reject(QStringLiteral("%1 crashed").arg(process->program()));
                    else if (exitCode != 0)
                        reject(QStringLiteral("%1 exited with status %2").arg(process->program()).arg(exitCode));
                    else
                        resolve(QString::fromLocal8Bit(process->readAllStandardOutput()));
                });
            QObject::connect(
                process, &QProcess::errorOccurred, process, [process, reject](QProcess::ProcessError error) {
                    if (error == QProcess::FailedToStart)
                        reject(QStringLiteral("%1: %2").arg(process->program(), process->errorString()));
                });
            process->start(program, arguments);
        },
        &app);
    promise->setTimeout(timeout); // rejects with "timeout"; 0 waits for ever

    int status = 0;
    promise
        ->resolved([&app](const QVariant &output) {
            QTextStream(stdout) << output.toString();
            app.quit();
        })
        .rejected([&app, &status, process](const QVariant &error) {
            QTextStream(stderr) << "promise_process: rejected: " << error.toString() << '\n';
            process->kill(); // after a time-out the program may still run; its late result is ignored
            status = 1;
            app.quit();
        });

    const int loop = app.exec();
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(5000); // killed after a time-out: let it go before we exit
    return loop != 0 ? loop : status;
}
