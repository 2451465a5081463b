// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/live_support.h"

#include "process/cli.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RylUtilsTools {

// Looks after the raw capture file, the link to a pseudo-terminal and the exit status of a live
// run. A CaptureFile owns one descriptor from open() until close(), which the destructor also
// calls, and passes bytes straight to write(2). PtyLink remembers path and target once create()
// has succeeded, and remove() compares them with the link on disk before it deletes anything.
// finishLiveRun() comes last and turns the outcome into one status.
CaptureFile::~CaptureFile()
{
    close();
}

void CaptureFile::open(int fd, const QString &path)
{
    close();
    m_fd = fd;
    m_path = path;
}

bool CaptureFile::write(const QByteArray &bytes, QString *error)
{
    const char *data = bytes.constData();
    auto left = static_cast<size_t>(bytes.size());
    // write(2) may take only part: of 10 bytes with 4 taken, data moves on by 4 and 6 are left. An
    // empty array skips the loop and succeeds.
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        // Interrupted by a signal before any byte was taken, so the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = QStringLiteral("cannot write the capture %1: %2").arg(m_path, systemError(errno));
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void CaptureFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close() harmless: the number may belong to another file by then.
    m_fd = -1;
}

namespace {

// True for the target of a link that PtyLink makes: a pseudo-terminal's device end.
bool isPtyPath(const QByteArray &target)
{
    static const QByteArray prefix = "/dev/pts/";
    // "/dev/pts/7" passes; "/dev/pts/" alone and "/dev/pts/ptmx" do not.
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return false;
    for (qsizetype i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9')
            return false;
    }
    return true;
}

} // namespace

bool PtyLink::create(const QString &path, const QString &target, QString *error)
{
    const QByteArray linkPath = path.toLocal8Bit();
    struct stat info
    {
    };
    // lstat() looks at the link itself, so a link whose target is gone is found too.
    if (::lstat(linkPath.constData(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            *error = QStringLiteral("%1 %2: the file exists and is not a symbolic link; not replacing it")
                         .arg(m_option, path);
            return false;
        }
        char buffer[4096];
        const ssize_t size = ::readlink(linkPath.constData(), buffer, sizeof buffer);
        const QByteArray old = size >= 0 ? QByteArray(buffer, size) : QByteArray();
        if (!isPtyPath(old)) {
            *error = QStringLiteral("%1 %2: a symbolic link to %3 exists, which %4 did not make; "
                                    "not replacing it (remove it, or choose another PATH)")
                         .arg(m_option, path, QString::fromLocal8Bit(old), m_command);
            return false;
        }
    }
    // A link left behind by an earlier run is replaced in one step.
    const QByteArray temporary = linkPath + ".rylutils-" + QByteArray::number(::getpid());
    // symlink() refuses an existing name, so the link is made under a temporary one and rename()
    // puts it over the old: the path is never missing in between.
    if (::symlink(target.toLocal8Bit().constData(), temporary.constData()) != 0
        || ::rename(temporary.constData(), linkPath.constData()) != 0) {
        // unlink() may change errno.
        const int saved = errno;
        ::unlink(temporary.constData());
        *error = QStringLiteral("%1 %2: %3").arg(m_option, path, systemError(saved));
        return false;
    }
    m_path = linkPath;
    m_target = target.toLocal8Bit();
    return true;
}

void PtyLink::remove()
{
    if (m_path.isEmpty())
        return;
    char buffer[4096];
    const ssize_t size = ::readlink(m_path.constData(), buffer, sizeof buffer);
    if (size >= 0 && QByteArray(buffer, size) == m_target)
        ::unlink(m_path.constData());
    m_path.clear();
}

int finishLiveRun(Output &out, bool lost, bool writeFailed, bool decodeFailed)
{
    if (out.droppedLines() > 0)
        printNote(QStringLiteral("%1 lines (%2 bytes) of output were dropped while standard output was not read")
                      .arg(out.droppedLines())
                      .arg(out.droppedBytes()));
    out.endSummary(1000);
    // The order ranks the outcomes: a lost line with a failed decode gives EXIT_LOST.
    if (lost)
        return EXIT_LOST;
    if (writeFailed || Output::writeFailed())
        return EXIT_USAGE;
    return decodeFailed ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
