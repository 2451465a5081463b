// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The codec's functions, written on Python's C API (METH_FASTCALL) rather than through pybind11's
// dispatcher: a call on an 8-byte payload costs little more than the library's own work then.
#include "module.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <cstdint>
#include <string>

namespace py = pybind11;
using RylUtils::TelegramError;

namespace {

// The GIL is released for inputs of at least this many bytes.
constexpr Py_ssize_t NOGIL_SIZE = 4096;

// Runs @p work, without the GIL when @p size makes that worth it (NOGIL_SIZE bytes or more).
template<typename Work>
auto withoutGilIfLarge(Py_ssize_t size, Work work) -> decltype(work())
{
    // Below the threshold, releasing and retaking the GIL would cost more than it gains: 4095
    // bytes run under it, 4096 do not. The work must not touch Python objects or call the C API,
    // because the long path runs it without the GIL.
    if (size < NOGIL_SIZE)
        return work();
    PyThreadState *state = PyEval_SaveThread();
    // Kept in a local so that the GIL is held again before the caller builds Python objects from
    // the result.
    auto result = work();
    PyEval_RestoreThread(state);
    return result;
}

// rylutils.SfmMessage: (id, payload, rtr) as a small immutable sequence with named fields. Not a
// tuple and not tracked by the garbage collector (it holds an int, a bytes object and a bool, which
// make no cycles), so that making one costs one allocation; it compares equal to the tuple of its
// fields.
struct SfmMessageObject
{
    // Has to come first: asMessage() and the interpreter both cast between PyObject * and this
    // struct.
    PyObject_HEAD
    PyObject *fields[3]; // id, payload, rtr
};

// Set by addCodec() before the functions are registered, and kept for the life of the process.
// newSfmMessage() and sfmMessageCompare() rely on it.
PyTypeObject *sfmMessageType = nullptr;

// Takes over the caller's references to the three fields, on failure too, so a caller must not
// release them after the call.
PyObject *newSfmMessage(PyObject *id, PyObject *payload, PyObject *rtr)
{
    // PyObject_New gives a reference count of one but leaves the fields uninitialised, so all
    // three are stored before the object can be seen by anyone.
    auto *message = PyObject_New(SfmMessageObject, sfmMessageType);
    if (!message) {
        Py_DECREF(id);
        Py_DECREF(payload);
        Py_DECREF(rtr);
        return nullptr;
    }
    message->fields[0] = id;
    message->fields[1] = payload;
    message->fields[2] = rtr;
    return reinterpret_cast<PyObject *>(message);
}

// An unchecked cast: callers pass the self of one of this type's slots, or an object whose type
// they have compared with sfmMessageType.
SfmMessageObject *asMessage(PyObject *self)
{
    return reinterpret_cast<SfmMessageObject *>(self);
}

void sfmMessageDealloc(PyObject *self)
{
    // An instance of a heap type owns a reference to its type. The pointer is read first because
    // the object's memory is gone by the time that reference is dropped, which has to come last.
    PyTypeObject *type = Py_TYPE(self);
    for (PyObject *field : asMessage(self)->fields)
        Py_XDECREF(field);
    PyObject_Free(self);
    Py_DECREF(type);
}

// The type argument can be ignored because the type does not allow subclasses, so it can only be
// SfmMessage itself.
PyObject *sfmMessageNew(PyTypeObject *, PyObject *args, PyObject *kwargs)
{
    static const char *names[] = {"id", "payload", "rtr", nullptr};
    PyObject *id = nullptr;
    PyObject *payload = nullptr;
    int rtr = 0;
    // The format wants an int, then optionally a bytes object and any value judged by its truth.
    // The two pointers it yields are borrowed, while newSfmMessage() consumes references, hence
    // the increments that follow.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|Sp:SfmMessage", const_cast<char **>(names), &PyLong_Type,
                                     &id, &payload, &rtr))
        return nullptr;
    Py_INCREF(id);
    if (payload) {
        Py_INCREF(payload);
    } else {
        payload = PyBytes_FromStringAndSize(nullptr, 0);
    }
    return newSfmMessage(id, payload, PyBool_FromLong(rtr));
}

