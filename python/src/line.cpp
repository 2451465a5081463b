// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils._rylutils.Line: a SerialLine on a thread of its own, with its own event loop, which
// cuts what the line receives into telegrams with a TelegramStream and hands them to Python
// through a bounded queue.
#include "module.h"

#include <RylUtilsCore/telegram_stream.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QIODevice>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace py = pybind11;
using RylUtils::SerialLine;
using RylUtils::SerialSettings;
using RylUtils::Telegram;
using RylUtils::TelegramStream;

namespace {

// Runs a serial line on a Qt thread of its own and offers it to Python as _Line. Received bytes
// take one path: readyRead() leads to readDevice(), which feeds the stream, and push() queues the
// finished telegrams for read() to hand out on Python's threads. Calls such as send(), drain() and
// state() go the other way: inThread() runs a function in the line's thread and waits for its
// result. The queue and its flags are shared under m_mutex, while the line, its device and the
// stream belong to the line's thread. Long waits release the GIL, and Python errors are raised
// once it is held again.
py::object lineErrorType;

// How many telegrams wait for Python at most; beyond it the line stops reading, and the device's
// bounded buffer, the kernel's and the line's flow control hold the rest.
constexpr size_t QUEUE_LIMIT = 65536;

// The name of an error for Python (LineError.failure).
const char *failureName(SerialLine::Error error)
{
    // Each name is a string literal, so the pointer stays valid for the life of the process and
    // m_drainFailure can keep it.
    switch (error) {
    case SerialLine::NoError: return "none";
    case SerialLine::DeviceNotFoundError: return "missing";
    case SerialLine::PermissionError: return "permission";
    case SerialLine::OpenError: return "busy";
    case SerialLine::NotOpenError: return "not_open";
    case SerialLine::ReadError: return "read";
    case SerialLine::WriteError: return "write";
    case SerialLine::ResourceError: return "lost";
    case SerialLine::TimeoutError: return "timeout";
    case SerialLine::UnsupportedOperationError: return "unsupported";
    // Leaves the switch, so that an unknown error, like a value outside the enumeration, becomes
    // "other".
    case SerialLine::UnknownError: break;
    }
    return "other";
}

// Must be called with the GIL held, since it makes a Python object; callers therefore raise after
// the scope that released the GIL. The failure attribute is set on the instance before it becomes
// the current error, which error_already_set then picks up and carries through the C++ frames.
[[noreturn]] void raiseLineError(const QString &text, const char *failure)
{
    py::object exception = lineErrorType(text.toStdString());
    exception.attr("failure") = failure;
    PyErr_SetObject(lineErrorType.ptr(), exception.ptr());
    throw py::error_already_set();
}

// Qt's event loops need an application object. A program that has none (a Python script) gets one,
// made once by the first line and kept for the life of the process; it is never run: each line's
// thread runs its own loop.
void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    // Static because QCoreApplication keeps references to argc and argv, which must stay valid as
    // long as the application object does.
    static int argc = 1;
    static char name[] = "python3";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // NOLINT(cppcoreguidelines-owning-memory): kept to the end
}

