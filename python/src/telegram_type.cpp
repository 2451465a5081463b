// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils.Telegram: a Python type on the C API that holds a RylUtils::Telegram in place. A stream
// makes one per value, so its creation and its attributes cost what an object of Python's own
// costs: one allocation, no registry, getters without a dispatcher.
#include "module.h"

#include <array>
#include <new>

namespace py = pybind11;
using RylUtils::Telegram;
using RylUtils::TelegramError;

namespace {

// The Python header has to come first, because Python reaches the object through a PyObject
// pointer that is cast back to this struct. The value shares the header's allocation, so
// telegramObject() constructs it and dealloc() destroys it by hand.
struct TelegramObject
{
    PyObject_HEAD
    Telegram value;
};

// Null until addTelegramType() has run, which therefore has to come before the first
// telegramObject(). The static keeps its own reference to the type.
PyTypeObject *telegramType = nullptr;
// The enum objects that the getters hand out, made once.
std::array<PyObject *, 7> kinds{};
std::array<PyObject *, 2> protocols{};
std::array<PyObject *, 7> errors{};

const Telegram &valueOf(PyObject *self)
{
    return reinterpret_cast<TelegramObject *>(self)->value;
}

// A getter must return a reference that its caller may drop. Without the increment, each read of
// an attribute would use up a reference that belongs to the cache.
PyObject *newReference(PyObject *object)
{
    Py_INCREF(object);
    return object;
}

PyObject *bytesOf(const QByteArray &bytes)
{
    return PyBytes_FromStringAndSize(bytes.constData(), bytes.size());
}

void dealloc(PyObject *self)
{
    // The type is read first because self is gone after the free. PyObject_New() took a reference
    // to this heap type for the object, and it is given back last.
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<TelegramObject *>(self)->value.~Telegram();
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject *getKind(PyObject *self, void *)
{
    // The remainder keeps the index inside the array; values 0 to 6 pass unchanged.
    return newReference(kinds[valueOf(self).kind() % kinds.size()]);
}

PyObject *getProtocol(PyObject *self, void *)
{
    return newReference(protocols[valueOf(self).protocol() % protocols.size()]);
}

PyObject *getOffset(PyObject *self, void *)
{
    return PyLong_FromLongLong(valueOf(self).offset());
}

PyObject *getBytes(PyObject *self, void *)
{
    return bytesOf(valueOf(self).bytes());
}

PyObject *getId(PyObject *self, void *)
{
    const Telegram &t = valueOf(self);
    // Only a decoded, non-null SFM telegram has an identifier to report, so an identifier of 0
    // stays distinct from None.
    if (t.kind() != Telegram::Decoded || t.protocol() != Telegram::Sfm || t.isNull())
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(t.sfmMessage().id());
}

PyObject *getRtr(PyObject *self, void *)
{
    return PyBool_FromLong(valueOf(self).sfmMessage().rtr());
}

PyObject *getPayload(PyObject *self, void *)
{
    const Telegram &t = valueOf(self);
    // The protocol picks the accessor, and the payload is copied into a new bytes object that does
    // not depend on the telegram's lifetime.
    return bytesOf(t.protocol() == Telegram::Esc ? t.escPayload() : t.sfmMessage().payload());
}

PyObject *getError(PyObject *self, void *)
{
    const QByteArray text = valueOf(self).errorString().toUtf8();
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

PyObject *getErrorCode(PyObject *self, void *)
{
    return newReference(errors[static_cast<size_t>(valueOf(self).error()) % errors.size()]);
}

PyObject *getHeaderId(PyObject *self, void *)
{
    const qint32 id = valueOf(self).headerId();
    // A negative number means that there is no identifier; 0 is returned as the integer 0.
    if (id < 0)
        Py_RETURN_NONE;
    return PyLong_FromLong(id);
}

PyObject *getFirstReadTime(PyObject *self, void *)
{
    return PyLong_FromLongLong(valueOf(self).firstReadTime());
}

PyObject *getLastReadTime(PyObject *self, void *)
{
    return PyLong_FromLongLong(valueOf(self).lastReadTime());
}

PyObject *getIsTelegram(PyObject *self, void *)
{
    return PyBool_FromLong(valueOf(self).isTelegram());
}

PyObject *getIsDiscarded(PyObject *self, void *)
{
    return PyBool_FromLong(valueOf(self).isDiscarded());
}

Py_ssize_t length(PyObject *self)
{
    return valueOf(self).size();
}

PyObject *richCompare(PyObject *a, PyObject *b, int op)
{
    // For an ordering such as a < b, NotImplemented ends in a TypeError. For == with another type,
    // Python falls back to identity, so telegram == 5 is False. Comparing the exact type is
    // enough, as the type cannot be subclassed.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != telegramType)
        Py_RETURN_NOTIMPLEMENTED;
    const bool equal = valueOf(a) == valueOf(b);
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject *repr(PyObject *self)
{
    const Telegram &t = valueOf(self);
    // Indexed by the number of the kind, so the order has to follow Telegram::Kind.
    static const char *const names[] = {"DECODED", "REJECTED", "OUTSIDE_FRAME", "INTERRUPTED", "TOO_LONG",
                                        "INCOMPLETE", "CUT_BY_LOSS"};
    QByteArray text = QByteArray("<Telegram ") + names[t.kind() % 7] + " offset=" + QByteArray::number(t.offset())
        + " size=" + QByteArray::number(t.size());
    // Identifier 31 with the remote flag set and payload bytes 01 02 adds " id=0x1f rtr
    // payload=0102".
    if (t.kind() == Telegram::Decoded && t.protocol() == Telegram::Sfm)
        text += " id=0x" + QByteArray::number(t.sfmMessage().id(), 16) + (t.sfmMessage().rtr() ? " rtr" : "");
    if (t.kind() == Telegram::Decoded)
        text += " payload=" + (t.protocol() == Telegram::Esc ? t.escPayload() : t.sfmMessage().payload()).toHex();
    if (t.kind() == Telegram::Rejected)
        text += " error=\"" + t.errorString().toUtf8() + "\"";
    text += ">";
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// The null setters make the attributes read-only: an assignment raises AttributeError. The entry
// of nulls ends the table.
PyGetSetDef getters[] = {
    {"kind", getKind, nullptr, "What the segment holds (Kind).", nullptr},
    {"protocol", getProtocol, nullptr, "SFM or ESC (Protocol).", nullptr},
    {"offset", getOffset, nullptr, "Stream offset of the first byte.", nullptr},
    {"bytes", getBytes, nullptr, "The stream bytes of the segment, as they arrived.", nullptr},
    {"id", getId, nullptr, "The identifier of a decoded SFM telegram; None otherwise.", nullptr},
    {"rtr", getRtr, nullptr, "The remote-request flag of a decoded SFM telegram.", nullptr},
    {"payload", getPayload, nullptr, "The decoded SFM or ESC payload; empty otherwise.", nullptr},
    {"error", getError, nullptr, "The decoder's text for a rejected telegram; \"\" otherwise.", nullptr},
    {"error_code", getErrorCode, nullptr, "The check that rejected the telegram (TelegramError).", nullptr},
    {"header_id", getHeaderId, nullptr,
     "The identifier that a rejected SFM telegram's (possibly damaged) header names; None otherwise.", nullptr},
    {"first_read_time", getFirstReadTime, nullptr,
     "Wall-clock ns since the epoch of the read that brought the first byte; 0 when unknown.", nullptr},
    {"last_read_time", getLastReadTime, nullptr, "The same for the last byte.", nullptr},
    {"is_telegram", getIsTelegram, nullptr, "A whole telegram, decoded or rejected.", nullptr},
    {"is_discarded", getIsDiscarded, nullptr, "Bytes that are no telegram.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Equality goes by value and hash() raises TypeError, so a telegram cannot be a dictionary key or
// a set member. As there is a length but no truth slot, bool() follows the length: a segment of
// size 0 is false.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_getset, getters},
    {Py_tp_richcompare, reinterpret_cast<void *>(richCompare)},
    {Py_tp_repr, reinterpret_cast<void *>(repr)},
    {Py_sq_length, reinterpret_cast<void *>(length)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_doc, const_cast<char *>("One segment of a received byte stream: a telegram that decoded or was "
                                   "rejected, or bytes that are no telegram. Immutable; made by the library.")},
    {0, nullptr},
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Calling the type from Python raises TypeError. Otherwise the inherited constructor would hand
// out an object whose Telegram was never constructed. Leaving out Py_TPFLAGS_BASETYPE forbids
// subclasses, which the exact type checks rely on.
PyType_Spec telegramTypeDescription = {
    "rylutils.Telegram",
    static_cast<int>(sizeof(TelegramObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Casts the values 0 to N - 1, so the enumeration must be registered with pybind11 beforehand and
// be numbered without gaps from 0. release() leaves one reference per entry with the array.
template<typename Enum, size_t N>
void cacheEnum(std::array<PyObject *, N> &cache)
{
    for (size_t i = 0; i < N; ++i)
        cache[i] = py::cast(static_cast<Enum>(i)).release().ptr();
}

} // namespace

py::object rylpy::telegramObject(Telegram &&telegram)
{
    // This allocates the memory and sets up the header only. The Telegram is then move-constructed
    // in place, and the returned object takes over the one reference.
    auto *object = PyObject_New(TelegramObject, telegramType);
    if (!object)
        throw py::error_already_set();
    new (&object->value) Telegram(std::move(telegram));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(object));
}

bool rylpy::isTelegramObject(const py::handle &object)
{
    return Py_TYPE(object.ptr()) == telegramType;
}

// The reference points into the Python object, so the caller must keep that object alive while
// using it.
const Telegram &rylpy::telegramOf(const py::handle &object)
{
    if (!isTelegramObject(object))
        throw py::type_error("a rylutils.Telegram is needed");
    return valueOf(object.ptr());
}

void rylpy::addTelegramType(py::module_ &m)
{
    cacheEnum<Telegram::Kind>(kinds);
    cacheEnum<Telegram::Protocol>(protocols);
    cacheEnum<TelegramError>(errors);
    telegramType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&telegramTypeDescription));
    if (!telegramType)
        throw py::error_already_set();
    // Borrowing adds a reference for the module, so deleting the module's attribute does not free
    // the type that telegramType points to.
    m.attr("Telegram") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(telegramType));
}