// Serves the three named getters, which pass the field's index as their closure pointer, and
// sfmMessageItem(). There is no range check here; callers pass 0 to 2.
PyObject *sfmMessageField(PyObject *self, void *index)
{
    PyObject *field = asMessage(self)->fields[reinterpret_cast<std::uintptr_t>(index)];
    Py_INCREF(field);
    return field;
}

Py_ssize_t sfmMessageLength(PyObject *)
{
    return 3;
}

// With no iterator slot, Python iterates and unpacks by calling this with 0, 1, 2 and so on until
// IndexError, so that exception type matters. Python adds the length to a negative index
// beforehand: message[-1] arrives here as 2.
PyObject *sfmMessageItem(PyObject *self, Py_ssize_t index)
{
    if (index < 0 || index >= 3) {
        PyErr_SetString(PyExc_IndexError, "SfmMessage index out of range");
        return nullptr;
    }
    return sfmMessageField(self, reinterpret_cast<void *>(static_cast<std::uintptr_t>(index)));
}

// Returns a new tuple with its own references to the fields; comparison and hashing are delegated
// to it.
PyObject *sfmMessageTuple(PyObject *self)
{
    const auto &f = asMessage(self)->fields;
    return PyTuple_Pack(3, f[0], f[1], f[2]);
}

// Compares as tuples, so ordering works as well as equality. For a plain tuple on the left,
// Python's tuple comparison declines and this slot is called with the operands swapped.
PyObject *sfmMessageCompare(PyObject *a, PyObject *b, int op)
{
    if (!PyTuple_Check(b) && Py_TYPE(b) != sfmMessageType)
        Py_RETURN_NOTIMPLEMENTED;
    PyObject *left = sfmMessageTuple(a);
    // The plain tuple gets an extra reference so that both operands are owned and can be released
    // alike below.
    PyObject *right = Py_TYPE(b) == sfmMessageType ? sfmMessageTuple(b) : (Py_INCREF(b), b);
    PyObject *result = left && right ? PyObject_RichCompare(left, right, op) : nullptr;
    Py_XDECREF(left);
    Py_XDECREF(right);
    return result;
}

// Must equal the hash of the field tuple, because the two compare equal: either one then finds the
// other's entry in a dict or set.
Py_hash_t sfmMessageHash(PyObject *self)
{
    PyObject *tuple = sfmMessageTuple(self);
    if (!tuple)
        return -1;
    const Py_hash_t hash = PyObject_Hash(tuple);
    Py_DECREF(tuple);
    return hash;
}