// Only the constructor, send(), drain(), state() and close() enter the line's thread; read(),
// ended() and lostReason() work on the queue's side and need just m_mutex. Neither copyable nor
// assignable, as it owns a thread and a mutex.
class PyLine
{
public:
    PyLine(const std::string &name, const std::string &settingsText, Telegram::Protocol protocol,
           int reconnectIntervalMs)
        : m_stream(protocol)
    {
        ensureApplication();
        QString error;
        const std::optional<SerialSettings> parsed = SerialSettings::fromString(QString::fromStdString(settingsText), &error);
        // Thrown before the thread starts, so there is nothing to stop yet.
        if (!parsed)
            throw py::value_error(error.toStdString());
        SerialSettings settings = *parsed;
        settings.setReconnectIntervalMs(reconnectIntervalMs);
        // Set before the thread starts and not changed afterwards, so push() reads it without a
        // lock. With 0 or less, the first loss ends the line for good.
        m_reconnects = reconnectIntervalMs > 0;

        QString failureText;
        SerialLine::Error failure = SerialLine::NoError;
        {
            // Opening can take long, and other Python threads go on meanwhile. No Python object
            // may be touched in this scope; the failure is carried out of it in failure and
            // failureText.
            py::gil_scoped_release release;
            m_thread.setObjectName(QStringLiteral("rylutils line"));
            // Slots connected with m_context as their context, and functions sent through
            // inThread(), run in the thread that m_context lives in, so it has to move before
            // either is used.
            m_context.moveToThread(&m_thread);
            m_thread.start();
            inThread([&] {
                // Made inside the thread, so that the line belongs to it and its events are
                // handled by that thread's loop.
                m_line = new SerialLine(settings);
                QObject::connect(m_line, &SerialLine::opened, &m_context, [this] { attach(); });
                QObject::connect(m_line, &SerialLine::lost, &m_context,
                                 [this](const QString &reason) { onLost(reason); });
                // Over TCP the open goes on in the background: wait for it (connectTimeoutMs() bounds it).
                bool opened = m_line->open(QString::fromStdString(name));
                if (opened && m_line->state() == SerialLine::State::Opening)
                    opened = m_line->waitForOpened(-1);
                if (opened) {
                    // Called directly as well as from opened(); attach() ignores a device that it
                    // already follows, so the order of the two does not matter.
                    attach();
                    m_description = m_line->description().toStdString();
                    m_devicePath = m_line->devicePath().toStdString();
                } else {
                    failureText = m_line->errorString();
                    failure = m_line->error();
                    // NoError is what the code below takes for success, so a failed open without
                    // an error code is turned into UnknownError; Python then sees "other".
                    if (failure == SerialLine::NoError)
                        failure = SerialLine::UnknownError;
                    delete m_line;
                    m_line = nullptr;
                }
            });
            // A constructor that throws does not run ~PyLine(), and destroying a QThread that
            // still runs ends the process. The thread is therefore stopped here, before the
            // exception.
            if (failure != SerialLine::NoError)
                stopThread();
        }
        if (failure != SerialLine::NoError)
            raiseLineError(failureText, failureName(failure));
        m_name = name;
    }

    ~PyLine()
    {
        // Python destroys the object with the GIL held, while close() waits for the line's thread
        // and must be called without it.
        py::gil_scoped_release release;
        close();
    }

    PyLine(const PyLine &) = delete;
    PyLine &operator=(const PyLine &) = delete;

