// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The telegram codec written the straightforward way: one new array per step, byte-by-byte
// loops. The benchmarks measure the library against it; it gives the same bytes, messages and
// errors as the library.
#ifndef RYLUTILS_BENCH_CODEC_BASELINE_H
#define RYLUTILS_BENCH_CODEC_BASELINE_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>

namespace rylbench::baseline {

QByteArray byteStreamFromSfmMessage(const RylUtils::SfmMessage &message);
RylUtils::SfmMessage byteStreamToSfmMessage(const QByteArray &telegram);
QByteArray byteStreamFromEscMessage(const QByteArray &payload);
QByteArray byteStreamToEscMessage(const QByteArray &telegram);

} // namespace rylbench::baseline

#endif // RYLUTILS_BENCH_CODEC_BASELINE_H
