#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArrayView>

#include <array>
#include <cstring>

namespace RylUtils {

namespace {

// Protocol bytes.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char XON = 0x11;
constexpr unsigned char XOFF = 0x13;
constexpr unsigned char SUBST = 0x80;
constexpr unsigned char SUB_STX = 0x82;
constexpr unsigned char SUB_ETX = 0x83;
constexpr unsigned char SUB_XON = 0x91;
constexpr unsigned char SUB_XOFF = 0x93;
constexpr unsigned char SUB_SUBST = 0x00;

// Sizes.
constexpr int HEADER_SIZE = 3; // two header bytes and the length byte
constexpr int CHECKSUM_SIZE = 1;
constexpr int MINIMUM_BYTE_SIZE = 6; // STX, header, length, check byte, ETX

constexpr char ERROR_RESULT[] = "ERROR";

constexpr bool mustBeMasked(unsigned char byte) noexcept
{
    return byte == STX || byte == ETX || byte == XON || byte == XOFF || byte == SUBST;
}

// Second byte of the masking pair of each maskable byte.
constexpr unsigned char pairOf(unsigned char byte) noexcept
{
    return byte == SUBST ? SUB_SUBST : static_cast<unsigned char>(byte | 0x80);
}

// What each second byte of a pair stands for, or -1 for a pair that is dropped.
constexpr std::array<short, 256> UNMASK_TABLE = [] {
    std::array<short, 256> table{};
    for (auto &entry : table)
        entry = -1;
    table[SUB_STX] = STX;
    table[SUB_ETX] = ETX;
    table[SUB_XON] = XON;
    table[SUB_XOFF] = XOFF;
    table[SUB_SUBST] = SUBST;
    return table;
}();

inline const unsigned char *bytes(const char *data) noexcept
{
    return reinterpret_cast<const unsigned char *>(data);
}

inline const unsigned char *bytes(const QByteArray &data) noexcept
{
    return bytes(data.constData());
}

// 8-bit sum of the bytes, wrapping, added to start.
unsigned char byteSum(const unsigned char *data, qsizetype size, unsigned char start = 0) noexcept
{
    unsigned char sum = start;
    for (qsizetype i = 0; i < size; ++i)
        sum = static_cast<unsigned char>(sum + data[i]);
    return sum;
}

// Complement of the 8-bit sum of the bytes: bytes plus check byte add up to 0xFF.
unsigned char getChecksum(const unsigned char *data, qsizetype size, unsigned char start = 0) noexcept
{
    return static_cast<unsigned char>(~byteSum(data, size, start));
}

// Number of maskable bytes in the range.
qsizetype countMaskable(const unsigned char *data, qsizetype size) noexcept
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < size; ++i)
        count += mustBeMasked(data[i]) ? 1 : 0;
    return count;
}

// Writes the masked form of the range to out and returns the end of what was written.
char *maskInto(char *out, const unsigned char *data, qsizetype size) noexcept
{
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char byte = data[i];
        if (mustBeMasked(byte)) {
            *out++ = static_cast<char>(SUBST);
            *out++ = static_cast<char>(pairOf(byte));
        } else {
            *out++ = static_cast<char>(byte);
        }
    }
    return out;
}

// Writes the unmasked form of the range to out (which has room for size bytes) and returns the
// end of what was written. Pairs with an unknown second byte and a trailing lone SUBST are
// dropped; nothing beyond the range is read.
char *unmaskInto(char *out, const char *data, qsizetype size) noexcept
{
    const char *end = data + size;
    while (data != end) {
        const auto *subst = static_cast<const char *>(std::memchr(data, SUBST, static_cast<size_t>(end - data)));
        const char *runEnd = subst ? subst : end;
        std::memcpy(out, data, static_cast<size_t>(runEnd - data));
        out += runEnd - data;
        if (!subst || subst + 1 == end)
            break;
        const short value = UNMASK_TABLE[*bytes(subst + 1)];
        if (value >= 0)
            *out++ = static_cast<char>(value);
        data = subst + 2;
    }
    return out;
}

// A telegram made of STX, the masked form of the parts, ETX, allocated once at its final size.
QByteArray frameMasked(std::initializer_list<QByteArrayView> parts)
{
    qsizetype size = 2;
    for (const QByteArrayView part : parts)
        size += part.size() + countMaskable(bytes(part.data()), part.size());
    QByteArray telegram(size, Qt::Uninitialized);
    char *out = telegram.data();
    *out++ = static_cast<char>(STX);
    for (const QByteArrayView part : parts)
        out = maskInto(out, bytes(part.data()), part.size());
    *out = static_cast<char>(ETX);
    return telegram;
}