PyObject *sfmMessageRepr(PyObject *self)
{
    const auto &f = asMessage(self)->fields;
    return PyUnicode_FromFormat("SfmMessage(id=%R, payload=%R, rtr=%R)", f[0], f[1], f[2]);
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// The last member of each entry is the index into fields that sfmMessageField() receives, so it
// must follow the order id, payload, rtr.
PyGetSetDef sfmMessageGetters[] = {
    {"id", sfmMessageField, nullptr, "The 15-bit identifier.", reinterpret_cast<void *>(0)},
    {"payload", sfmMessageField, nullptr, "The payload bytes.", reinterpret_cast<void *>(1)},
    {"rtr", sfmMessageField, nullptr, "The remote-request flag.", reinterpret_cast<void *>(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot sfmMessageSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(sfmMessageDealloc)},
    {Py_tp_new, reinterpret_cast<void *>(sfmMessageNew)},
    {Py_tp_getset, sfmMessageGetters},
    {Py_tp_richcompare, reinterpret_cast<void *>(sfmMessageCompare)},
    {Py_tp_hash, reinterpret_cast<void *>(sfmMessageHash)},
    {Py_tp_repr, reinterpret_cast<void *>(sfmMessageRepr)},
    {Py_sq_length, reinterpret_cast<void *>(sfmMessageLength)},
    {Py_sq_item, reinterpret_cast<void *>(sfmMessageItem)},
    {Py_tp_doc, const_cast<char *>("SfmMessage(id, payload=b'', rtr=False): a decoded SFM message, a sequence "
                                   "(id, payload, rtr) with named fields, equal to the tuple of its fields.")},
    {0, nullptr},
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Without the base-type flag Python code cannot subclass it, which is why an exact type comparison
// is enough in sfmMessageCompare().
PyType_Spec sfmMessageTypeDescription = {
    "rylutils.SfmMessage",
    static_cast<int>(sizeof(SfmMessageObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    sfmMessageSlots,
};

// A buffer of @p object, released on destruction; false (with the Python error set) when it has none.
// A bytes object (the common case) is read in place, without the buffer protocol.
class Buffer
{
public:
    // To be called once per Buffer. The bytes path takes no reference of its own: it relies on the
    // caller's argument staying alive for the call. Other objects, subclasses of bytes included,
    // are held until destruction.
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
    // Borrows the memory without a copy, so the QByteArray must not outlive this Buffer or the
    // object behind it.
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
    // These functions are called from C code, which a C++ exception must not cross. It is caught
    // here and turned back into the pending Python error, with nullptr as the signal.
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
    // The array behind out must have room for as many entries as there are names.
    const auto count = static_cast<Py_ssize_t>(names.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count, nargs);
        return false;
    }
    // Clearing the rest matters: nullptr marks an argument as not given, both for the duplicate
    // check and for the required check below.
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
            // The values of keyword arguments follow the positional ones in args. For
            // encode_sfm(5, rtr=True), nargs is 1 and k is 0, so args[1] goes to out[2], while
            // out[1] stays nullptr.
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
    // The error value is also a possible result, so only a pending exception tells a failed
    // conversion apart.
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return nullptr;
    // The telegram carries 15 bits, so a larger identifier would be cut silently: 0x8001 would
    // decode as 1.
    if (id > 0x7FFF)
        return PyErr_Format(PyExc_ValueError, "the identifier %lu is above 0x7fff", id);
    int rtr = 0;
    if (a[2] && (rtr = PyObject_IsTrue(a[2])) < 0)
        return nullptr;
    // Declared before the message, and so destroyed after it, because the message's payload refers
    // to this buffer's memory.
    Buffer payload;
    RylUtils::SfmMessage message;
    if (a[1]) {
        if (!payload.get(a[1]))
            return nullptr;
        // A longer payload would encode to a telegram that the decoder rejects for its length.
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
    // The buffer stays held while the GIL is released, and the Python objects are only made once
    // it is back.
    const RylUtils::SfmDecodeResult result = withoutGilIfLarge(telegram.size(),
        [&] { return RylUtils::decodeSfmTelegram(telegram.view()); });
    if (!result.ok())
        return raiseDecoderError(result.error());
    PyObject *id = PyLong_FromUnsignedLong(result.message().id());
    if (!id)
        return nullptr;
    PyObject *payload = bytesOf(result.message().payload());
    // The identifier is not yet owned by a message here, so it has to be released by hand.
    if (!payload) {
        Py_DECREF(id);
        return nullptr;
    }
    return newSfmMessage(id, payload, PyBool_FromLong(result.message().rtr()));
}

PyObject *encodeEsc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *a[1];
    if (!parseArguments("encode_esc", args, nargs, kwnames, {"payload"}, a, 1))
        return nullptr;
    Buffer payload;
    if (!payload.get(a[0]))
        return nullptr;
    const QByteArray telegram = withoutGilIfLarge(payload.size(),
        [&] { return RylUtils::byteStreamFromEscMessage(payload.raw()); });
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
    const RylUtils::EscDecodeResult result = withoutGilIfLarge(telegram.size(),
        [&] { return RylUtils::decodeEscTelegram(telegram.view()); });
    // Has to precede the general check: this too is an error result, and would otherwise raise
    // instead of returning the bytes.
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
// Needs static storage, since the function objects keep pointing into this table after
// registration.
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
    // The reference returned here stays with the global pointer; the module attribute takes one of
    // its own, so deleting the attribute from Python does not destroy the type.
    sfmMessageType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&sfmMessageTypeDescription));
    if (!sfmMessageType)
        throw py::error_already_set();
    m.attr("SfmMessage") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(sfmMessageType));
    if (PyModule_AddFunctions(m.ptr(), codecMethods) != 0)
        throw py::error_already_set();
}
