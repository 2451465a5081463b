// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The extension module rylutils._rylutils: the codec, TelegramStream and pcapng recordings of
// libRylUtilsCore, and the serial line of libRylUtilsSerial (line.cpp).
#include "module.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_enums.h>
#include <RylUtilsCore/telegram_stream.h>
#include <RylUtilsCore/rylutilscore_version.h>

#include <QtCore/QFile>

#include <pybind11/stl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace py = pybind11;
using RylUtils::PcapngPacket;
using RylUtils::SfmMessage;
using RylUtils::Telegram;
using RylUtils::TelegramError;
using RylUtils::TelegramStream;

namespace rylpy {

// Builds the extension module: it wraps the library's streams and pcapng recordings in classes for
// Python and holds the helpers that move bytes, times and errors across. Bytes come in through
// BytesView without a copy, and results go back through telegramList() or as recorded packets,
// each with the telegram decoded from its bytes. The exception types are globals that the module's
// initialisation fills in, so the raise functions work only after it. Larger work on streams and
// the reading and writing of packets run with the GIL released, while Python objects are made with
// it held.
py::object conversionErrorType;

// Nanoseconds since the epoch by the system's clock, which can jump when the clock is set; use
// monotonicNow() to measure intervals.
qint64 wallNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds of a clock that never goes back. Its starting point is unspecified, so only
// differences between two values mean something.
qint64 monotonicNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BytesView::BytesView(const py::handle &object)
{
    // PyBUF_SIMPLE asks for one contiguous block of bytes. An object without such a buffer has
    // already set a Python error, which is passed on; the destructor does not run then, so nothing
    // unfilled is released.
    if (PyObject_GetBuffer(object.ptr(), &m_buffer, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
}

BytesView::~BytesView()
{
    // Needs the GIL, so a view has to be declared outside any scope that releases it. Until then
    // the view keeps the object alive and its memory in place.
    PyBuffer_Release(&m_buffer);
}

py::bytes toBytes(const QByteArray &bytes)
{
    // Copies the bytes, zero bytes included, since the length is given; the result does not depend
    // on the QByteArray.
    return py::bytes(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Needs the GIL and the registered TelegramError enumeration, without which the cast of the error
// fails.
[[noreturn]] void raiseConversionError(TelegramError error)
{
    py::object exception = conversionErrorType(RylUtils::telegramErrorText(error));
    exception.attr("error") = py::cast(error);
    PyErr_SetObject(conversionErrorType.ptr(), exception.ptr());
    throw py::error_already_set();
}

} // namespace rylpy

namespace {

using namespace rylpy;

// Feeds and takes with the GIL released when the input is large enough to make it worth it.
constexpr Py_ssize_t NOGIL_SIZE = 4096;

// A TelegramStream for Python: one thread at a time works on it, the GIL released meanwhile.
class PyTelegramStream
{
public:
    PyTelegramStream(Telegram::Protocol protocol, qsizetype maximumFrameSize)
        : m_stream(protocol, maximumFrameSize)
    {
    }

    // Takes the finished telegrams under the same lock as the feed, so that two threads feeding
    // one stream do not get each other's results. The time is fixed before the lock, so waiting
    // for another thread does not shift it.
    py::list feed(const py::handle &data, std::optional<qint64> wallNs, qint64 monotonicNs)
    {
        const BytesView view(data);
        const qint64 wall = wallNs.value_or(wallNow());
        QList<Telegram> telegrams;
        if (view.size() >= NOGIL_SIZE) {
            // The GIL is released before the lock is taken and, as locals are destroyed in
            // reverse, the lock is let go before the GIL is taken back. The other order could
            // deadlock with a short feed, which waits for m_mutex while it holds the GIL.
            py::gil_scoped_release release;
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stream.feed(view.view(), wall, monotonicNs);
            telegrams = m_stream.takeAllTelegrams();
        } else {
            // Below 4096 bytes the GIL is kept, as releasing and retaking it would cost more than
            // the work itself gains.
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stream.feed(view.view(), wall, monotonicNs);
            telegrams = m_stream.takeAllTelegrams();
        }
        // Makes Python objects, so it runs after both scopes, with the GIL held and the stream
        // free for other threads.
        return telegramList(std::move(telegrams));
    }

    template<typename End>
    py::list end(End end)
    {
        QList<Telegram> telegrams;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Calls the function passed in, not this method: the parameter hides its name.
            // finish() and cutByLoss() come through here, and the telegrams they complete are
            // taken under the same lock.
            end(m_stream);
            telegrams = m_stream.takeAllTelegrams();
        }
        return telegramList(std::move(telegrams));
    }

    // Runs one access under the lock. The return type is a plain auto, so a result is copied out
    // and no reference into the stream outlives the lock; a function that returns nothing, like
    // the setter of maximum_frame_size, works as well.
    template<typename Get>
    auto get(Get get)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return get(m_stream);
    }

private:
    std::mutex m_mutex;
    TelegramStream m_stream;
};

// A packet of a recording with the telegram value that its bytes make.
struct Packet
{
    // The bytes and metadata as read; telegram stays empty for a packet of an unknown protocol.
    PcapngPacket packet;
    std::optional<Telegram> telegram;
    QString comment;
};

// The Telegram value of a packet of ours, at @p offset of its line's stream.
Telegram packetTelegram(const PcapngPacket &packet, qint64 offset)
{
    Telegram telegram;
    telegram.setBytes(packet.data);
    telegram.setOffset(offset);
    // Whatever is not ESC counts as SFM, so the caller has to leave out packets of an unknown
    // protocol, as next() does.
    telegram.setProtocol(packet.protocol == PcapngPacket::Esc ? Telegram::Esc : Telegram::Sfm);
    telegram.setKind(RylUtils::toTelegramKind(packet.kind));
    // A packet has a single time, which serves as both first and last read time. Without a known
    // time both keep their defaults.
    if (packet.timeKnown) {
        telegram.setFirstReadTime(packet.time);
        telegram.setLastReadTime(packet.time);
    }
    // Only a complete telegram is decoded. Other segments, such as bytes outside a frame, keep the
    // kind that was set above.
    if (packet.kind != RylUtils::TelegramSplitter::Segment::Telegram)
        return telegram;
    if (telegram.protocol() == Telegram::Sfm) {
        RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(packet.data);
        if (result.ok()) {
            telegram.setSfmMessage(result.takeMessage());
        } else {
            // The recording says only that the bytes were a telegram; whether they decode is found
            // out here, so a failed check replaces the kind.
            telegram.setKind(Telegram::Rejected);
            telegram.setErrorString(QString::fromLatin1(result.errorText()));
            // -1 marks a telegram that failed before its header id could be read.
            telegram.setHeaderId(result.headerId() ? static_cast<qint32>(*result.headerId()) : -1);
        }
    } else {
        RylUtils::EscDecodeResult result = RylUtils::decodeEscTelegram(packet.data);
        if (result.ok()) {
            telegram.setEscPayload(result.takePayload());
        } else {
            telegram.setKind(Telegram::Rejected);
            telegram.setErrorString(QString::fromLatin1(result.errorText()));
        }
    }
    return telegram;
}

py::object recordingErrorType;

[[noreturn]] void raiseRecordingError(const QString &text)
{
    // Python makes its own string from the text, so the temporary UTF-8 buffer may go right after
    // the call.
    PyErr_SetString(recordingErrorType.ptr(), text.toUtf8().constData());
    throw py::error_already_set();
}

// Reads packets one after the other and counts, for each line, the position of its bytes. After
// close(), next() returns None like at the end of the file, whereas the properties that use
// reader() raise ValueError.
class PyRecordingReader
{
public:
    explicit PyRecordingReader(const std::string &path)
        : m_file(QString::fromStdString(path))
    {
        // A file that cannot be opened gives a plain OSError with its path; RecordingError is for
        // faults found while reading. As RecordingError derives from OSError, one handler can
        // catch both.
        if (!m_file.open(QIODevice::ReadOnly)) {
            const std::string text = path + ": " + m_file.errorString().toStdString();
            PyErr_SetString(PyExc_OSError, text.c_str());
            throw py::error_already_set();
        }
        m_reader = std::make_unique<RylUtils::PcapngReader>(&m_file);
    }

    std::optional<Packet> next()
    {
        if (!m_reader)
            return std::nullopt;
        Packet result;
        bool read = false;
        {
            // Reading the file may block, so other Python threads run meanwhile; the packet is
            // filled in C++ memory only.
            py::gil_scoped_release release;
            read = m_reader->readPacket(result.packet);
        }
        if (!read) {
            // A false result means either the end or damage, and only hasError() tells them apart;
            // without this check a truncated recording would look like a complete one.
            if (m_reader->hasError())
                raiseRecordingError(m_file.fileName() + QStringLiteral(": ") + m_reader->errorString());
            return std::nullopt;
        }
        const PcapngPacket &packet = result.packet;
        if (packet.protocol != PcapngPacket::UnknownProtocol) {
            // Interface numbers start again in each section of a pcapng file, so the key needs
            // both. A new key starts at 0: packets of 6 and 10 bytes get the offsets 0 and 6, and
            // the next one gets 16.
            qint64 &offset = m_offsets[{packet.section, packet.interfaceId}];
            result.telegram = packetTelegram(packet, offset);
            // Bytes outside telegrams count too, which keeps the offsets those of the line's whole
            // stream.
            offset += packet.data.size();
        }
        return result;
    }

    void close()
    {
        // The reader holds a pointer to m_file and goes first. Calling close() again does no harm,
        // as both steps accept being repeated.
        m_reader.reset();
        m_file.close();
    }

    RylUtils::PcapngReader *reader()
    {
        if (!m_reader)
            throw py::value_error("the recording is closed");
        return m_reader.get();
    }

private:
    QFile m_file;
    // Declared after m_file, so that it is destroyed before the file it points to.
    std::unique_ptr<RylUtils::PcapngReader> m_reader;
    std::map<std::pair<int, int>, qint64> m_offsets; // by section and line
};

// Writes a recording: lines are added first, and each packet then names its line by the number
// that addLine() returned. After close(), further calls that need the writer raise ValueError.
class PyRecordingWriter
{
public:
    PyRecordingWriter(const std::string &path, const std::string &application)
        : m_file(QString::fromStdString(path))
    {
        // An existing file at this path loses its contents as soon as it is opened.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const std::string text = path + ": " + m_file.errorString().toStdString();
            PyErr_SetString(PyExc_OSError, text.c_str());
            throw py::error_already_set();
        }
        m_writer = std::make_unique<RylUtils::PcapngWriter>(&m_file, QString::fromStdString(application));
    }

    int addLine(const std::string &name, const std::string &description)
    {
        RylUtils::PcapngInterface interface;
        interface.name = QString::fromStdString(name);
        interface.description = QString::fromStdString(description);
        // writer() throws when the recording is closed, so the direct uses of m_writer below it
        // find it set.
        const int id = writer()->addInterface(interface);
        if (id < 0)
            raiseRecordingError(m_file.fileName() + QStringLiteral(": ") + m_writer->errorString());
        m_lines = id + 1;
        return id;
    }

    void write(const py::handle &data, int line, std::optional<qint64> time, PcapngPacket::Direction direction,
               Telegram::Protocol protocol, RylUtils::TelegramSplitter::Segment::Kind kind)
    {
        // Refuses a line that was not added before a packet refers to it; until the first
        // addLine() that is every number.
        if (line < 0 || line >= m_lines)
            throw py::value_error("no line " + std::to_string(line) + " was added to the recording");
        const BytesView view(data);
        if (view.size() == 0)
            throw py::value_error("a packet holds at least one byte");
        PcapngPacket packet;
        packet.interfaceId = line;
        // With None the time is marked as unknown and the 0 is only a filler. A time of 0 that the
        // caller gives is kept as known.
        packet.timeKnown = time.has_value();
        packet.time = time.value_or(0);
        packet.direction = direction;
        packet.protocol = protocol == Telegram::Esc ? PcapngPacket::Esc : PcapngPacket::Sfm;
        packet.kind = kind;
        bool written = false;
        {
            // The bytes are written straight from Python's buffer, which view holds until the
            // function ends, after the GIL has been taken back.
            py::gil_scoped_release release;
            // writer() may throw here without the GIL: value_error is an ordinary C++ exception,
            // which pybind11 turns into a Python one after the scope has retaken the GIL.
            written = writer()->writePacket(packet, view.view());
        }
        if (!written) {
            // A refusal without an error means that the packet was too long, so it is a ValueError
            // about the argument rather than a RecordingError.
            if (m_writer->hasError())
                raiseRecordingError(m_file.fileName() + QStringLiteral(": ") + m_writer->errorString());
            throw py::value_error("a packet of " + std::to_string(view.size()) + " bytes is longer than 64 MiB");
        }
    }

    void close()
    {
        // Goes before the file, as the writer still points to it.
        m_writer.reset();
        m_file.close();
    }

    qint64 bytesWritten() { return writer()->bytesWritten(); }

private:
    // The one check for a closed recording: it throws instead of returning null, so callers use
    // the result directly.
    RylUtils::PcapngWriter *writer()
    {
        if (!m_writer)
            throw py::value_error("the recording is closed");
        return m_writer.get();
    }

    QFile m_file;
    std::unique_ptr<RylUtils::PcapngWriter> m_writer;
    int m_lines = 0;
};

} // namespace

namespace rylpy {

py::list telegramList(QList<Telegram> &&telegrams)
{
    py::list list(telegrams.size());
    // The list starts with empty slots, and each must be filled before Python sees it.
    // PyList_SET_ITEM takes over the reference, hence release(); without it the object would be
    // freed while the list still holds it.
    for (qsizetype i = 0; i < telegrams.size(); ++i)
        PyList_SET_ITEM(list.ptr(), i, telegramObject(std::move(telegrams[i])).release().ptr());
    return list;
}

} // namespace rylpy

// The order matters in places: an enumeration has to be registered before a value of it serves as
// a default argument, as Protocol does for TelegramStream, or the import fails.
PYBIND11_MODULE(_rylutils, m)
{
    m.doc() = "The RylUtilsCore library: the SFM and ESC telegram codec, TelegramStream, pcapng "
              "recordings and serial lines.";
    m.attr("__version__") = RYLUTILSCORE_VERSION_STRING;

    py::enum_<TelegramError>(m, "TelegramError", "Which check of a telegram decoder failed.")
        .value("NONE", TelegramError::None)
        .value("MINIMUM_SIZE", TelegramError::MinimumSize)
        .value("ESC_TOO_SHORT", TelegramError::EscTooShort)
        .value("FRAMING", TelegramError::Framing)
        .value("CHECKSUM", TelegramError::Checksum)
        .value("TOO_SHORT", TelegramError::TooShort)
        .value("LENGTH_MISMATCH", TelegramError::LengthMismatch);

    // Finer than SegmentKind: a complete telegram is either DECODED or REJECTED here, and a loss
    // has a kind of its own.
    py::enum_<Telegram::Kind>(m, "Kind", "What a segment of a byte stream holds.")
        .value("DECODED", Telegram::Decoded)
        .value("REJECTED", Telegram::Rejected)
        .value("OUTSIDE_FRAME", Telegram::OutsideFrame)
        .value("INTERRUPTED", Telegram::Interrupted)
        .value("TOO_LONG", Telegram::TooLong)
        .value("INCOMPLETE", Telegram::Incomplete)
        .value("CUT_BY_LOSS", Telegram::CutByLoss);

    py::enum_<Telegram::Protocol>(m, "Protocol", "SFM messages or bare ESC payloads.")
        .value("SFM", Telegram::Sfm)
        .value("ESC", Telegram::Esc);

    py::enum_<PcapngPacket::Direction>(m, "Direction", "Which way a recorded packet's bytes went.")
        .value("UNKNOWN", PcapngPacket::UnknownDirection)
        .value("INBOUND", PcapngPacket::Inbound)
        .value("OUTBOUND", PcapngPacket::Outbound);

    using Segment = RylUtils::TelegramSplitter::Segment;
    // Recordings store these kinds, which say how the bytes were cut and not whether they decode;
    // that is worked out again on reading.
    py::enum_<Segment::Kind>(m, "SegmentKind", "What a recorded packet's bytes are.")
        .value("TELEGRAM", Segment::Telegram)
        .value("OUTSIDE_FRAME", Segment::OutsideFrame)
        .value("INTERRUPTED", Segment::Interrupted)
        .value("TOO_LONG", Segment::TooLong)
        .value("INCOMPLETE", Segment::Incomplete);

    // Derived from ValueError, so callers that catch ValueError for bad input also get malformed
    // telegrams. The new reference is taken over by the global, and the module attribute shares
    // it.
    conversionErrorType = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("rylutils.ConversionError",
                                  "A malformed telegram; str() is the library's text, .error the check that failed.",
                                  PyExc_ValueError, nullptr));
    m.attr("ConversionError") = conversionErrorType;
    recordingErrorType = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("rylutils.RecordingError",
                                  "A damaged or truncated recording, or a failed write; str() names the offset.",
                                  PyExc_OSError, nullptr));
    m.attr("RecordingError") = recordingErrorType;

    m.def("telegram_error_text", [](TelegramError e) { return RylUtils::telegramErrorText(e); }, py::arg("error"));
    rylpy::addCodec(m);

    rylpy::addTelegramType(m);

    py::class_<PyTelegramStream>(m, "TelegramStream",
                                 "A byte stream cut into Telegram values, the same however it is cut into "
                                 "feeds. One thread at a time works on a stream (others wait); the GIL is "
                                 "released while it works on 4 KiB or more.")
        .def(py::init<Telegram::Protocol, qsizetype>(), py::arg("protocol") = Telegram::Sfm,
             py::arg("maximum_frame_size") = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE)
        .def("feed", &PyTelegramStream::feed, py::arg("data"), py::arg("wall_ns") = py::none(),
             py::arg("monotonic_ns") = 0,
             "Feeds the bytes of one read, at wall_ns (ns since the epoch; now when None); returns the "
             "Telegram values that they complete, in stream order.")
        .def(
            "finish", [](PyTelegramStream &s) { return s.end([](TelegramStream &t) { t.finish(); }); },
            "Ends the stream: what is pending becomes values (an unfinished frame INCOMPLETE); returns them.")
        .def(
            "cut_by_loss", [](PyTelegramStream &s) { return s.end([](TelegramStream &t) { t.cutByLoss(); }); },
            "Ends the stream at a lost line (an unfinished frame CUT_BY_LOSS); returns the values.")
        .def_property_readonly("protocol",
                               [](PyTelegramStream &s) { return s.get([](TelegramStream &t) { return t.protocol(); }); })
        .def_property(
            "maximum_frame_size",
            [](PyTelegramStream &s) { return s.get([](TelegramStream &t) { return t.maximumFrameSize(); }); },
            [](PyTelegramStream &s, qsizetype size) {
                // Goes through the lock like the getters, so the limit cannot change in the middle
                // of another thread's feed.
                s.get([size](TelegramStream &t) { t.setMaximumFrameSize(size); });
            })
        .def_property_readonly("position",
                               [](PyTelegramStream &s) { return s.get([](TelegramStream &t) { return t.position(); }); })
        .def_property_readonly("counters", [](PyTelegramStream &s) {
            // All counters are copied under one lock and so belong to the same moment; the
            // dictionary is filled afterwards and does not follow the stream.
            const TelegramStream::Counters c = s.get([](TelegramStream &t) { return t.counters(); });
            py::dict d;
            d["bytes_fed"] = c.bytesFed;
            d["telegrams"] = c.telegrams;
            d["decoded"] = c.decoded;
            d["failed"] = c.failed;
            d["discarded_bytes"] = c.discardedBytes;
            d["discarded_ranges"] = c.discardedRanges;
            return d;
        });

    py::class_<Packet>(m, "Packet", "One packet of a recording.")
        .def_property_readonly("section", [](const Packet &p) { return p.packet.section; })
        .def_property_readonly("line", [](const Packet &p) { return p.packet.interfaceId; })
        .def_property_readonly("time",
                               [](const Packet &p) -> py::object {
                                   // None keeps an unknown time apart from 0, which is a valid
                                   // time.
                                   if (!p.packet.timeKnown)
                                       return py::none();
                                   return py::int_(p.packet.time);
                               })
        .def_property_readonly("direction", [](const Packet &p) { return p.packet.direction; })
        .def_property_readonly("protocol",
                               [](const Packet &p) -> py::object {
                                   // Translated to the Protocol type that the rest of the module
                                   // uses, with None for a packet of an unknown protocol.
                                   switch (p.packet.protocol) {
                                   case PcapngPacket::Sfm: return py::cast(Telegram::Sfm);
                                   case PcapngPacket::Esc: return py::cast(Telegram::Esc);
                                   case PcapngPacket::UnknownProtocol: break;
                                   }
                                   return py::none();
                               })
        .def_property_readonly("kind", [](const Packet &p) { return p.packet.kind; })
        .def_property_readonly("data", [](const Packet &p) { return toBytes(p.packet.data); })
        .def_property_readonly("telegram", [](const Packet &p) -> py::object {
            if (!p.telegram)
                return py::none();
            // A copy is handed over, because telegramObject() takes a temporary; the packet keeps
            // its own, so the property can be read again.
            return telegramObject(Telegram(*p.telegram));
        });

    py::class_<PyRecordingReader>(m, "_RecordingReader")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def("next", &PyRecordingReader::next)
        .def("close", &PyRecordingReader::close)
        .def_property_readonly("application",
                               [](PyRecordingReader &r) { return r.reader()->application().toStdString(); })
        .def_property_readonly("lines", [](PyRecordingReader &r) {
            py::list lines;
            for (const RylUtils::PcapngInterface &i : r.reader()->interfaces())
                lines.append(py::make_tuple(i.name.toStdString(), i.description.toStdString()));
            return lines;
        });

    py::class_<PyRecordingWriter>(m, "_RecordingWriter")
        .def(py::init<const std::string &, const std::string &>(), py::arg("path"), py::arg("application"))
        .def("add_line", &PyRecordingWriter::addLine, py::arg("name"), py::arg("description"))
        .def("write", &PyRecordingWriter::write, py::arg("data"), py::arg("line"), py::arg("time"),
             py::arg("direction"), py::arg("protocol"), py::arg("kind"))
        .def("close", &PyRecordingWriter::close)
        .def_property_readonly("bytes_written", &PyRecordingWriter::bytesWritten);

    // Lets Python find the kind under which a telegram's bytes are to be recorded, as write()
    // takes a SegmentKind and not a Kind.
    m.def("_segment_kind", [](Telegram::Kind kind) { return RylUtils::toSegmentKind(kind); });

#ifdef RYLUTILS_PYTHON_LINES
    // Serial lines are part of the module only when this macro is defined at build time; otherwise
    // _Line, LineError and _available_ports do not exist.
    rylpy::addLine(m);
#endif
}
