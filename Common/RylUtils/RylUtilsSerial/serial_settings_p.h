// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_SETTINGS_P_H
#define RYLUTILSSERIAL_SERIAL_SETTINGS_P_H

// Not installed: shared by the sources of the serial library.

#include <RylUtilsSerial/serial_settings.h>

namespace RylUtils {

/** ", hardware flow control", ", software flow control", or empty without flow control. */
QString flowControlSuffix(QSerialPort::FlowControl flowControl);

} // namespace RylUtils

#endif // RYLUTILSSERIAL_SERIAL_SETTINGS_P_H
