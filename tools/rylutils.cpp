// rylutils: encodes and decodes telegrams from the command line.
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray::fromHex("1122"));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    out << "sfm id=0x123 payload=1122 -> " << telegram.toHex(' ') << Qt::endl;
    const RylUtils::SfmMessage decoded = RylUtils::byteStreamToSfmMessage(telegram);
    out << "decoded id=0x" << QString::number(decoded.id(), 16) << " payload=" << decoded.payload().toHex(' ')
        << Qt::endl;
    return 0;
}