// The frame body of a telegram of at least two bytes.
QByteArrayView removeFrame(const QByteArray &telegram)
{
    if (bytes(telegram)[0] != STX || bytes(telegram)[telegram.size() - 1] != ETX)
        throw ConversionError("Framing Error");
    return QByteArrayView(telegram.constData() + 1, telegram.size() - 2);
}

// The unmasked content of a frame body, in a new array of its own.
QByteArray unmaskData(QByteArrayView body)
{
    QByteArray content(body.size(), Qt::Uninitialized);
    const char *end = unmaskInto(content.data(), body.data(), body.size());
    content.truncate(end - content.constData());
    return content;
}

// Verifies the check byte at the end of the content and strips it.
void removeChecksum(QByteArray &content)
{
    if (content.isEmpty())
        throw ConversionError("Checksum error");
    const qsizetype size = content.size() - CHECKSUM_SIZE;
    if (getChecksum(bytes(content), size) != bytes(content)[size])
        throw ConversionError("Checksum error");
    content.truncate(size);
}

// Verifies the length byte of SFM content whose check byte has been removed.
void checkLength(const QByteArray &content)
{
    if (content.size() < HEADER_SIZE)
        throw ConversionError("Telegram too short");
    if (bytes(content)[2] != content.size() - HEADER_SIZE)
        throw ConversionError("Telegram length does not match");
}

std::array<char, 2> getHeader(const SfmMessage &message) noexcept
{
    const unsigned int id = message.id();
    return {static_cast<char>((message.rtr() ? 0x80U : 0x00U) | ((id >> 8) & 0x7FU)),
            static_cast<char>(id & 0xFFU)};
}

// The message of checked SFM content (no check byte, at least HEADER_SIZE bytes).
SfmMessage getSfmMessage(QByteArray &&content)
{
    const unsigned char *data = bytes(content);
    SfmMessage message;
    message.setId((static_cast<unsigned int>(data[0] & 0x7FU) << 8) | data[1]);
    message.setRtr((data[0] & 0x80U) != 0);
    content.remove(0, HEADER_SIZE); // drops the header in place, without copying the payload
    message.setPayload(content);
    return message;
}

} // namespace

int lenMaskedData(const QByteArray &data)
{
    const qsizetype size = data.size();
    qsizetype result = size;
    result += mustBeMasked(static_cast<unsigned char>((size >> 8) & 0xFF)) ? 1 : 0;
    result += mustBeMasked(static_cast<unsigned char>(size & 0xFF)) ? 1 : 0;
    result += countMaskable(bytes(data), size);
    result += mustBeMasked(getChecksum(bytes(data), size)) ? 1 : 0;
    return static_cast<int>(result);
}

QByteArray byteStreamFromSfmMessage(const SfmMessage &message)
{
    const QByteArray payload = message.payload();
    const std::array<char, 2> header = getHeader(message);
    const std::array<char, 3> head = {header[0], header[1], static_cast<char>(payload.size() & 0xFF)};
    const char checksum =
        static_cast<char>(getChecksum(bytes(payload), payload.size(), byteSum(bytes(head.data()), HEADER_SIZE)));
    return frameMasked({QByteArrayView(head.data(), HEADER_SIZE), QByteArrayView(payload),
                        QByteArrayView(&checksum, CHECKSUM_SIZE)});
}

SfmMessage byteStreamToSfmMessage(const QByteArray &telegram)
{
    if (telegram.size() < MINIMUM_BYTE_SIZE)
        throw ConversionError("Can't convert an QByteArray that hasn't the minimum size!");
    QByteArray content = unmaskData(removeFrame(telegram));
    removeChecksum(content);
    checkLength(content);
    return getSfmMessage(std::move(content));
}

QByteArray byteStreamFromEscMessage(const QByteArray &payload)
{
    // A one-byte payload travels with a copy of itself in place of the checksum.
    const char check = payload.size() == 1 ? payload.at(0)
                                           : static_cast<char>(getChecksum(bytes(payload), payload.size()));
    return frameMasked({QByteArrayView(payload), QByteArrayView(&check, CHECKSUM_SIZE)});
}

QByteArray byteStreamToEscMessage(const QByteArray &telegram)
{
    if (telegram.size() < 2)
        return QByteArray(ERROR_RESULT, sizeof(ERROR_RESULT) - 1);
    QByteArray content = unmaskData(removeFrame(telegram));
    content.chop(CHECKSUM_SIZE); // the check byte, unverified
    return content;
}

} // namespace RylUtils
