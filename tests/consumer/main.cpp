// Links the installed library and checks a few results across the library boundary.
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <cstdio>

int main()
{
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray("\x11\x22", 2));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    if (telegram != QByteArray::fromHex("0201238082809122a603")) {
        std::puts("unexpected telegram");
        return 1;
    }
    if (!(RylUtils::byteStreamToSfmMessage(telegram) == message)) {
        std::puts("round trip failed");
        return 1;
    }
    // The exception type must be catchable by its own type outside the library.
    try {
        (void)RylUtils::byteStreamToSfmMessage(QByteArray::fromHex("0187ff007903"));
        std::puts("no exception");
        return 1;
    } catch (const RylUtils::ConversionError &error) {
        std::printf("caught: %s\n", error.what());
    }
    std::puts("consumer ok");
    return 0;
}
