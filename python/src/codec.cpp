// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The codec's functions, written on Python's C API (METH_FASTCALL) rather than through pybind11's
// dispatcher: a call on an 8-byte payload costs little more than the library's own work then.
#include "module.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <string>

namespace py = pybind11;
using RylUtils::TelegramError;

namespace {

// The GIL is released for inputs of at least this many bytes.
constexpr Py_ssize_t NOGIL_SIZE = 4096;

PyTypeObject *sfmMessageType = nullptr;

PyStructSequence_Field sfmMessageFields[] = {
    {"id", "the 15-bit identifier"},
    {"payload", "the payload bytes"},
    {"rtr", "the remote-request flag"},
    {nullptr, nullptr},
};

PyStructSequence_Desc sfmMessageDesc = {
    "rylutils.SfmMessage",
    "A decoded SFM message: (id, payload, rtr), a tuple with named fields.",
    sfmMessageFields,
    3,
};

// A buffer of @p object, released on destruction; false (with the Python error set) when it has none.
// A bytes object (the common case) is read in place, without the buffer protocol.
class Buffer
{
public:
    bool get(PyObject *object)
    {
        if (PyBytes_CheckExact(object)) {
            m_buffer.buf = PyBytes_AS_STRING(object);
            m_buffer.len = PyBytes_GET_SIZE(object);
            return true;
        }
        m_held = PyObject_GetBuffer(object, &m_buffer, PyBUF_SIMPLE) == 0;
        return m_held;
    }
    ~Buffer()
    {
        if (m_held)
            PyBuffer_Release(&m_buffer);
    }
    [[nodiscard]] const char *data() const { return static_cast<const char *>(m_buffer.buf); }
    [[nodiscard]] qsizetype size() const { return static_cast<qsizetype>(m_buffer.len); }
    [[nodiscard]] QByteArrayView view() const { return QByteArrayView(data(), size()); }
    [[nodiscard]] QByteArray raw() const { return QByteArray::fromRawData(data(), size()); }

private:
    Py_buffer m_buffer{};
    bool m_held = false;
};

PyObject *bytesOf(const QByteArray &bytes)
{
    return PyBytes_FromStringAndSize(bytes.constData(), bytes.size());
}

PyObject *raiseDecoderError(TelegramError error)
{
    try {
        rylpy::raiseConversionError(error);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

// Arguments by position or by keyword: @p names in order; @p args gets each, or nullptr.
bool parseArguments(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    std::initializer_list<const char *> names, PyObject **out, Py_ssize_t required)
{
    const auto count = static_cast<Py_ssize_t>(names.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = 0;
            for (const char *name : names) {
                if (PyUnicode_CompareWithASCIIString(key, name) == 0)
                    break;
                ++index;
            }
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
                return false;
            }
            if (out[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, key);
                return false;
            }
            out[index] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, *(names.begin() + i));
            return false;
        }
    }
    return true;
}

PyObject *encodeSfm(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *a[3];
    if (!parseArguments("encode_sfm", args, nargs, kwnames, {"id", "payload", "rtr"}, a, 1))
        return nullptr;
    const unsigned long id = PyLong_AsUnsignedLong(a[0]);
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return nullptr;
    if (id > 0x7FFF)
        return PyErr_Format(PyExc_ValueError, "the identifier %lu is above 0x7fff", id);
    int rtr = 0;
    if (a[2] && (rtr = PyObject_IsTrue(a[2])) < 0)
        return nullptr;
    Buffer payload;
    RylUtils::SfmMessage message;
    if (a[1]) {
        if (!payload.get(a[1]))
            return nullptr;
        if (payload.size() > 255)
            return PyErr_Format(PyExc_ValueError, "a payload of %zd bytes is longer than 255",
                                static_cast<Py_ssize_t>(payload.size()));
        message.setPayload(payload.raw());
    }
    message.setId(static_cast<unsigned int>(id));
    message.setRtr(rtr != 0);
    return bytesOf(RylUtils::byteStreamFromSfmMessage(message));
}