    // The next telegram; nullopt when none came within @p timeout seconds (None: no limit) and
    // when the line has ended (ended() then tells).
    py::object read(std::optional<double> timeout)
    {
        std::optional<Telegram> telegram;
        bool resume = false;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto ready = [this] { return !m_queue.empty() || m_ended; };
            // A negative timeout counts as 0, which makes the call a poll: it returns at once with
            // what is queued. The predicate covers spurious wake-ups and pushes that brought no
            // telegram.
            if (timeout) {
                m_ready.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)), ready);
            } else {
                m_ready.wait(lock, ready);
            }
            // Looked at before the end of the line, so telegrams that were queued when it ended
            // are still handed out.
            if (!m_queue.empty()) {
                telegram = std::move(m_queue.front());
                m_queue.pop_front();
                // Reading resumes only at half the limit: paused at 65536, the line starts again
                // when a pop leaves 32768. Resuming after each single pop would post a call to the
                // line's thread for nearly every telegram.
                if (m_paused && m_queue.size() <= QUEUE_LIMIT / 2) {
                    m_paused = false;
                    resume = true;
                }
            }
        }
        // Posted without waiting, after the lock is gone. It is needed because the bytes left in
        // the device may bring no further readyRead(), and reading would then stay paused.
        if (resume) {
            QMetaObject::invokeMethod(
                &m_context, [this] { readDevice(false); }, Qt::QueuedConnection);
        }
        if (!telegram)
            return py::none();
        return rylpy::telegramObject(std::move(*telegram));
    }

    bool ended()
    {
        // Taken with the GIL held, which cannot deadlock as long as no holder of m_mutex waits for
        // the GIL. In read() the lock is declared after the GIL release and so goes first.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended && m_queue.empty();
    }

    std::string lostReason()
    {
        // The reason of the latest loss, which stays after a reconnect; "closed" when the line was
        // closed without any loss, and empty before either.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lostReason;
    }

    qint64 send(const py::handle &data)
    {
        const rylpy::BytesView view(data);
        // Copied while the GIL is held, so that other Python threads cannot change a mutable
        // buffer such as a bytearray during the write.
        const QByteArray bytes(view.data(), view.size());
        // Stays -1 when nothing was written, so even empty data raises on a closed line: -1 is not
        // 0.
        qint64 written = -1;
        QString error;
        {
            py::gil_scoped_release release;
            // A stopped thread has no loop to run the function, and inThread() would wait forever.
            if (!m_thread.isRunning()) {
                error = QStringLiteral("the line is closed");
            } else {
                inThread([&] {
                    QIODevice *device = m_line ? m_line->device() : nullptr;
                    if (!device) {
                        error = m_line ? m_line->errorString() : QStringLiteral("the line is closed");
                        if (error.isEmpty())
                            error = QStringLiteral("the line is not open");
                        return;
                    }
                    written = device->write(bytes);
                    if (written != bytes.size())
                        error = device->errorString();
                });
            }
        }
        // A short write counts as a failure too: 3 of 5 bytes accepted raises LineError with the
        // device's text.
        if (written != static_cast<qint64>(view.size()))
            raiseLineError(error, "write");
        return written;
    }

    void drain(int timeoutMs)
    {
        bool ok = false;
        // The text for a line whose thread or SerialLine is gone; otherwise drain() is given it to
        // fill in.
        QString error = QStringLiteral("the line is closed");
        {
            py::gil_scoped_release release;
            if (m_thread.isRunning()) {
                inThread([&] {
                    if (m_line) {
                        ok = m_line->drain(timeoutMs, &error);
                        m_drainFailure = failureName(m_line->error());
                    }
                });
            }
        }
        if (!ok)
            raiseLineError(error, m_drainFailure);
    }

    // Closes the line: its device and locks are released when this returns. Called without the GIL.
    void close()
    {
        if (m_thread.isRunning()) {
            // The line is deleted in the thread it lives in, and before the loop stops, because
            // afterwards no function could run there.
            inThread([this] {
                delete m_line;
                m_line = nullptr;
            });
            stopThread();
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A second close() finds m_ended set and changes nothing; the reason of an earlier loss is
        // kept rather than replaced by "closed".
        if (!m_ended) {
            m_ended = true;
            if (m_lostReason.empty())
                m_lostReason = "closed";
        }
        // Wakes readers that wait without a limit, which return None once the queue is empty.
        m_ready.notify_all();
    }

    void closeFromPython()
    {
        py::gil_scoped_release release;
        close();
    }

    std::string state()
    {
        std::string state = "closed";
        // Waits for the line's thread, which answers only when it is done with what it is running,
        // such as a long drain().
        py::gil_scoped_release release;
        if (m_thread.isRunning()) {
            inThread([&] {
                if (!m_line)
                    return;
                switch (m_line->state()) {
                case SerialLine::State::Open: state = "open"; break;
                case SerialLine::State::Waiting: state = "waiting"; break;
                case SerialLine::State::Opening: state = "opening"; break;
                case SerialLine::State::Closed: break;
                }
            });
        }
        return state;
    }

    const std::string &name() const { return m_name; }
    const std::string &description() const { return m_description; }
    const std::string &devicePath() const { return m_devicePath; }

private:
    template<typename Function>
    void inThread(Function function)
    {
        // Blocks until the function has run, which is what lets callers capture their locals by
        // reference. Calling it from the line's own thread would deadlock, and so would a thread
        // whose loop no longer runs.
        QMetaObject::invokeMethod(&m_context, function, Qt::BlockingQueuedConnection);
    }

    void stopThread()
    {
        // quit() only asks the loop to end; wait() returns when the thread has finished, after
        // which its members can be destroyed.
        m_thread.quit();
        m_thread.wait();
    }

    // Runs in the line's thread: follows the device that the line opened.
    void attach()
    {
        // A reconnect can bring another device, which is connected here anew; the same device is
        // skipped, as a second connection would run readDevice() twice for each signal.
        QIODevice *device = m_line ? m_line->device() : nullptr;
        if (!device || device == m_device)
            return;
        m_device = device;
        QObject::connect(device, &QIODevice::readyRead, &m_context, [this] { readDevice(false); });
        // Bytes that came before the connection was made have already had their signal, so they
        // are fetched here.
        readDevice(false);
    }

    // Runs in the line's thread: what the device holds, into the stream and the queue.
    void readDevice(bool all)
    {
        if (!m_device)
            return;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Checked before reading, not per telegram, so one read can push the queue beyond the
            // limit. With all set, the limit is ignored.
            if (!all && m_queue.size() >= QUEUE_LIMIT) {
                m_paused = true;
                return;
            }
        }
        const QByteArray bytes = m_device->readAll();
        if (bytes.isEmpty())
            return;
        m_stream.feed(bytes, rylpy::wallNow(), rylpy::monotonicNow());
        push(m_stream.takeAllTelegrams(), nullptr);
    }

    void onLost(const QString &reason)
    {
        // Takes the device's last bytes even when the queue is full, as they could not be fetched
        // later. Only then is the stream cut, so that the unfinished frame includes them.
        readDevice(true);
        m_device = nullptr;
        m_stream.cutByLoss();
        const std::string text = reason.toStdString();
        push(m_stream.takeAllTelegrams(), &text);
    }

    void push(QList<Telegram> &&telegrams, const std::string *lost)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Telegram &telegram : telegrams)
            m_queue.push_back(std::move(telegram));
        // The telegrams and the end are published under one lock, so a reader cannot see the line
        // ended before its last telegrams are queued.
        if (lost) {
            m_lostReason = *lost;
            if (!m_reconnects)
                m_ended = true;
        }
        m_ready.notify_all();
    }

    QThread m_thread;
    QObject m_context; // lives in m_thread: the line's slots run there
    SerialLine *m_line = nullptr; // lives in m_thread
    // Becomes null by itself when the device is destroyed, for example together with its line,
    // which readDevice() checks.
    QPointer<QIODevice> m_device; // the device whose readyRead() is connected
    TelegramStream m_stream; // used in m_thread only
    bool m_reconnects = false;
    const char *m_drainFailure = "not_open";
    std::string m_name;
    std::string m_description;
    std::string m_devicePath;

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_ready;
    std::deque<Telegram> m_queue;
    bool m_paused = false;
    bool m_ended = false;
    std::string m_lostReason;
};

