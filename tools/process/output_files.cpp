// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "process/output_files.h"

#include "process/cli.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// /dev/null, /dev/zero, /dev/full: the memory devices, which keep nothing that two outputs could spoil.
bool discards(const struct stat &info)
{
    return S_ISCHR(info.st_mode) && ::major(info.st_rdev) == 1;
}

// Device and inode together identify a file, so hard links and differently spelled paths match.
// Testing only a with discards() is enough, because equal device and inode mean b is the same
// device node.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !discards(a);
}

} // namespace

// Without commit(), files that open() created are removed as well, even if their descriptor was
// taken. The loop then closes what commit() left open and take() did not hand over; discard() has
// already set its closed descriptors to -1, so none is closed twice.
OutputFiles::~OutputFiles()
{
    if (!m_committed)
        discard();
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.fd >= 0)
            ::close(entry.fd);
    }
}

// Only records the path; the entry's descriptor stays -1, and open() looks at the file without
// opening it.
void OutputFiles::addInput(const QString &path, const QString &what)
{
    Entry entry;
    entry.path = path;
    entry.what = what;
    m_entries.append(entry);
}

int OutputFiles::addOutput(const QString &option, const QString &path, const QString &kind)
{
    Entry entry;
    entry.path = path;
    entry.what = QStringLiteral("%1 %2").arg(option, path);
    entry.kind = kind;
    entry.output = true;
    m_entries.append(entry);
    // Inputs share the list, so the index counts them too: after one addInput(), the first output
    // gets 1.
    return int(m_entries.size() - 1);
}

int OutputFiles::addOutput(const QCommandLineParser &parser, const QString &name, const QString &kind)
{
    // A caller must test for -1 before calling take(), which uses its index as it is.
    return parser.isSet(name) ? addOutput(QStringLiteral("--") + name, parser.value(name), kind) : -1;
}

// Works in two passes: the first opens each output and collects device and inode in files,
// parallel to m_entries; the second compares them. Comparing has to wait, because a new file has
// no inode until it is created.
bool OutputFiles::open(QString *error)
{
    QList<struct stat> files; // per entry; st_ino 0 and st_dev 0: not a file to compare
    files.reserve(m_entries.size() + 1);
    for (Entry &entry : m_entries) {
        struct stat info
        {
        };
        if (!entry.output) {
            // For "-" the descriptor itself is examined, so a capture redirected with < FILE is
            // still recognised when FILE is also an output.
            const int status = entry.path == QLatin1String("-")
                ? ::fstat(STDIN_FILENO, &info)
                : ::stat(QFile::encodeName(entry.path).constData(), &info);
            // An input that cannot be examined is not refused here; its zeroed entry is passed
            // over in the comparison below.
            if (status != 0)
                info = {};
            files.append(info);
            continue;
        }
        const QByteArray name = QFile::encodeName(entry.path);
        // Must be asked before O_CREAT makes the file. If two outputs name the same new file, the
        // first finds ENOENT and the second finds the file, so only the first entry is marked for
        // removal.
        entry.created = ::stat(name.constData(), &info) != 0 && errno == ENOENT;
        // There is no O_TRUNC, since the run may still be refused and the old contents must
        // survive until commit().
        entry.fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (entry.fd < 0 || ::fstat(entry.fd, &info) != 0) {
            // Kept at once, before building the message can change errno.
            const int saved = errno;
            entry.created = false; // not made here, or nothing to remove
            *error = QStringLiteral("cannot write %1 %2: %3")
                         .arg(entry.kind, entry.path, systemError(saved));
            discard();
            return false;
        }
        files.append(info);
    }
    struct stat standardOutput
    {
    };
    // A terminal or pipe as standard output is left out, so an output may share it.
    const bool standardOutputIsFile = ::fstat(STDOUT_FILENO, &standardOutput) == 0 && S_ISREG(standardOutput.st_mode);
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (!m_entries[i].output) {
            // An input that is standard output too (>> FILE) would be read while it grows.
            if (standardOutputIsFile && sameFile(files[i], standardOutput)) {
                *error = QStringLiteral("standard output is %1; nothing was written (send the output to "
                                        "another file)")
                             .arg(m_entries[i].what);
                discard();
                return false;
            }
            continue;
        }
        for (qsizetype j = 0; j < m_entries.size(); ++j) {
            // Each pair of outputs is compared once, from the later one: with outputs 1 and 2, i =
            // 1 skips j = 2, and i = 2 checks j = 1. Inputs are compared wherever they stand in
            // the list.
            if (j == i || (m_entries[j].output && j > i) || (files[j].st_ino == 0 && files[j].st_dev == 0))
                continue;
            if (sameFile(files[i], files[j])) {
                *error = QStringLiteral("%1 is the same file as %2; nothing was written (give each output a file "
                                        "of its own, apart from the inputs)")
                             .arg(m_entries[i].what, m_entries[j].what);
                discard();
                return false;
            }
        }
        if (standardOutputIsFile && sameFile(files[i], standardOutput)) {
            *error = QStringLiteral("%1 is the same file as standard output; nothing was written (give each output "
                                    "a file of its own)")
                         .arg(m_entries[i].what);
            discard();
            return false;
        }
    }
    return true;
}

// Call this before take(): a descriptor already handed over is -1 here, and its file would keep
// its old bytes. Setting m_committed stops the destructor from removing created files.
void OutputFiles::commit()
{
    m_committed = true;
    for (const Entry &entry : std::as_const(m_entries)) {
        struct stat info
        {
        };
        // Only regular files have contents to cut off; devices and pipes are passed over.
        if (entry.fd >= 0 && ::fstat(entry.fd, &info) == 0 && S_ISREG(info.st_mode)) {
            [[maybe_unused]] const int truncated = ::ftruncate(entry.fd, 0);
        }
    }
}

int OutputFiles::take(int index)
{
    Entry &entry = m_entries[index];
    const int fd = entry.fd;
    // Ends this object's ownership, so the destructor will not close the descriptor; a second
    // take() of the same index returns -1.
    entry.fd = -1;
    return fd;
}

// Clears both the descriptor and the created mark, so the destructor can call it again after a
// refused open() without closing or unlinking anything twice.
void OutputFiles::discard()
{
    for (Entry &entry : m_entries) {
        if (entry.fd >= 0)
            ::close(entry.fd);
        entry.fd = -1;
        if (entry.created)
            ::unlink(QFile::encodeName(entry.path).constData());
        entry.created = false;
    }
}

} // namespace RylUtilsTools