PyObject *decodeSfm(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *a[1];
    if (!parseArguments("decode_sfm", args, nargs, kwnames, {"telegram"}, a, 1))
        return nullptr;
    Buffer telegram;
    if (!telegram.get(a[0]))
        return nullptr;
    RylUtils::SfmDecodeResult result;
    if (telegram.size() >= NOGIL_SIZE) {
        Py_BEGIN_ALLOW_THREADS
        result = RylUtils::decodeSfmTelegram(telegram.view());
        Py_END_ALLOW_THREADS
    } else {
        result = RylUtils::decodeSfmTelegram(telegram.view());
    }
    if (!result.ok())
        return raiseDecoderError(result.error());
    PyObject *message = PyStructSequence_New(sfmMessageType);
    if (!message)
        return nullptr;
    PyObject *id = PyLong_FromUnsignedLong(result.message().id());
    PyObject *payload = bytesOf(result.message().payload());
    if (!id || !payload) {
        Py_XDECREF(id);
        Py_XDECREF(payload);
        Py_DECREF(message);
        return nullptr;
    }
    PyObject *rtr = result.message().rtr() ? Py_True : Py_False;
    Py_INCREF(rtr);
    PyStructSequence_SET_ITEM(message, 0, id);
    PyStructSequence_SET_ITEM(message, 1, payload);
    PyStructSequence_SET_ITEM(message, 2, rtr);
    return message;
}

PyObject *encodeEsc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *a[1];
    if (!parseArguments("encode_esc", args, nargs, kwnames, {"payload"}, a, 1))
        return nullptr;
    Buffer payload;
    if (!payload.get(a[0]))
        return nullptr;
    QByteArray telegram;
    if (payload.size() >= NOGIL_SIZE) {
        Py_BEGIN_ALLOW_THREADS
        telegram = RylUtils::byteStreamFromEscMessage(payload.raw());
        Py_END_ALLOW_THREADS
    } else {
        telegram = RylUtils::byteStreamFromEscMessage(payload.raw());
    }
    return bytesOf(telegram);
}

PyObject *decodeEsc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *a[1];
    if (!parseArguments("decode_esc", args, nargs, kwnames, {"telegram"}, a, 1))
        return nullptr;
    Buffer telegram;
    if (!telegram.get(a[0]))
        return nullptr;
    RylUtils::EscDecodeResult result;
    if (telegram.size() >= NOGIL_SIZE) {
        Py_BEGIN_ALLOW_THREADS
        result = RylUtils::decodeEscTelegram(telegram.view());
        Py_END_ALLOW_THREADS
    } else {
        result = RylUtils::decodeEscTelegram(telegram.view());
    }
    if (result.error() == TelegramError::EscTooShort)
        return PyBytes_FromStringAndSize("ERROR", 5); // as byteStreamToEscMessage()
    if (!result.ok())
        return raiseDecoderError(result.error());
    return bytesOf(result.payload());
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif
PyMethodDef codecMethods[] = {
    {"encode_sfm", reinterpret_cast<PyCFunction>(encodeSfm), METH_FASTCALL | METH_KEYWORDS,
     "encode_sfm(id, payload=b'', rtr=False) -> bytes\n--\n\n"
     "The SFM telegram (STX ... ETX) of a message. ValueError for an identifier above 0x7fff or a payload "
     "of more than 255 bytes."},
    {"decode_sfm", reinterpret_cast<PyCFunction>(decodeSfm), METH_FASTCALL | METH_KEYWORDS,
     "decode_sfm(telegram) -> SfmMessage\n--\n\n"
     "Decodes one complete SFM telegram. ConversionError, with the library's text, for a malformed one."},
    {"encode_esc", reinterpret_cast<PyCFunction>(encodeEsc), METH_FASTCALL | METH_KEYWORDS,
     "encode_esc(payload) -> bytes\n--\n\nThe ESC telegram of a payload; never fails."},
    {"decode_esc", reinterpret_cast<PyCFunction>(decodeEsc), METH_FASTCALL | METH_KEYWORDS,
     "decode_esc(telegram) -> bytes\n--\n\n"
     "The payload of one ESC telegram (its check byte unverified); b'ERROR' for fewer than 2 bytes; "
     "ConversionError('Framing Error') for a wrong first or last byte."},
    {nullptr, nullptr, 0, nullptr},
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

} // namespace

void rylpy::addCodec(py::module_ &m)
{
    sfmMessageType = PyStructSequence_NewType(&sfmMessageDesc);
    if (!sfmMessageType)
        throw py::error_already_set();
    m.attr("SfmMessage") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(sfmMessageType));
    if (PyModule_AddFunctions(m.ptr(), codecMethods) != 0)
        throw py::error_already_set();
}