py::list availablePorts()
{
    QList<RylUtils::SerialPortInfo> ports;
    {
        // Only the search for ports runs without the GIL; the dictionaries below are Python
        // objects and need it.
        py::gil_scoped_release release;
        ports = RylUtils::SerialPortInfo::availablePorts();
    }
    py::list list;
    for (const RylUtils::SerialPortInfo &port : ports) {
        py::dict entry;
        entry["device"] = port.systemLocation().toStdString();
        entry["by_id"] = port.byIdLink().toStdString();
        entry["description"] = port.description().toStdString();
        entry["manufacturer"] = port.manufacturer().toStdString();
        entry["serial_number"] = port.serialNumber().toStdString();
        // 0 stands for a port that reports no identifier.
        entry["vid"] = port.hasVendorIdentifier() ? port.vendorIdentifier() : 0;
        entry["pid"] = port.hasProductIdentifier() ? port.productIdentifier() : 0;
        list.append(entry);
    }
    return list;
}

} // namespace

void rylpy::addLine(py::module_ &m)
{
    // The call returns a new reference, which is taken over rather than counted again. With
    // OSError as its base, a Python handler for OSError catches it too.
    lineErrorType = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "rylutils.LineError",
        "A line that could not be opened or written; str() is the library's text, .failure why.",
        PyExc_OSError, nullptr));
    m.attr("LineError") = lineErrorType;
    m.def("_available_ports", &availablePorts);

    py::class_<PyLine>(m, "_Line")
        .def(py::init<const std::string &, const std::string &, Telegram::Protocol, int>(), py::arg("name"),
             py::arg("settings"), py::arg("protocol"), py::arg("reconnect_interval_ms"))
        .def("read", &PyLine::read, py::arg("timeout"))
        .def("ended", &PyLine::ended)
        .def("lost_reason", &PyLine::lostReason)
        .def("send", &PyLine::send, py::arg("data"))
        .def("drain", &PyLine::drain, py::arg("timeout_ms"))
        .def("close", &PyLine::closeFromPython)
        .def("state", &PyLine::state)
        .def_property_readonly("name", &PyLine::name)
        .def_property_readonly("description", &PyLine::description)
        .def_property_readonly("device_path", &PyLine::devicePath);
}
